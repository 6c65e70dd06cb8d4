/*
 * Turns handled signals into single bytes on a close-on-exec pipe. The handler reaches the pipe's
 * write end through a file-scope atomic and writes the signal number there. take() reads the bytes
 * back in order on the loop's thread, and quit() writes a 0 byte the same way.
 */
#include "desktop/shutdown_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tarvo::desktop {
namespace {

std::atomic<int> write_end{-1};
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGUSR1};

// Restores errno because write may change it under the code the signal interrupted.
void OnSignal(int signo) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = ::write(write_end.load(), &b, 1);
  errno = saved;
}

}  // namespace

ShutdownSignals::ShutdownSignals(bool usr1) : usr1_(usr1) {
  // If the pipe cannot be made, no handler is installed, and take()'s read on -1 fails and returns
  // SIGTERM at once. Only the write end is non-blocking, so a handler never blocks on a full pipe
  // while take() still waits.
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
  ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
  write_end = pipe_[1];
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int s : kSignals)
    if (s != SIGUSR1 || usr1_) ::sigaction(s, &sa, nullptr);
}

// Handlers are removed before the write end is cleared and closed, so no late signal writes to a
// closed descriptor.
ShutdownSignals::~ShutdownSignals() {
  for (int s : kSignals)
    if (s != SIGUSR1 || usr1_) ::signal(s, SIG_DFL);
  write_end = -1;
  for (int fd : pipe_)
    if (fd >= 0) ::close(fd);
}

int ShutdownSignals::take() {
  unsigned char b = 0;
  for (;;) {
    const ssize_t n = ::read(pipe_[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return SIGTERM;  // the pipe is gone: nothing can wake us any more
  }
}

void ShutdownSignals::quit() {
  const unsigned char b = 0;
  [[maybe_unused]] ssize_t n = ::write(pipe_[1], &b, 1);
}

}  // namespace tarvo::desktop
