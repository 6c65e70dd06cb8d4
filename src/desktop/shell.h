// The shell shows the page and runs until the user is done. Two back-ends
// serve the same page through the same shell server: the desktop window and
// the browser back-end, which only prints the page's address.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "desktop/assets.h"

namespace tarvo::desktop {

class ShellServer;

struct ShellOptions {
  const Assets* assets = nullptr;  // the page's files, for the window icon
  bool single_instance = false;    // hand a second start over to the first
  std::string debug_port;          // TARVO_WEBVIEW_DEBUG_PORT
  bool catch_usr1 = false;         // test hook: SIGUSR1 calls run()'s on_usr1
};

// Made first at start-up, before anything in the data directory is
// touched; its methods are called from the main thread, quit() from any.
class Shell {
 public:
  virtual ~Shell() = default;
  // False when another copy of the app is running and has been handed this
  // start: this copy must then end without touching anything.
  virtual Result<bool> claim() = 0;
  // Shows the page served by server (which outlives the call) and runs the
  // event loop until the window closes, quit() is called, or SIGINT or
  // SIGTERM arrives.
  virtual Status run(const ShellServer& server, std::function<void()> on_usr1) = 0;
  // Ends run(); callable from any thread.
  virtual void quit() = 0;
};

// Prints "Tarvo: <page address>" on standard output and serves until ended.
std::unique_ptr<Shell> NewBrowserShell(ShellOptions options);

// The desktop window (GTK 4 + WebKitGTK) lives in the module kWindowModule
// beside the executable, so that only window mode loads GTK and WebKit; the
// executable finds this function there by its name, kWindowShellFactory.
// It moves from *options; the caller owns the shell it returns.
extern "C" Shell* tarvo_new_window_shell(ShellOptions* options);
inline constexpr const char* kWindowModule = "tarvo-window.so";
inline constexpr const char* kWindowShellFactory = "tarvo_new_window_shell";

}  // namespace tarvo::desktop
