// How the stand-alone fakes end: on SIGTERM or SIGINT. Construct before any
// server thread starts, so that the signals stay blocked in every thread and
// only wait() sees them.
#pragma once

#include <pthread.h>

#include <csignal>

namespace tarvo::fakes {

class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Returns once a stop signal has arrived.
  void wait() {
    int sig = 0;
    sigwait(&set_, &sig);
  }

 private:
  sigset_t set_;
};

}  // namespace tarvo::fakes
