#include "DesktopIntegration.h"

namespace kavira {

void installDesktopIntegration(Phone &, QQuickWindow &)
{
}

} // namespace kavira
