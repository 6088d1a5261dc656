#include "panel/API.h"

#include "panel/FormEncoding.h"
#include "panel/NetworkErrorText.h"
#include "panel/PanelCookies.h"
#include "panel/PhoneError.h"
#include "panel/RecordValues.h"

#include <QCoroNetworkReply>
#include <QDateTime>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <memory>

namespace kavira {

namespace {

constexpr int kTransferTimeoutMs = 25'000;
// A panel message is one line for the status area, not a page.
constexpr qsizetype kMaxMessageLength = 300;

enum class Cut { None, Deadline, TooLarge };

// Aborts the reply when it outlives the deadline or grows past the size cap,
// and says which limit cut it.
std::shared_ptr<const Cut> bound(QNetworkReply *reply, const API::ReplyLimits &limits)
{
    // Shared by the timer, the size check and the caller, who reads it after the wait.
    auto cut = std::make_shared<Cut>(Cut::None);
    // Abort from the event loop: the network stack is mid-signal here.
    const auto stop = [reply, cut](Cut why) {
        // The first limit to trip is the one reported, and a reply that has already finished is
        // left as it is.
        if (*cut != Cut::None || reply->isFinished())
            return;
        *cut = why;
        QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
    };
    // With the reply as context object, the timer is dropped when the reply is destroyed first.
    QTimer::singleShot(limits.deadline, reply, [stop] { stop(Cut::Deadline); });
    const qint64 maxBytes = limits.maxBytes;
    const auto checkSize = [reply, stop, maxBytes] {
        const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
        // An announced length stops a large reply before its body arrives; the byte count covers
        // replies that announce none. That count is the full size so far because nothing reads
        // from the reply until it has finished. Exactly maxBytes still passes, and the buffer
        // holds one byte more so that an excess shows.
        if ((announced.isValid() && announced.toLongLong() > maxBytes) || reply->bytesAvailable() > maxBytes)
            stop(Cut::TooLarge);
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, checkSize);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, checkSize);
    // Lets the stack stop reading from the socket once the cap is passed.
    reply->setReadBufferSize(maxBytes + 1);
    return cut;
}

// Status replies (4xx, 5xx) also carry an error code; only these codes mean
// the exchange itself failed, before or after the headers.
bool isTransportFailure(QNetworkReply::NetworkError error)
{
    if (error == QNetworkReply::NoError)
        return false;
    // These two codes lie above the range tested below, so they need a test of their own.
    if (error == QNetworkReply::ProtocolFailure || error == QNetworkReply::ProtocolUnknownError)
        return true;
    // Codes below ContentAccessDenied are connection and proxy errors. The proxy's demand for a
    // login is left out because it comes with a status reply, 407. A 404 lies above the bound and
    // so counts as a reply.
    return error < QNetworkReply::ContentAccessDenied && error != QNetworkReply::ProxyAuthenticationRequiredError;
}

QString shownMessage(const QString &message)
{
    if (message.size() <= kMaxMessageLength)
        return message;
    qsizetype cut = kMaxMessageLength;
    // Cutting inside a surrogate pair would leave half a character. If unit 300 is the first half
    // of a pair, 299 units are kept before the ellipsis.
    if (message.at(cut - 1).isHighSurrogate())
        --cut;
    return message.left(cut) + QStringLiteral("…");
}

// The coroutine may resume from one of the reply's own signals, where deleting it directly is not
// allowed.
struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};

} // namespace

QNetworkRequest API::buildRequest(const QString &endpoint) const
{
    QNetworkRequest request(endpointUrl(endpoint));
    request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("X-Kavira-Tab", m_nt.toUtf8());
    request.setRawHeader("User-Agent", userAgent);
    // Cookies are ours alone: the network stack neither adds nor keeps any.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // A redirect must not carry the session cookie to another origin.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setTransferTimeout(kTransferTimeoutMs);
    request.setSslConfiguration(m_networkConfig.sslConfiguration());
    const QByteArray cookie = cookieHeader(m_cookies, m_cookieHost, QDateTime::currentDateTimeUtc());
    if (!cookie.isEmpty())
        request.setRawHeader("Cookie", cookie);
    return request;
}

QCoro::Task<QJsonObject> API::request(QString action, Parameters parameters, QString endpoint, bool retry)
{
    // A copy, because the repeat after a 419 needs the caller's parameters unchanged to build a
    // form with the new token. The inserts below replace entries of the same name from the caller.
    Parameters form = parameters;
    form.insert(QStringLiteral("action"), action);
    form.insert(QStringLiteral("_csrf"), m_csrf);
    form.insert(QStringLiteral("_nt"), m_nt);
    if (m_companyID > 0)
        form.insert(QStringLiteral("company_id"), QString::number(m_companyID));
    if (endpoint == consoleEndpoint)
        form.insert(QStringLiteral("client_token"), m_clientToken);
    FormFields fields;
    fields.reserve(static_cast<size_t>(form.size()));
    for (auto it = form.cbegin(); it != form.cend(); ++it)
        fields.emplace_back(it.key(), it.value());

    // The client can be destroyed while the coroutine is suspended, so after each wait this
    // pointer is checked before a member is used.
    QPointer<API> self(this);
    std::unique_ptr<QNetworkReply, DeleteLater> reply(m_network->post(buildRequest(endpoint), encodeForm(std::move(fields))));
    const std::shared_ptr<const Cut> cut = bound(reply.get(), m_limits);
    co_await reply.get();
    if (!self)
        throw TransportError(QStringLiteral("İşlem iptal edildi."));

    // Must come before the error test: the abort from bound() also shows up as a network error and
    // would hide the real cause.
    if (*cut != Cut::None) {
        qInfo("Kavira panel %s: %s", qUtf8Printable(action),
              *cut == Cut::Deadline ? "no whole reply before the deadline" : "reply over the size cap");
        if (*cut == Cut::Deadline)
            throw TransportError(replyTimedOutText());
        throw PhoneError(replyTooLargeText());
    }
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttribute.isValid() || isTransportFailure(reply->error())) {
        // A reply cut off after its headers is no reply: its cookies stay out.
        qInfo("Kavira panel %s: %s", qUtf8Printable(action), qUtf8Printable(reply->errorString()));
        throw TransportError(networkErrorText(reply->error()));
    }
    const int status = statusAttribute.toInt();

    // Cookies are taken before the body is parsed, so they are kept even when the reply turns out
    // to be an error or no JSON.
    takeCookies(reply->rawHeaderPairs(), endpointUrl(endpoint));
    const QJsonObject object = parseReply(status, reply->readAll());
    reply.reset();

    // The session request is excluded because it would otherwise call itself on each 419. The
    // repeat passes retry = false, so a second 419 ends in accept() as an error. If the refresh
    // throws, the action is not sent again.
    if (status == 419 && retry && action != QLatin1String("session")) {
        // The form token expired: one session refresh, then one re-send.
        co_await request(QStringLiteral("session"), {}, sessionEndpoint, true);
        if (!self)
            throw TransportError(QStringLiteral("İşlem iptal edildi."));
        co_return co_await request(std::move(action), std::move(parameters), std::move(endpoint), false);
    }
    co_return accept(status, object);
}

void API::takeCookies(const QList<QNetworkReply::RawHeaderPair> &headers, const QUrl &url)
{
    for (const auto &[name, value] : headers) {
        if (name.compare("set-cookie", Qt::CaseInsensitive) != 0)
            continue;
        // Several Set-Cookie fields arrive joined by newlines.
        for (QNetworkCookie cookie : QNetworkCookie::parseCookies(value)) {
            // Fills in a missing domain or path from the request's URL, so it has to happen before
            // the cookie is merged into the jar.
            cookie.normalize(url);
            mergeCookie(m_cookies, cookie);
        }
    }
    saveCookies();
}

QJsonObject API::parseReply(int status, const QByteArray &body)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw PhoneError(QStringLiteral("Sunucu yanıtı alınamadı (%1).").arg(status));
    return document.object();
}

QJsonObject API::accept(int status, const QJsonObject &reply)
{
    // Both signs are needed, and "success" must be the JSON value true: a 200 with "success": 1 is
    // a failure.
    const bool success = status >= 200 && status <= 299 && reply.value(QLatin1String("success")) == QJsonValue(true);
    if (!success) {
        const QJsonValue message = reply.value(QLatin1String("message"));
        if (message.isString())
            throw PhoneError(shownMessage(message.toString()));
        throw PhoneError(QStringLiteral("İşlem tamamlanamadı (%1).").arg(status));
    }
    // A reply without a token leaves the current one in use.
    const QJsonValue csrf = reply.value(QLatin1String("csrf"));
    if (csrf.isString())
        m_csrf = csrf.toString();
    if (reply.value(QLatin1String("authenticated")) == QJsonValue(true)) {
        // An absent or unusable number becomes 0, and with 0 request() sends no company_id.
        // Listeners hear of a change only when the number or the name really differs.
        const qint64 companyID = integerValue(reply.value(QLatin1String("company_id"))).value_or(0);
        const QJsonValue name = reply.value(QLatin1String("company_name"));
        const QString companyName = name.isString() ? name.toString() : QString();
        if (companyID != m_companyID || companyName != m_companyName) {
            m_companyID = companyID;
            m_companyName = companyName;
            emit sessionChanged();
        }
    }
    return reply;
}

} // namespace kavira
