// A wake-up with no data and room for one: notify never blocks, and a second
// notify while one is pending is dropped.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/context.h"

namespace tarvo {

class Signal {
 public:
  void notify() {
    {
      std::lock_guard lock(mu_);
      pending_ = true;
    }
    cv_.notify_one();
  }

  // Takes a pending signal without waiting.
  bool try_take() {
    std::lock_guard lock(mu_);
    return std::exchange(pending_, false);
  }

  // True when a signal was taken, false when the context ended first.
  bool wait(const Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ || ctx.Done(); });
    if (ctx.Done()) return false;
    pending_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace tarvo
