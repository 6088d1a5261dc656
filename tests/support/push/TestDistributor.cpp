/*
 * Posts a JSON body to a push endpoint and runs the event loop until the answer or the timeout.
 */
#include "TestDistributor.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTest>

#include <memory>

namespace kavira::test {

int postToEndpoint(const QString &endpoint, const QByteArray &body)
{
    QNetworkAccessManager network;
    QNetworkRequest request{QUrl(endpoint)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    std::unique_ptr<QNetworkReply> reply(network.post(request, body));
    if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 5000))
        return -1;
    // A request that finished without an HTTP answer, such as a refused connection, gives 0, not
    // -1.
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

} // namespace kavira::test
