/*
 * Tries providers in order from a sticky starting index, falling back to later ones on failure,
 * and remembers which one succeeded. start and stick share current_ and switched_ under mu_. start
 * also drops back to provider 0 once recoverAfter has passed since the last switch.
 */
#include "llm/chain.h"

#include <cstdlib>

#include "base/text.h"

namespace tarvo::llm {

namespace {

// The first n code points of s, without any mark.
std::string first_runes(std::string_view s, size_t n) {
  // Counts code points rather than bytes, so the cut never splits a multi-byte character.
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += decode_rune(s, i).width;
  return std::string(s.substr(0, i));
}

}  // namespace

Chain::Chain(std::vector<ProviderPtr> providers)
    : logger(log::Default()),
      recoverAfter(std::chrono::minutes(5)),
      now([] { return std::chrono::system_clock::now(); }),
      providers_(std::move(providers)) {}

std::shared_ptr<Chain> NewChain(std::vector<ProviderPtr> providers,
                                std::vector<std::function<void(Chain&)>> configure) {
  if (providers.empty()) {
    log::Error("llm: NewChain 至少需要一个提供方");
    std::abort();
  }
  std::shared_ptr<Chain> c(new Chain(std::move(providers)));
  for (auto& f : configure)
    if (f) f(*c);
  return c;
}

// Example: with recoverAfter at five minutes and a switch to provider 1 at 10:00, calls before
// 10:05 start at 1, and the first call at or after 10:05 starts at 0. A zero or negative
// recoverAfter keeps the chain on its current provider.
size_t Chain::start() const {
  absl::MutexLock lock(&mu_);
  if (current_ > 0 && recoverAfter > std::chrono::nanoseconds::zero() && now() - switched_ >= recoverAfter)
    current_ = 0;
  return current_;
}

void Chain::stick(size_t i) const {
  absl::MutexLock lock(&mu_);
  // The time is set only on a change, so repeated successes on the same provider do not delay the
  // return to provider 0.
  if (i != current_) {
    current_ = i;
    switched_ = now();
  }
}

std::string Chain::Name() const { return providers_[start()]->Name(); }

tarvo::Result<Result> Chain::Stream(const Context& ctx, const Request& req, const EventFn& onEvent) const {
  const size_t s = start();
  std::optional<tarvo::Error> last;
  for (size_t i = s; i < providers_.size(); ++i) {
    if (ctx.Done()) return Fail(*ctx.Err());
    const ProviderPtr& p = providers_[i];
    if (i > s) {
      logger->info("provider_switch", {{"from", providers_[s]->Name()}, {"to", p->Name()}});
      emit(onEvent, Event{EventSwitch, {}, p->Name()});
    }
    bool textDelivered = false;
    auto r = p->Stream(ctx, req, [&](const Event& e) {
      if (e.Kind == EventText) textDelivered = true;
      emit(onEvent, e);
    });
    if (r) {
      stick(i);
      return r;
    }
    if (ctx.Done()) return r;
    logger->warn("provider_failed", {{"provider", p->Name()}, {"err", first_runes(r.error().text(), 200)}});
    if (textDelivered) return r;  // a partial answer is never continued elsewhere
    last = r.error();
  }
  return Fail(*last);
}

}  // namespace tarvo::llm
