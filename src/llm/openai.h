// The client of OpenAI-compatible chat-completion services: one streamed
// POST per call, read line by line into events and a Result.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "net/http_client.h"
#include "llm/completion_reader.h"
#include "llm/provider.h"

namespace tarvo::llm {

extern const tarvo::Error ErrConnectTimeout;  // "llm_connect_timeout"

struct OpenAIConfig {
  bool DisableThinkingWithTools = false;  // thinking off whenever tools are in play
  bool ThinkingToggle = false;            // the service takes "thinking"; light calls switch it off
  bool WebTools = false;                  // the service has server-side web tools
  bool EchoReasoning = false;             // send earlier reasoning and server tool records back
  std::string Name{};                     // defaults to Model
  std::string BaseURL{};
  std::string APIKey{};
  std::string Model{};
  int64_t MaxTokens = 0;                      // 3200 when 0 or less
  std::chrono::nanoseconds ConnectTimeout{};  // until the first line of the answer; 20 s when 0 or less
  net::Client* HTTPClient = nullptr;         // the shared default when null; must outlive the client
};

// Safe for concurrent use: a call keeps its state to itself.
class OpenAI : public Provider {
 public:
  std::string Name() const override { return cfg_.Name; }
  const std::string& Model() const { return cfg_.Model; }
  tarvo::Result<Result> Stream(const Context& ctx, const Request& req, const EventFn& onEvent) const override;

 private:
  friend tarvo::Result<std::shared_ptr<OpenAI>> NewOpenAI(OpenAIConfig cfg);
  explicit OpenAI(OpenAIConfig cfg, std::string endpoint) : cfg_(std::move(cfg)), endpoint_(std::move(endpoint)) {}

  tarvo::Result<std::string> chatRequest(const Request& req) const;
  // The body text with the key masked, should the service echo it.
  std::string masked(std::string text) const;
  // The first bytes of a failed call's body, the key masked.
  std::string errorBody(net::Response& answer) const;

  const OpenAIConfig cfg_;
  const std::string endpoint_;
};

// Fails unless BaseURL, APIKey and Model are all set.
tarvo::Result<std::shared_ptr<OpenAI>> NewOpenAI(OpenAIConfig cfg);

}  // namespace tarvo::llm
