// The loopback server of the page's chat: one path, reached with the
// per-start bearer token from the bound AgentEndpoint, answered by the local
// agent when a model is configured on this machine and by the remote AI
// service otherwise.
//
//   OPTIONS /functions/v1/app/api/ai/chat   204 with the CORS headers, no token
//   POST    /functions/v1/app/api/ai/chat   CORS headers, bearer check (401
//                                           "Unauthorized"), then the chat
//   anything else                           404 "404 page not found"
//
// Host must be exactly 127.0.0.1:PORT (404, empty body, before anything
// else); a handler failure is a 500 and the server goes on. AgentServer is
// safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "jsjson/codec.h"
#include "net/server.h"

namespace tarvo::desktop {

inline constexpr std::string_view kChatPath = "/functions/v1/app/api/ai/chat";

// One way of answering chat requests (the local agent, the remote proxy).
// Safe for concurrent use.
class ChatHandler {
 public:
  virtual ~ChatHandler() = default;
  // Before the body is read: a refusal, or the largest body taken.
  virtual net::Admission admit(const net::RequestHead& head) = 0;
  virtual void serve(net::IncomingRequest& req, net::Exchange& x) = 0;
};

// The local agent when `local()` says a model is configured, else the
// remote proxy.
struct ChatRouter {
  std::function<bool()> local_ready;
  ChatHandler* local = nullptr;
  ChatHandler* remote = nullptr;

  ChatHandler& pick() const { return local_ready && local_ready() ? *local : *remote; }
};

// What the page gets from AgentEndpoint.
struct AgentEndpoint {
  std::string url;
  std::string token;
};

class AgentServer {
 public:
  // Listens on 127.0.0.1:0 with a new token. Every request's context ends
  // with ctx. The router's handlers must outlive the server.
  static Result<std::unique_ptr<AgentServer>> Start(const Context& ctx, ChatRouter router);
  ~AgentServer();
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  const AgentEndpoint& endpoint() const { return endpoint_; }
  int port() const;
  // Closes the listener and every open connection at once, ending the
  // requests in flight; waits for their handlers. Idempotent.
  void stop();

 private:
  AgentServer() = default;
  AgentEndpoint endpoint_;
  ChatRouter router_;
  std::unique_ptr<net::Server> server_;
};

// 32 random bytes in URL-safe Base64 without padding: 43 characters.
std::string NewAgentToken();

}  // namespace tarvo::desktop

template <>
struct tarvo::jsjson::Fields<tarvo::desktop::AgentEndpoint> {
  static constexpr auto list = std::make_tuple(field("url", &tarvo::desktop::AgentEndpoint::url),
                                               field("token", &tarvo::desktop::AgentEndpoint::token));
};
