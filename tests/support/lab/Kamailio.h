#pragma once

#include "lab/exchange/Kamailio.h"

#include <QMap>
#include <QString>

namespace kavira::testlab {

// The local exchange's Kamailio harness, serving the test certificate
// authority's server certificate from a temporary run folder.
class Kamailio : public lab::Kamailio {
public:
    Kamailio();

    using lab::Kamailio::start;
    [[nodiscard]] bool start(const QMap<QString, QString> &users) { return start(Config{users}); }
};

} // namespace kavira::testlab
