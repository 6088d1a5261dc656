/*
 * Hands the phone and the window's address to the one shared MacIntegration; no state stays here.
 */
#include "DesktopIntegration.h"

#include "controller/Phone.h"
#include "mac/MacIntegration.h"

#include <QQuickWindow>

namespace kavira {

void installDesktopIntegration(Phone &phone, QQuickWindow &window)
{
    MacIntegration::shared().install(phone, &window);
}

} // namespace kavira
