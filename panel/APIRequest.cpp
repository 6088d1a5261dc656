#include "panel/API.h"

#include "panel/FormEncoding.h"
#include "panel/PanelCookies.h"
#include "panel/PhoneError.h"

#include <QCoroNetworkReply>
#include <QDateTime>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>

#include <cmath>
#include <memory>

namespace kavira {

namespace {

constexpr int kTransferTimeoutMs = 25'000;

struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};

// A JSON number that is a whole number within range, as the panel sends ids.
std::optional<qint64> integerValue(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > 9.0e15)
        return std::nullopt;
    return value.toInteger();
}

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
    request.setSslConfiguration(m_ssl);
    const QByteArray cookie = cookieHeader(m_cookies, m_cookieHost, QDateTime::currentDateTimeUtc());
    if (!cookie.isEmpty())
        request.setRawHeader("Cookie", cookie);
    return request;
}

QCoro::Task<QJsonObject> API::request(QString action, Parameters parameters, QString endpoint, bool retry)
{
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

    QPointer<API> self(this);
    std::unique_ptr<QNetworkReply, DeleteLater> reply(m_network->post(buildRequest(endpoint), encodeForm(std::move(fields))));
    co_await reply.get();
    if (!self)
        throw TransportError(QStringLiteral("İşlem iptal edildi."));

    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttribute.isValid())
        throw TransportError(reply->errorString());
    const int status = statusAttribute.toInt();

    takeCookies(reply->rawHeaderPairs(), endpointUrl(endpoint));
    const QJsonObject object = parseReply(status, reply->readAll());
    reply.reset();

    if (status == 419 && retry && action != QLatin1String("session")) {
        // The form token expired: one session refresh, then one re-send.
        co_await request(QStringLiteral("session"), {}, sessionEndpoint, true);
        if (!self)
            throw TransportError(QStringLiteral("İşlem iptal edildi."));
        co_return co_await request(std::move(action), std::move(parameters), std::move(endpoint), false);
    }
    co_return accept(status, object);
}

QJsonObject API::processReply(int status, const QList<QNetworkReply::RawHeaderPair> &headers, const QByteArray &body)
{
    takeCookies(headers, endpointUrl(sessionEndpoint));
    return accept(status, parseReply(status, body));
}

void API::takeCookies(const QList<QNetworkReply::RawHeaderPair> &headers, const QUrl &url)
{
    for (const auto &[name, value] : headers) {
        if (name.compare("set-cookie", Qt::CaseInsensitive) != 0)
            continue;
        // Several Set-Cookie fields arrive joined by newlines.
        for (QNetworkCookie cookie : QNetworkCookie::parseCookies(value)) {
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
    const bool success = status >= 200 && status <= 299 && reply.value(QLatin1String("success")) == QJsonValue(true);
    if (!success) {
        const QJsonValue message = reply.value(QLatin1String("message"));
        if (message.isString())
            throw PhoneError(message.toString());
        throw PhoneError(QStringLiteral("İşlem tamamlanamadı (%1).").arg(status));
    }
    const QJsonValue csrf = reply.value(QLatin1String("csrf"));
    if (csrf.isString())
        m_csrf = csrf.toString();
    if (reply.value(QLatin1String("authenticated")) == QJsonValue(true)) {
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
