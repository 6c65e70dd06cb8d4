// Failover across providers: a call moves on to the next provider when the
// current one fails before any answer text reached the caller, and the chain
// keeps to the provider that worked for a while before trying the first again.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "base/log.h"
#include "llm/provider.h"

namespace tarvo::llm {

// Safe for concurrent use once configured.
class Chain : public Provider {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // The provider a call would try first.
  std::string Name() const override;
  tarvo::Result<Result> Stream(const Context& ctx, const Request& req, const EventFn& onEvent) const override;

  // Settings that configuration functions may change before first use.
  std::shared_ptr<log::Logger> logger;    // the process default logger
  std::chrono::nanoseconds recoverAfter;  // 5 minutes
  Clock now;                              // the system clock

 private:
  friend std::shared_ptr<Chain> NewChain(std::vector<ProviderPtr> providers,
                                         std::vector<std::function<void(Chain&)>> configure);
  explicit Chain(std::vector<ProviderPtr> providers);

  size_t start() const;
  void stick(size_t i) const;

  const std::vector<ProviderPtr> providers_;
  mutable absl::Mutex mu_;
  mutable size_t current_ ABSL_GUARDED_BY(mu_) = 0;
  mutable std::chrono::system_clock::time_point switched_ ABSL_GUARDED_BY(mu_){};
};

// Stops the program when providers is empty: that is a programming error.
std::shared_ptr<Chain> NewChain(std::vector<ProviderPtr> providers,
                                std::vector<std::function<void(Chain&)>> configure = {});

}  // namespace tarvo::llm
