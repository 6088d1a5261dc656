/*
 * Points the lab's Kamailio harness at the certificate folder named by KAVIRA_TEST_CERTS_DIR.
 */
#include "tests/support/lab/Kamailio.h"

namespace kavira::testlab {

Kamailio::Kamailio() : lab::Kamailio(QStringLiteral(KAVIRA_TEST_CERTS_DIR))
{
}

} // namespace kavira::testlab
