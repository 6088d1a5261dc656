#pragma once

#include "lab/push/PushDistributor.h"

#include <QByteArray>
#include <QString>

namespace kavira::test {

// The local exchange's distributor, which the tests drive as the desktop's.
using TestDistributor = lab::PushDistributor;

// POSTs a body to an endpoint as the exchange does; the HTTP status, -1 when
// no answer came within 5 s.
int postToEndpoint(const QString &endpoint, const QByteArray &body);

} // namespace kavira::test
