// The one way the rest of the program talks to a language model: a streamed
// chat-completion call behind the Provider interface, which clients, the
// failover chain and the call wrappers all implement so that they stack.
// Used by the agent and its provider set-up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "llm/message.h"

namespace tarvo::llm {

struct Request {
  std::vector<Message> Messages{};
  std::vector<ToolSpec> Tools{};
  int64_t MaxTokens = 0;  // 0 or less: the provider's default
  bool Light = false;     // a short auxiliary call
  bool Web = false;       // server-side web tools allowed
};

struct Usage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheHitTokens = 0;
  int64_t CacheMissTokens = 0;
  bool operator==(const Usage&) const = default;
};

struct Result {
  std::string Content{};
  std::string Reasoning{};
  std::vector<ToolCall> ToolCalls{};  // in the model's index order
  llm::Usage Usage{};
  std::string Provider{};
  std::string Model{};
  std::string ServerToolCalls{};  // raw JSON; empty when none
};

enum EventKind : int {
  EventText = 0,      // Text: a new fragment of the answer
  EventThinking = 1,  // the model is reasoning; no text
  EventSwitch = 2,    // Provider: the provider a chain now tries
};

struct Event {
  EventKind Kind = EventText;
  std::string Text{};
  std::string Provider{};
};

// Called synchronously, in order, on the thread that called Stream. May be
// empty.
using EventFn = std::function<void(const Event&)>;

inline void emit(const EventFn& onEvent, const Event& e) {
  if (onEvent) onEvent(e);
}

// Every provider is safe for concurrent use.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string Name() const = 0;
  // Blocks until the call has ended. For a streamed answer the texts of the
  // EventText events, joined, are the result's Content. Safe for concurrent
  // use; ending ctx ends the call with an error.
  virtual tarvo::Result<Result> Stream(const Context& ctx, const Request& req, const EventFn& onEvent) const = 0;
};

using ProviderPtr = std::shared_ptr<const Provider>;
using Middleware = std::function<ProviderPtr(ProviderPtr)>;

// Applies the middlewares from the last to the first: the first one listed
// is the outermost, so a call passes through them in list order.
ProviderPtr Wrap(ProviderPtr p, const std::vector<Middleware>& middlewares);

using StreamFn = std::function<tarvo::Result<Result>(const Context&, const Request&, const EventFn&)>;

// The building block of middlewares: the inner provider's name with a
// stream function of its own.
class providerFunc : public Provider {
 public:
  providerFunc(ProviderPtr inner, StreamFn stream) : inner_(std::move(inner)), stream_(std::move(stream)) {}
  std::string Name() const override { return inner_->Name(); }
  tarvo::Result<Result> Stream(const Context& ctx, const Request& req, const EventFn& onEvent) const override {
    return stream_(ctx, req, onEvent);
  }

 private:
  ProviderPtr inner_;
  StreamFn stream_;
};

// Which call this is, for logs and traces.
struct CallInfo {
  std::string RequestID{};
  int64_t Attempt = 0;  // 1-based attempt of the agent's turn
  int64_t Step = 0;     // model call within the attempt's tool loop; 0 outside it
  bool operator==(const CallInfo&) const = default;
};

Context WithCall(const Context& ctx, CallInfo info);
// The identity ctx carries, or zero values.
CallInfo CallFrom(const Context& ctx);

// An upstream answer with a non-2xx status; the detail of the error made by
// NewHTTPError.
struct HTTPError {
  std::string Provider{};
  int Status = 0;
  std::string Body{};  // at most the first 512 bytes
};

// "llm_http_<status> (<provider>): <body>"
tarvo::Error NewHTTPError(std::string provider, int status, std::string body);

// CacheHitTokens / InputTokens, or 0 when either is below 1.
double cacheHitRate(const Usage& u);

}  // namespace tarvo::llm
