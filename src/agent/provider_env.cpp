/*
 * Builds the model provider for the planning agent from a name-to-value lookup, which is the
 * process environment in production and can be replaced for tests. ServiceConfigs turns each
 * service row that has an API key into a client config. ProviderFromEnvWith turns each config into
 * a metered, optionally traced client and combines them with llm::NewChain in table order. It then
 * puts the chain behind a concurrency limit and reads the token budget. RouterFromEnv only decides
 * whether the router turn reuses that provider, based on AGENT_ROUTER.
 */
#include "agent/provider_env.h"

#include <cstdlib>
#include <limits>

#include "base/text.h"
#include "llm/chain.h"
#include "llm/limit.h"
#include "llm/openai.h"
#include "llm/traced.h"

namespace tarvo::agent {

namespace {

// Used when LLM_MAX_TOKENS is unset, does not parse, or is zero or negative.
constexpr int64_t kDefaultMaxTokens = 4800;
// Used when LLM_MAX_CONCURRENCY is unset, does not parse, or is negative. A value of exactly 0 is
// accepted and means no slot limit.
constexpr int64_t kDefaultConcurrency = 8;
constexpr std::string_view kDeepSeekBaseURL = "https://api.deepseek.com/v1";

// One row per supported service. The prefix forms the variable names PREFIX_API_KEY,
// PREFIX_BASE_URL and PREFIX_MODEL. An empty default means an unset variable stays empty.
struct service {
  std::string_view prefix;
  std::string_view name;
  std::string_view defaultModel;
  std::string_view defaultBaseURL;
  bool deepseekFlags;  // thinking toggle, web tools and echoed reasoning
};

// The row order here is the order of the configs and of the chain built from them. Only the first
// row has a default model and base URL; the second relies entirely on its variables.
constexpr service kServices[] = {
    {"DEEPSEEK", "deepseek", "deepseek-flash", kDeepSeekBaseURL, true},
    {"BAILIAN", "bailian", "", "", false},
};

// A decimal integer with an optional sign and nothing else, as it stands.
std::optional<int64_t> parseInt(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  // A leading sign is consumed here. A lone "+" or "-", like an empty string, then fails the check
  // below.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  uint64_t n = 0;
  // The negative bound is 2^63, so that INT64_MIN ("-9223372036854775808") parses. The positive
  // bound is 2^63-1.
  const uint64_t limit =
      negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  for (; i < s.size(); ++i) {
    // Any other byte fails the whole parse, including spaces. This is why callers trim first where
    // surrounding blanks must be tolerated.
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    const uint64_t d = uint64_t(s[i] - '0');
    // Checks overflow before multiplying: n*10+d fits exactly when n <= (limit-d)/10. Example with
    // the positive limit and n=922337203685477580: d=7 gives (…807-7)/10 = 922337203685477580, so
    // it is accepted as INT64_MAX. With d=8 the bound is 922337203685477579, so it returns
    // nullopt.
    if (n > (limit - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  // Unsigned negation wraps, and the conversion back to int64_t is modular (guaranteed since
  // C++20). So n=2^63 becomes INT64_MIN rather than overflowing.
  return negative ? int64_t(0 - n) : int64_t(n);
}

// Reports in-flight counts without limiting anything.
llm::Middleware inflightOnly(std::function<void(int)> onInflight) {
  // Passes each Stream call straight to the next provider, reporting +1 before it and -1 after it
  // returns. It is used only when the slot limit is 0 but an in-flight observer was given.
  return [onInflight](llm::ProviderPtr next) -> llm::ProviderPtr {
    return std::make_shared<llm::providerFunc>(
        next, [onInflight, next](const Context& ctx, const llm::Request& req, const llm::EventFn& onEvent) {
          onInflight(1);
          auto r = next->Stream(ctx, req, onEvent);
          onInflight(-1);
          return r;
        });
  };
}

}  // namespace

std::vector<llm::OpenAIConfig> ServiceConfigs(const Getenv& getenv) {
  std::vector<llm::OpenAIConfig> configs;
  for (const service& s : kServices) {
    const std::string prefix(s.prefix);
    // Only the key is trimmed. A key of blanks counts as unset, and that service is left out
    // entirely.
    const std::string key(trim_space(getenv(prefix + "_API_KEY")));
    if (key.empty()) continue;
    llm::OpenAIConfig cfg;
    cfg.Name = std::string(s.name);
    cfg.APIKey = key;
    cfg.BaseURL = getenv(prefix + "_BASE_URL");
    cfg.Model = getenv(prefix + "_MODEL");
    // An empty base URL or model falls back to the row's default. Base URL and model are taken
    // untrimmed.
    if (cfg.BaseURL.empty()) cfg.BaseURL = std::string(s.defaultBaseURL);
    if (cfg.Model.empty()) cfg.Model = std::string(s.defaultModel);
    if (s.deepseekFlags) {
      cfg.ThinkingToggle = cfg.WebTools = cfg.EchoReasoning = true;
      // Only the exact value "0" sets this. Unset, "1" or " 0" all leave thinking enabled
      // alongside tools.
      cfg.DisableThinkingWithTools = getenv("LLM_THINKING_WITH_TOOLS") == "0";
    }
    configs.push_back(std::move(cfg));
  }
  return configs;
}

tarvo::Result<ProviderSetup> ProviderFromEnvWith(const Getenv& getenv, const std::vector<ProviderOption>& options) {
  providerOptions opts;
  // Options are applied in order, so a later option overwrites fields an earlier one set. Empty
  // std::function entries are skipped.
  for (const auto& apply : options)
    if (apply) apply(opts);
  if (!opts.recorder) opts.recorder = llm::LogRecorder();

  std::vector<llm::ProviderPtr> clients;
  for (llm::OpenAIConfig& cfg : ServiceConfigs(getenv)) {
    // A failure building any one client returns that error for the whole setup. No partial chain
    // is returned.
    auto client = TARVO_TRY(llm::NewOpenAI(std::move(cfg)));
    // Metering is applied to every client; tracing is applied only when a tracer was supplied.
    std::vector<llm::Middleware> layers = {llm::Metered(opts.recorder)};
    if (opts.tracer) layers.push_back(llm::Traced(*opts.tracer));
    clients.push_back(llm::Wrap(client, layers));
  }

  ProviderSetup out;
  const auto maxTokens = parseInt(getenv("LLM_MAX_TOKENS"));
  // This value is parsed untrimmed, so surrounding spaces fall back to 4800, as do "0" and
  // negative values.
  out.maxTokens = maxTokens && *maxTokens > 0 ? *maxTokens : kDefaultMaxTokens;
  const auto concurrency = parseInt(trim_space(getenv("LLM_MAX_CONCURRENCY")));
  const int64_t size = concurrency && *concurrency >= 0 ? *concurrency : kDefaultConcurrency;

  // With no service keyed, this still succeeds: the provider is null and maxTokens is already set.
  if (clients.empty()) return out;
  llm::ProviderPtr chain = llm::NewChain(std::move(clients));
  if (size > 0) {
    // Clamps oversized limits to the int range. For example, 5000000000 becomes INT_MAX slots.
    const int slots = int(std::min<int64_t>(size, std::numeric_limits<int>::max()));
    out.provider = llm::Wrap(chain, {llm::LimitedWithObserver(slots, opts.onWait, opts.onInflight)});
  } else if (opts.onInflight) {
    out.provider = llm::Wrap(chain, {inflightOnly(opts.onInflight)});
  } else {
    out.provider = chain;
  }
  return out;
}

// Unset and set-to-empty both come back as "", and callers treat the two alike.
std::string ProcessEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return std::string(v ? v : "");
}

tarvo::Result<ProviderSetup> ProviderFromEnv(const std::vector<ProviderOption>& options) {
  return ProviderFromEnvWith(ProcessEnv, options);
}

llm::ProviderPtr RouterFromEnv(llm::ProviderPtr provider, const Getenv& getenv) {
  if (!provider) return nullptr;
  // Any value other than a trimmed "0", including an unset variable, keeps the router turn on the
  // same provider.
  if (trim_space(getenv("AGENT_ROUTER")) == "0") return nullptr;
  return provider;
}

}  // namespace tarvo::agent
