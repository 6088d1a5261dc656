// Time from connect() to "ready" for an agent registering over WSS with digest
// authentication against the lab Kamailio, beside the floor of the same work
// done bare: a WebSocket open plus two REGISTER round trips (401, then 2xx).
// Usage: bench_sip_register [rounds] (default 20). Prints figures only.
#include "benchmarks/Figures.h"
#include "sip/SIP.h"
#include "tests/support/lab/Kamailio.h"
#include "tests/support/lab/SipClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace kavira;
using namespace kavira::bench;
using namespace kavira::testlab;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Text that is no number parses as 0 and is raised to 1 round; 5000 is cut to 1000.
    const int rounds = argc > 1 ? std::clamp(QByteArray(argv[1]).toInt(), 1, 1000) : 20;
    // Drops info messages only and sends the rest to stderr, which leaves stdout to the figures.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtInfoMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });

    Kamailio kamailio;
    if (!kamailio.start({{QStringLiteral("2001"), QStringLiteral("pw2001")}})) {
        std::fprintf(stderr, "lab Kamailio did not start: %s\n", qPrintable(kamailio.errorText()));
        return 1;
    }
    NetworkConfig network;
    // The agent and the bare client share this configuration, so both accept the lab's certificate
    // through the same CA file.
    network.extraCAFile = QStringLiteral(KAVIRA_BENCH_CERTS_DIR "/ca.pem");

    std::vector<double> agentTimes;
    std::vector<double> floorTimes;
    for (int round = 0; round < rounds; ++round) {
        {
            // Declared before the agent because the callback writes to it by reference, so it must
            // be destroyed after the agent. Once set it stays set, whatever events follow.
            bool ready = false;
            SIP::Options options;
            options.network = network;
            SIP agent(kamailio.credentials(QStringLiteral("2001")),
                      [&ready](const QString &name, const QString &) { ready = ready || name == QLatin1String("ready"); },
                      options);
            // Started after the agent is built, so construction is not part of the figure.
            QElapsedTimer clock;
            clock.start();
            agent.connect();
            // A round that times out adds no sample, so this vector can be shorter than the number
            // of rounds.
            if (SipClient::waitUntil([&] { return ready; }, 10000))
                agentTimes.push_back(clock.nsecsElapsed() / 1e6);
            agent.close();
        }
        {
            SipClient client;
            QElapsedTimer clock;
            clock.start();
            // The clock runs from before open(), so the connection and its handshakes count.
            // Registration is tried only once the socket is open, and a sample is kept only if
            // both succeed.
            if (client.open(kamailio.wssUrl(), network, 10000)
                && client.registerUser(QStringLiteral("2001"), Kamailio::domain(), QStringLiteral("pw2001")))
                floorTimes.push_back(clock.nsecsElapsed() / 1e6);
            (void)client.registerUser(QStringLiteral("2001"), Kamailio::domain(), QStringLiteral("pw2001"), 0);
            client.close();
        }
        // The condition is never true, so this waits out the full 50 ms before the next round.
        SipClient::waitUntil([] { return false; }, 50); // let closes settle
    }

    std::printf("WSS registration against the lab Kamailio on 127.0.0.1, %d rounds\n", rounds);
    print("agent connect() to \"ready\"", agentTimes);
    print("floor: open + 2 REGISTER trips", floorTimes);
    kamailio.stop();
    return 0;
}
