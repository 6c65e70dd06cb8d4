// SIGINT, SIGTERM and (for tests) SIGUSR1 turned into bytes on a pipe, so an
// event loop can wait for them like for any other input.
#pragma once

namespace tarvo::desktop {

class ShutdownSignals {
 public:
  // Installs the handlers (SIGUSR1's only when asked); only one instance may
  // exist at a time.
  explicit ShutdownSignals(bool usr1);
  // Restores the default dispositions.
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Readable whenever a signal (or a quit) is pending.
  int fd() const { return pipe_[0]; }
  // The next pending signal number, 0 for a quit(); blocks until one is there.
  int take();
  // Makes take() return 0; safe from any thread.
  void quit();

 private:
  bool usr1_;
  int pipe_[2] = {-1, -1};
};

}  // namespace tarvo::desktop
