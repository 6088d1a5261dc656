/*
 * Turns Qt network error codes into a few Turkish sentences, grouping codes that call for the same
 * words. The time-out group takes its sentence from replyTimedOutText(), so a time-out reads the
 * same whichever function supplies it.
 */
#include "panel/NetworkErrorText.h"

namespace kavira {

QString networkErrorText(QNetworkReply::NetworkError error)
{
    // Refusal, lookup and time-out failures of a proxy share the line of the matching server
    // failure, so the user is not told which of the two failed.
    switch (error) {
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError: // our transfer time-out aborts this way
    case QNetworkReply::ProxyTimeoutError:
        return replyTimedOutText();
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::ProxyConnectionRefusedError:
        return QStringLiteral("Sunucu bağlantıyı reddetti.");
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ProxyNotFoundError:
        return QStringLiteral("Sunucu bulunamadı.");
    case QNetworkReply::SslHandshakeFailedError:
    case QNetworkReply::InsecureRedirectError:
        return QStringLiteral("Sunucuyla güvenli bağlantı kurulamadı.");
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
    case QNetworkReply::UnknownNetworkError: // where "network unreachable" lands
        return QStringLiteral("Ağ bağlantısı kurulamadı.");
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ProxyConnectionClosedError:
        return QStringLiteral("Sunucu bağlantıyı kesti.");
    // Codes without a group, HTTP status errors such as ContentNotFoundError among them, get this
    // general line.
    default:
        return QStringLiteral("Sunucuya ulaşılamadı.");
    }
}

QString replyTimedOutText()
{
    return QStringLiteral("Sunucu zamanında yanıt vermedi.");
}

QString replyTooLargeText()
{
    return QStringLiteral("Sunucu yanıtı çok büyük.");
}

} // namespace kavira
