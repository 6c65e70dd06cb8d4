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
  ShellServer* server = nullptr;  // serves the page; outlives the shell
  const Assets* assets = nullptr; // the page's files, for the window icon
  bool single_instance = false;   // hand a second start over to the first
  std::string debug_port;         // TARVO_WEBVIEW_DEBUG_PORT
  // Test hook: called on SIGUSR1 when set (see main.cpp).
  std::function<void()> on_usr1;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Runs the event loop until the window closes, quit() is called, or
  // SIGINT or SIGTERM arrives.
  virtual Status run() = 0;
  // Ends run(); callable from any thread.
  virtual void quit() = 0;
};

// Prints "Tarvo: <page address>" on standard output and serves until ended.
std::unique_ptr<Shell> NewBrowserShell(ShellOptions options);

// The desktop window (GTK 4 + WebKitGTK); defined in the app executable.
std::unique_ptr<Shell> NewWindowShell(ShellOptions options);

}  // namespace tarvo::desktop
