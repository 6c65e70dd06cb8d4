// tarvo: the desktop planning assistant.
//
//   tarvo          the window (the browser back-end when there is no display)
//   tarvo --web    the browser back-end: prints the page's address, serves
//                  until SIGINT or SIGTERM
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/allocator.h"
#include "desktop/startup.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvo::desktop;
  tarvo::KeepFreedMemoryForReuse();
  bool web = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--web") {
      web = true;
    } else {
      std::fprintf(stderr, "usage: tarvo [--web]\n");
      return 2;
    }
  }
  const bool display = !Env("DISPLAY").empty() || !Env("WAYLAND_DISPLAY").empty();

  StartOptions options;
  options.env = DataDirEnvFromProcess();
  options.assets = EmbeddedAssets();
  options.shell = web || !display ? NewBrowserShell : NewWindowShell;
  options.single_instance = true;
  options.debug_port = Env("TARVO_WEBVIEW_DEBUG_PORT");
  options.ai_origin = Env("TARVO_AI_ORIGIN");
  // For the browser tests only: lets a test make the app send "tarvo:storage".
  options.notify_on_usr1 = Env("TARVO_TEST_NOTIFY_ON_USR1") == "1";
  return RunDesktop(std::move(options));
}
