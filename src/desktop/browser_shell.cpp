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
  explicit BrowserShell(const ShellOptions& options) : signals_(options.catch_usr1) {}

  // No hand-over without a window: the data directory's lock keeps a second
  // copy off a directory in use.
  Result<bool> claim() override { return true; }

  Status run(const ShellServer& server, std::function<void()> on_usr1) override {
    std::printf("Tarvo: %s\n", server.page_url().c_str());
    std::fflush(stdout);
    for (;;) {
      const int signo = signals_.take();
      if (signo == SIGUSR1) {
        if (on_usr1) on_usr1();
        continue;
      }
      return {};
    }
  }

  void quit() override { signals_.quit(); }

 private:
  ShutdownSignals signals_;
};

}  // namespace

std::unique_ptr<Shell> NewBrowserShell(ShellOptions options) {
  return std::make_unique<BrowserShell>(options);
}

}  // namespace tarvo::desktop
