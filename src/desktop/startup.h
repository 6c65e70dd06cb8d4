// The application's life: start-up in a fixed order, the shell's event loop,
// and shutdown in the reverse order.
#pragma once

#include <functional>
#include <memory>

#include "desktop/assets.h"
#include "desktop/data_dir.h"
#include "desktop/shell.h"

namespace tarvo::desktop {

using ShellFactory = std::function<std::unique_ptr<Shell>(ShellOptions)>;

// The remote AI service when TARVO_AI_ORIGIN is not set.
inline constexpr std::string_view kDefaultAIOrigin = "https://api.tarvo.app";

struct StartOptions {
  DataDirEnv env;
  std::string ai_origin;  // TARVO_AI_ORIGIN; empty: the product's service
  Assets assets;
  ShellFactory shell;            // the back-end to show the page with
  bool single_instance = false;  // only honoured without TARVO_DESKTOP_DATA_DIR
  std::string debug_port;        // TARVO_WEBVIEW_DEBUG_PORT
  // Test hook: SIGUSR1 sends "tarvo:storage" to the page.
  bool notify_on_usr1 = false;
};

// Runs the application to its end; the process's exit status. Every fatal
// step is logged and gives 1.
int RunDesktop(StartOptions options);

}  // namespace tarvo::desktop
