#pragma once

#include <QNetworkReply>
#include <QString>

namespace kavira {

// The short Turkish line the user reads when no usable reply came; the network
// stack's own (English) description goes only to the log.
[[nodiscard]] QString networkErrorText(QNetworkReply::NetworkError error);

// Texts of the limits the client puts on a reply.
[[nodiscard]] QString replyTimedOutText();
[[nodiscard]] QString replyTooLargeText();

} // namespace kavira
