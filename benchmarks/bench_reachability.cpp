// How fast the agent notices a dead path and how fast it is back once the
// path returns. The agent has the product's timings and talks to the lab
// Kamailio through a relay that can swallow a connection without closing
// it; logind and NetworkManager are stand-ins on a private bus, and their
// signals reach the agent the way the controller passes them on.
// Usage: bench_reachability [rounds] (default 3). Prints figures only.
#include "benchmarks/Figures.h"
#include "platform/SystemEvents.h"
#include "sip/SIP.h"
#include "tests/support/lab/FaultRelay.h"
#include "tests/support/lab/Kamailio.h"
#include "tests/support/lab/SipClient.h"
#include "tests/support/notifications/PrivateBus.h"
#include "FakeLogin.h"
#include "FakeNetworkManager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace kavira;
using namespace kavira::bench;
using namespace kavira::testlab;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::clamp(QByteArray(argv[1]).toInt(), 1, 100) : 3;
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtInfoMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });

    Kamailio kamailio;
    if (!kamailio.start({{QStringLiteral("2001"), QStringLiteral("pw2001")}})) {
        std::fprintf(stderr, "lab Kamailio did not start: %s\n", qPrintable(kamailio.errorText()));
        return 1;
    }
    PrivateBus bus;
    FakeLogin login(bus.connect(QStringLiteral("logind")));
    FakeNetworkManager network(bus.connect(QStringLiteral("networkmanager")));
    FaultRelay relay(kamailio.wssUrl().port());
    if (!bus.isRunning() || !login.start() || !network.start() || !relay.start()) {
        std::fprintf(stderr, "the private bus, its stand-ins or the relay did not start\n");
        return 1;
    }
    SystemEvents events(bus.connect(QStringLiteral("kavira")));

    QJsonObject credentials = kamailio.credentials(QStringLiteral("2001"));
    QUrl url(credentials.value(QLatin1String("websocket_url")).toString());
    url.setPort(relay.port());
    credentials.insert(QStringLiteral("websocket_url"), url.toString());

    SIP::Options options; // the product's timings
    options.network = NetworkConfig(QString(), QStringLiteral(KAVIRA_BENCH_CERTS_DIR "/ca.pem"));
    QString last;
    SIP agent(credentials, [&last](const QString &name, const QString &) { last = name; }, options);
    // What the controller does with these signals.
    QObject::connect(&events, &SystemEvents::networkUp, &agent, &SIP::reconnect);
    QObject::connect(&events, &SystemEvents::resumed, &agent, &SIP::reconnect);
    agent.connect();
    if (!SipClient::waitUntil([&] { return last == QLatin1String("ready"); }, 10000)) {
        std::fprintf(stderr, "the agent did not register\n");
        return 1;
    }

    std::vector<double> toOffline;
    std::vector<double> networkBack;
    std::vector<double> wokenUp;
    for (int round = 0; round < rounds; ++round) {
        // Some time on a sound path first, so the drop falls anywhere in a keep-alive interval.
        SipClient::waitUntil([] { return false; }, 1000 + 1700 * round % 9000);
        QElapsedTimer clock;
        clock.start();
        relay.setMode(FaultRelay::Mode::Blackhole);
        if (SipClient::waitUntil([&] { return last == QLatin1String("offline"); }, 60000))
            toOffline.push_back(clock.nsecsElapsed() / 1e6);

        relay.setMode(FaultRelay::Mode::Pass);
        const bool viaNetwork = round % 2 == 0;
        clock.restart();
        if (viaNetwork) {
            network.setState(FakeNetworkManager::Disconnected);
            network.setState(FakeNetworkManager::ConnectedGlobal);
        } else {
            login.prepareForSleep(false);
        }
        if (SipClient::waitUntil([&] { return last == QLatin1String("ready"); }, 20000))
            (viaNetwork ? networkBack : wokenUp).push_back(clock.nsecsElapsed() / 1e6);
    }

    std::printf("Reachability against the lab Kamailio on 127.0.0.1 through a fault relay, %d rounds\n", rounds);
    std::printf("keep-alive every %d ms, REGISTER and handshake time-out %d ms\n", options.keepAliveMs,
                options.registerTimeoutMs);
    print("silent drop to \"offline\" (goal 30 s)", toOffline);
    print("network back to \"ready\" (goal 2 s)", networkBack);
    print("resume signal to \"ready\" (goal 2 s)", wokenUp);
    agent.close();
    kamailio.stop();
    return 0;
}
