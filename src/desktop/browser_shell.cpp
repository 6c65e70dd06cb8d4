#include <signal.h>

#include <cstdio>

#include "base/log.h"
#include "desktop/shell.h"
#include "desktop/shell_server.h"
#include "desktop/shutdown_signals.h"

namespace tarvo::desktop {
namespace {

class BrowserShell : public Shell {
 public:
  explicit BrowserShell(ShellOptions options)
      : options_(std::move(options)), signals_(static_cast<bool>(options_.on_usr1)) {}

  Status run() override {
    std::printf("Tarvo: %s\n", options_.server->page_url().c_str());
    std::fflush(stdout);
    for (;;) {
      const int signo = signals_.take();
      if (signo == SIGUSR1) {
        if (options_.on_usr1) options_.on_usr1();
        continue;
      }
      return {};
    }
  }

  void quit() override { signals_.quit(); }

 private:
  ShellOptions options_;
  ShutdownSignals signals_;
};

}  // namespace

std::unique_ptr<Shell> NewBrowserShell(ShellOptions options) {
  return std::make_unique<BrowserShell>(std::move(options));
}

}  // namespace tarvo::desktop
