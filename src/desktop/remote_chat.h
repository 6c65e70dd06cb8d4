// The chat of a machine without a local model: every request goes on to the
// remote AI service and its answer streams back to the page unchanged.
// Safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "desktop/agent_server.h"
#include "net/http_client.h"

namespace tarvo::desktop {

class RemoteChat : public ChatHandler {
 public:
  // origin: "http(s)://host[:port][/prefix]" (a trailing "/" is dropped),
  // else "AI 服务地址无效: %q". token yields the device's sync token for
  // this origin, or "" (then no credential is sent).
  static Result<std::unique_ptr<RemoteChat>> New(std::string origin, std::function<std::string()> token,
                                                 net::Client* client = nullptr);

  net::Admission admit(const net::RequestHead& head) override;
  void serve(net::IncomingRequest& req, net::Exchange& x) override;

 private:
  RemoteChat() = default;
  std::string base_;  // scheme, host and path prefix
  std::function<std::string()> token_;
  net::Client* client_ = nullptr;
};

}  // namespace tarvo::desktop
