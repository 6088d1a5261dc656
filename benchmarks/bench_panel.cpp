// Sends the same panel request 1,000 times through API (envelope, cookie jar,
// jar saved after each reply, request lock) and through a bare network access
// manager to the local test panel, and prints both medians and their ratio.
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
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace kavira;

namespace {

constexpr int kRequests = 1000;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

QCoro::Task<std::vector<double>> throughAPI(API &api)
{
    std::vector<double> micros;
    micros.reserve(kRequests);
    for (int i = 0; i < kRequests; ++i) {
        QElapsedTimer timer;
        timer.start();
        API::Parameters parameters;
        parameters.insert(QStringLiteral("extension_id"), QStringLiteral("5"));
        co_await api.acquire();
        try {
            co_await api.request(QStringLiteral("keepalive"), std::move(parameters), API::consoleEndpoint, true);
        } catch (const std::exception &error) {
            std::fprintf(stderr, "API request failed: %s\n", error.what());
        }
        api.release();
        micros.push_back(static_cast<double>(timer.nsecsElapsed()) / 1000.0);
    }
    co_return micros;
}

QCoro::Task<std::vector<double>> bare(QNetworkAccessManager &network, QUrl url, QSslConfiguration ssl, QByteArray body)
{
    std::vector<double> micros;
    micros.reserve(kRequests);
    for (int i = 0; i < kRequests; ++i) {
        QElapsedTimer timer;
        timer.start();
        QNetworkRequest request(url);
        request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
        request.setSslConfiguration(ssl);
        QNetworkReply *reply = network.post(request, body);
        co_await reply;
        (void)reply->readAll();
        reply->deleteLater();
        micros.push_back(static_cast<double>(timer.nsecsElapsed()) / 1000.0);
    }
    co_return micros;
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

    // One warm-up each so that both measure an open TLS connection.
    (void)QCoro::waitFor(bare(network, api.endpointUrl(API::consoleEndpoint), config.sslConfiguration(), "x=1"));
    const auto viaBare = QCoro::waitFor(
        bare(network, api.endpointUrl(API::consoleEndpoint), config.sslConfiguration(),
             QByteArrayLiteral("_csrf=token&_nt=") + api.nt().toUtf8() + "&action=keepalive&client_token="
                 + api.clientToken().toUtf8() + "&extension_id=5"));
    const auto viaAPI = QCoro::waitFor(throughAPI(api));

    const double a = median(viaAPI);
    const double b = median(viaBare);
    std::printf("requests per run:        %d\n", kRequests);
    std::printf("median through API:      %.1f us\n", a);
    std::printf("median bare QNAM:        %.1f us\n", b);
    std::printf("ratio API / bare:        %.2f\n", a / b);
    std::printf("jar writes during run:   %d\n", secrets.writes);
    return 0;
}
