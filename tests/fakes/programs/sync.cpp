// tarvo-fake-sync [--login-code CODE] [--pairing-code CODE]: a sync service
// on 127.0.0.1 (see fakes/sync_service.h) that prints
// "fake-sync: http://127.0.0.1:PORT" once it listens. With --login-code
// every e-mail signs in with that code; with --pairing-code any number of
// devices join one shared space with that code (the desktop's sync test
// mode). Runs until SIGTERM or SIGINT. For tests and demonstrations; not part
// of the app.
#include <csignal>
#include <cstdio>
#include <string_view>

#include "fakes/sync_service.h"

int main(int argc, char** argv) {
  tarvo::fakes::SyncService::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 < argc && arg == "--login-code") {
      options.login_code = argv[++i];
    } else if (i + 1 < argc && arg == "--pairing-code") {
      options.pairing_code = argv[++i];
    } else {
      std::fprintf(stderr, "usage: tarvo-fake-sync [--login-code CODE] [--pairing-code CODE]\n");
      return 2;
    }
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the server's threads start, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  tarvo::fakes::SyncService service(options);
  std::printf("fake-sync: %s\n", service.origin().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
