#pragma once

class QQuickWindow;

namespace kavira {

class Phone;

// The desktop's side of the main window: size limits, tray item, attention.
// Called every time the window is shown; repeated calls must be harmless.
void installDesktopIntegration(Phone &phone, QQuickWindow &window);

} // namespace kavira
