// The model provider the planning agent uses, built from environment
// variables: every configured service, metered (and traced), in a failover
// chain behind one concurrency limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/trace.h"
#include "llm/metering.h"
#include "llm/openai.h"
#include "llm/provider.h"

namespace tarvo::agent {

struct providerOptions {
  std::shared_ptr<const llm::Recorder> recorder{};         // LogRecorder with the default logger when empty
  std::function<void(std::chrono::nanoseconds)> onWait{};  // each call's wait for a slot
  std::function<void(int)> onInflight{};                   // +1 when a call starts, -1 when it ends
  std::optional<trace::Tracer> tracer{};                   // a span per service call when set
};

using ProviderOption = std::function<void(providerOptions&)>;

// A variable's value by name; "" when unset.
using Getenv = std::function<std::string(std::string_view)>;
// A Getenv over the process environment.
std::string ProcessEnv(std::string_view name);

// The client configuration of every service whose key is set, in the order
// the chain tries them.
std::vector<llm::OpenAIConfig> ServiceConfigs(const Getenv& getenv);

struct ProviderSetup {
  llm::ProviderPtr provider{};  // null when no service has a key
  int64_t maxTokens = 0;        // for the agent's main generation calls
};

tarvo::Result<ProviderSetup> ProviderFromEnvWith(const Getenv& getenv, const std::vector<ProviderOption>& options = {});

// ProviderFromEnvWith over the process environment.
tarvo::Result<ProviderSetup> ProviderFromEnv(const std::vector<ProviderOption>& options = {});

// The provider for the router turn: none when there is no provider or
// AGENT_ROUTER is "0" (trimmed), else the generation provider.
llm::ProviderPtr RouterFromEnv(llm::ProviderPtr provider, const Getenv& getenv);

}  // namespace tarvo::agent
