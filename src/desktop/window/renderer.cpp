#include "desktop/window/renderer.h"

#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>
#include <glib.h>
#include <unistd.h>

#include <filesystem>

namespace tarvo::desktop {
namespace {

// A GPU the user may render with shows up as a DRM render node.
bool HaveRenderNode() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD") && ::access(entry.path().c_str(), R_OK | W_OK) == 0)
      return true;
  }
  return false;
}

// X servers without DRI3 (Xvfb, most remote-desktop servers) hand clients
// software GL even on a machine with a GPU.
bool X11ServerRendersDirect(GdkDisplay* display) {
  if (!GDK_IS_X11_DISPLAY(display)) return true;
  int opcode = 0, event = 0, error = 0;
  return XQueryExtension(gdk_x11_display_get_xdisplay(display), "DRI3", &opcode, &event, &error);
}

}  // namespace

const char* ChooseRenderer(GdkDisplay* display) {
  if (g_getenv("GSK_RENDERER") != nullptr) return "";
  if (HaveRenderNode() && X11ServerRendersDirect(display)) return "";
  // Read by GTK when it makes the first window's renderer.
  g_setenv("GSK_RENDERER", "cairo", TRUE);
  return "cairo";
}

}  // namespace tarvo::desktop
