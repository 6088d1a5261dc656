// Time from connect() to "ready" for an agent registering over WSS with digest
// authentication against the lab Kamailio, beside the floor of the same work
// done by a bare client of the benchmark's own (BareRegister.h): a WebSocket
// open plus two REGISTER round trips (401, then 2xx).
// The agents share one NetworkConfig, as the production agents share the
// panel's; the first connection of the process reads the system's
// authorities and is printed on its own.
// Usage: bench_sip_register [rounds] (default 20). Prints figures only.
#include "benchmarks/BareRegister.h"
#include "benchmarks/Figures.h"
#include "sip/SIP.h"
#include "tests/support/lab/Kamailio.h"
#include "tests/support/lab/SipClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSslCertificate>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace kavira;
using namespace kavira::bench;
using namespace kavira::testlab;

namespace {

// The bare client's trust, made once before any round as a client of its
// own would: the lab's authority alone, or with the system's beside it.
QSslConfiguration bareTrust(bool withSystem)
{
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    QList<QSslCertificate> authorities = QSslCertificate::fromPath(QStringLiteral(KAVIRA_BENCH_CERTS_DIR "/ca.pem"));
    if (withSystem)
        authorities = QSslConfiguration::systemCaCertificates() + authorities;
    ssl.setCaCertificates(authorities);
    return ssl;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::clamp(QByteArray(argv[1]).toInt(), 1, 1000) : 20;
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtInfoMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });

    Kamailio kamailio;
    if (!kamailio.start({{QStringLiteral("2001"), QStringLiteral("pw2001")}, {QStringLiteral("2002"), QStringLiteral("pw2002")}})) {
        std::fprintf(stderr, "lab Kamailio did not start: %s\n", qPrintable(kamailio.errorText()));
        return 1;
    }
    const NetworkConfig network(QString(), QStringLiteral(KAVIRA_BENCH_CERTS_DIR "/ca.pem"));
    const QSslConfiguration labOnly = bareTrust(false);
    const QSslConfiguration withSystem = bareTrust(true);

    std::vector<double> agentTimes, floorTimes, floorSystemTimes;
    double firstAgent = -1;
    for (int round = 0; round < rounds; ++round) {
        {
            bool ready = false;
            SIP::Options options;
            options.network = network;
            SIP agent(kamailio.credentials(QStringLiteral("2001")),
                      [&ready](const QString &name, const QString &) { ready = ready || name == QLatin1String("ready"); },
                      options);
            QElapsedTimer clock;
            clock.start();
            agent.connect();
            if (SipClient::waitUntil([&] { return ready; }, 10000)) {
                const double ms = clock.nsecsElapsed() / 1e6;
                if (round == 0)
                    firstAgent = ms;
                else
                    agentTimes.push_back(ms);
            }
            agent.close();
        }
        for (auto [trust, times] : {std::pair{&labOnly, &floorTimes}, std::pair{&withSystem, &floorSystemTimes}}) {
            BareRegister client(*trust, QStringLiteral("2002"), Kamailio::domain(), QStringLiteral("pw2002"));
            QElapsedTimer clock;
            clock.start();
            if (client.registerAt(kamailio.wssUrl(), 10000))
                times->push_back(clock.nsecsElapsed() / 1e6);
            client.close();
        }
        SipClient::waitUntil([] { return false; }, 50); // let closes settle
    }

    std::printf("WSS registration against the lab Kamailio on 127.0.0.1, %d rounds\n", rounds);
    if (firstAgent >= 0)
        std::printf("%-36s %8.2f ms (reads the system's authorities)\n", "agent, first connection", firstAgent);
    print("agent connect() to \"ready\"", agentTimes);
    print("floor: bare client, lab CA", floorTimes);
    print("floor: bare client, system + lab CA", floorSystemTimes);
    kamailio.stop();
    return 0;
}
