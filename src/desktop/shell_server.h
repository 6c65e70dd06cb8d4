// The loopback server between the page and the application: it serves the
// page's files at the root and the bridge below /bridge, to this machine only
// and, for the bridge, only to holders of the per-start token.
//
//   POST /bridge/call    {"method":"main.App.X","args":[…]}
//                        200 {"result":…} | 422 {"error":"…"} | 400 {"error":"…"}
//   GET  /bridge/events  event stream: "tarvo:storage", "tarvo:update-progress"
//
// Every request must carry Host exactly 127.0.0.1:PORT (else 404, empty body,
// before anything else); a present Origin other than the server's own gets
// 403; a bridge request without "Authorization: Bearer TOKEN" gets 401.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/assets.h"
#include "desktop/methods.h"

namespace tarvo::desktop {

struct ShellServerOptions {
  // How often an idle event stream sends a comment line: it keeps the
  // stream open and finds out soon when the page has gone.
  std::chrono::milliseconds heartbeat{5000};
};

class ShellServer {
 public:
  // Binds 127.0.0.1 on a free port and starts serving. The methods must
  // outlive the server.
  static Result<std::unique_ptr<ShellServer>> Start(Assets assets, const Methods& methods,
                                                    ShellServerOptions options = {});
  ~ShellServer();
  ShellServer(const ShellServer&) = delete;
  ShellServer& operator=(const ShellServer&) = delete;

  int port() const;
  const std::string& token() const;
  // "http://127.0.0.1:PORT"
  std::string origin() const;
  // The page's address with the token in the fragment.
  std::string page_url() const;

  // Sends one event with its data (a JSON text) to every open event stream.
  void emit(std::string_view name, std::string_view data_json);

  // Ends the event streams, closes the listener and open connections, and
  // waits for the handlers to finish. Safe to call more than once.
  void stop();

  struct Impl;

 private:
  explicit ShellServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::desktop
