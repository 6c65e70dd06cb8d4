/*
 * Gives the Provider interface its shared helpers: stacking middlewares, carrying a call's
 * identity on a context, building HTTP errors with their detail, and the cache hit rate.
 */
#include "llm/provider.h"

#include <fmt/format.h>

namespace tarvo::llm {

namespace {
// Private to this file, so no one else can read or replace the identity.
struct callKey {
  CallInfo info;
};
}  // namespace

// For the list [A, B] the result is A(B(p)).
ProviderPtr Wrap(ProviderPtr p, const std::vector<Middleware>& middlewares) {
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) p = (*it)(std::move(p));
  return p;
}

Context WithCall(const Context& ctx, CallInfo info) { return Context::WithValue(ctx, callKey{std::move(info)}); }

CallInfo CallFrom(const Context& ctx) {
  // Returns a copy; a context without an identity gives a zero-valued CallInfo.
  if (const callKey* k = ctx.Value<callKey>()) return k->info;
  return {};
}

tarvo::Error NewHTTPError(std::string provider, int status, std::string body) {
  std::string text = fmt::format("llm_http_{} ({}): {}", status, provider, body);
  return tarvo::Error::WithDetail(std::move(text), HTTPError{std::move(provider), status, std::move(body)});
}

double cacheHitRate(const Usage& u) {
  // Example: 80 hit tokens of 200 input tokens give 0.4.
  if (u.InputTokens < 1 || u.CacheHitTokens < 1) return 0;
  return static_cast<double>(u.CacheHitTokens) / static_cast<double>(u.InputTokens);
}

}  // namespace tarvo::llm
