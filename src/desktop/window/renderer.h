// Which renderer GTK draws the window with. Used by the window module and by
// the floor program it is measured against; call from the UI thread after
// the display is open and before the first window is shown.
#pragma once

#include <gdk/gdk.h>

namespace tarvo::desktop {

// Without GL in hardware GTK's GL renderer runs on a software rasteriser,
// which for a window that only holds a web view costs tens of MB and time
// for nothing: cairo is chosen then. A GSK_RENDERER the user set is kept.
// Returns the renderer chosen, or "" when GTK picks its own.
const char* ChooseRenderer(GdkDisplay* display);

}  // namespace tarvo::desktop
