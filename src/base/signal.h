// A wake-up with no data and room for one: notify never blocks, and a second
// notify while one is pending is dropped. Safe for concurrent use.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <utility>

#include "base/context.h"

namespace tarvo {

class Signal {
 public:
  void notify() {
    absl::MutexLock lock(&mu_);
    pending_ = true;
    cv_.Signal();
  }

  // Takes a pending signal without waiting.
  bool try_take() {
    absl::MutexLock lock(&mu_);
    return std::exchange(pending_, false);
  }

  // True when a signal was taken, false when the context ended first.
  bool wait(const Context& ctx) {
    auto reg = ctx.OnDone([this] {
      absl::MutexLock lock(&mu_);
      cv_.SignalAll();
    });
    absl::MutexLock lock(&mu_);
    while (!pending_ && !ctx.Done()) cv_.Wait(&mu_);
    if (ctx.Done()) return false;
    pending_ = false;
    return true;
  }

 private:
  absl::Mutex mu_;
  absl::CondVar cv_;
  bool pending_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace tarvo
