// tarvo: the desktop planning assistant.
//
//   tarvo          the window (the browser back-end when there is no display)
//   tarvo --web    the browser back-end: prints the page's address, serves
//                  until SIGINT or SIGTERM
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/allocator.h"
#include "desktop/startup.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The window back-end from its module beside this executable; null (with the
// reason on standard error) when it cannot be loaded. The module stays
// loaded for the life of the process: GTK cannot be unloaded.
tarvo::desktop::ShellFactory LoadWindowShell() {
  using namespace tarvo::desktop;
  std::string exe(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
  if (n <= 0 || static_cast<size_t>(n) >= exe.size()) {
    std::perror("tarvo: readlink /proc/self/exe");
    return nullptr;
  }
  exe.resize(static_cast<size_t>(n));
  const std::string path = exe.substr(0, exe.rfind('/') + 1) + kWindowModule;
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  void* factory = module ? ::dlsym(module, kWindowShellFactory) : nullptr;
  if (factory == nullptr) {
    std::fprintf(stderr, "tarvo: cannot load the window: %s\n", ::dlerror());
    return nullptr;
  }
  return [make = reinterpret_cast<decltype(&tarvo_new_window_shell)>(factory)](ShellOptions options) {
    return std::unique_ptr<Shell>(make(&options));
  };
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
  if (web || !display) {
    options.shell = NewBrowserShell;
  } else {
    options.shell = LoadWindowShell();
    if (!options.shell) return 1;
  }
  options.single_instance = true;
  options.debug_port = Env("TARVO_WEBVIEW_DEBUG_PORT");
  options.ai_origin = Env("TARVO_AI_ORIGIN");
  // For the browser tests only: lets a test make the app send "tarvo:storage".
  options.notify_on_usr1 = Env("TARVO_TEST_NOTIFY_ON_USR1") == "1";
  return RunDesktop(std::move(options));
}
