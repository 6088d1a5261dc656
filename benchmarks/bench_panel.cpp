// Sends the same panel request 1,000 times through API (envelope, cookie jar,
// jar saved when it changed, request lock) and through a bare network access
// manager to the local test panel, and prints both medians and their ratio.
#include "benchmarks/Figures.h"
#include "panel/API.h"
#include "tests/support/panel/MemorySecretStore.h"
#include "tests/support/panel/TestPanel.h"
#include "platform/Settings.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace kavira;
using namespace kavira::bench;

namespace {

constexpr int kRequests = 1000;

// Both vectors are in microseconds and get one entry per round, so entries with the same index
// were measured right after one another. The warm-up requests are not in them.
struct Timing {
    std::vector<double> api;
    std::vector<double> bare;
};

// Times one request from before its parameters are built until the lock is given back. A request
// that throws is printed to stderr and its time is still returned as a sample.
QCoro::Task<double> oneThroughAPI(API &api)
{
    QElapsedTimer timer;
    timer.start();
    API::Parameters parameters;
    parameters.insert(QStringLiteral("extension_id"), QStringLiteral("5"));
    // The timer is already running, so taking the lock counts towards API's figure.
    co_await api.acquire();
    try {
        co_await api.request(QStringLiteral("keepalive"), std::move(parameters), API::consoleEndpoint, true);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "API request failed: %s\n", error.what());
    }
    // Reached after a success and after a caught failure alike; otherwise the next round would
    // find the lock still held.
    api.release();
    // Nanoseconds to microseconds, keeping the fraction: 250,500 ns becomes 250.5.
    co_return static_cast<double>(timer.nsecsElapsed()) / 1000.0;
}

// The same request as API sends it, without any of API's work.
QCoro::Task<double> oneBare(QNetworkAccessManager &network, const QNetworkRequest &request, const QByteArray &body)
{
    QElapsedTimer timer;
    timer.start();
    QNetworkReply *reply = network.post(request, body);
    // Suspends until the reply has finished, so the time covers the whole round trip and not just
    // the sending.
    co_await reply;
    (void)reply->readAll();
    // The caller owns the reply. Deletion is left to the event loop because this coroutine may
    // have been resumed from the reply's own finished signal.
    reply->deleteLater();
    co_return static_cast<double>(timer.nsecsElapsed()) / 1000.0;
}

// Alternating the two keeps load from other processes from favouring either.
QCoro::Task<Timing> measure(API &api, QNetworkAccessManager &network, QNetworkRequest request, QByteArray body)
{
    // The request and body are this coroutine's own copies, so the references oneBare() takes to
    // them stay valid across its suspensions.
    Timing timing;
    (void)co_await oneThroughAPI(api); // warm-up: both measure open TLS connections
    (void)co_await oneBare(network, request, body);
    for (int i = 0; i < kRequests; ++i) {
        timing.api.push_back(co_await oneThroughAPI(api));
        timing.bare.push_back(co_await oneBare(network, request, body));
    }
    co_return timing;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString certs = QStringLiteral(KAVIRA_BENCH_CERTS_DIR);
    test::TestPanel panel(certs);
    if (!panel.isListening()) {
        std::fprintf(stderr, "test panel did not start\n");
        return 1;
    }
    panel.setDefault(QStringLiteral("keepalive"),
                     test::TestPanel::json({{"success", true}, {"csrf", "token"}}, 200, {"sid=abc; Path=/"}));

    QTemporaryDir dir;
    Settings settings(dir.path() + QStringLiteral("/defaults.ini"));
    test::MemorySecretStore secrets;
    const NetworkConfig config{panel.host(), certs + QStringLiteral("/ca.pem")};
    API api(settings, secrets, config);
    QNetworkAccessManager network;

    QNetworkRequest request(api.endpointUrl(API::consoleEndpoint));
    request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("X-Kavira-Tab", api.nt().toUtf8());
    request.setRawHeader("User-Agent", API::userAgent);
    request.setRawHeader("Cookie", "sid=abc");
    // The bare client's own trust: the test authority alone, nothing of ours.
    QSslConfiguration bareTrust = QSslConfiguration::defaultConfiguration();
    bareTrust.setCaCertificates(QSslCertificate::fromPath(certs + QStringLiteral("/ca.pem")));
    request.setSslConfiguration(bareTrust);
    const QByteArray body = QByteArrayLiteral("_csrf=token&_nt=") + api.nt().toUtf8()
                            + "&action=keepalive&client_token=" + api.clientToken().toUtf8() + "&extension_id=5";
    const Timing timing = QCoro::waitFor(measure(api, network, request, body));

    const double a = median(timing.api);
    const double b = median(timing.bare);
    std::printf("requests per run:        %d\n", kRequests);
    std::printf("median through API:      %.1f us\n", a);
    std::printf("median bare QNAM:        %.1f us\n", b);
    std::printf("ratio API / bare:        %.2f\n", a / b);
    std::printf("jar writes during run:   %d\n", secrets.writes);
    return 0;
}
