/*
 * Caps concurrent calls with a counting semaphore built on an absl mutex and condition variable.
 * The middleware wraps each provider so that its Stream acquires a slot first and releases it
 * after the call returns.
 */
#include "llm/limit.h"

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <memory>

namespace tarvo::llm {

namespace {

// Safe for concurrent use.
class semaphore {
 public:
  explicit semaphore(int size) : free_(size) {}

  // False when ctx ended before a slot was free.
  bool acquire(const Context& ctx) {
    // Taking mu_ before signalling means the wakeup cannot fall between a waiter's Done check and
    // its Wait, where it would leave that waiter asleep.
    auto wake = ctx.OnDone([this] {
      absl::MutexLock lock(&mu_);
      cv_.SignalAll();
    });
    absl::MutexLock lock(&mu_);
    while (free_ <= 0 && !ctx.Done()) cv_.Wait(&mu_);
    // An ended context wins even if a slot has just freed. With size 0 or less, every call waits
    // until its context ends.
    if (ctx.Done()) return false;
    --free_;
    return true;
  }

  void release() {
    absl::MutexLock lock(&mu_);
    ++free_;
    cv_.SignalAll();  // a woken waiter may have given up; let every one look
  }

 private:
  absl::Mutex mu_;
  absl::CondVar cv_;
  int free_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

Middleware LimitedWithObserver(int size, std::function<void(std::chrono::nanoseconds)> onWait,
                               std::function<void(int)> onInflight) {
  // There is one semaphore per middleware value, shared by every provider it wraps, so all of them
  // count against the same size.
  auto slots = std::make_shared<semaphore>(size);
  return [slots, onWait, onInflight](ProviderPtr next) -> ProviderPtr {
    return std::make_shared<providerFunc>(
        next,
        [slots, onWait, onInflight, next](const Context& ctx, const Request& req,
                                          const EventFn& onEvent) -> tarvo::Result<Result> {
          const auto start = std::chrono::steady_clock::now();
          const bool got = slots->acquire(ctx);
          if (onWait) onWait(std::chrono::steady_clock::now() - start);
          if (!got) return Fail(*ctx.Err());
          if (onInflight) onInflight(1);
          auto r = next->Stream(ctx, req, onEvent);
          if (onInflight) onInflight(-1);
          slots->release();
          return r;
        });
  };
}

}  // namespace tarvo::llm
