/*
 * Serves the page's embedded files and a token-guarded JSON bridge on a loopback server. Start
 * builds an Impl that owns the token, assets, event hub and net::Server, and gives the server two
 * lambdas that hold a raw Impl pointer. admit checks each request head by path, method and bearer
 * token and sets its body limit. serve then sends the admitted request to a bound method, an event
 * stream or a file. The Impl must outlive the server, and the destructor keeps this by calling
 * stop() before impl_ goes.
 */
#include "desktop/shell_server.h"

#include <atomic>

#include "base/log.h"
#include "base/random.h"
#include "desktop/bridge_call.h"
#include "desktop/event_hub.h"
#include "jsjson/writer.h"
#include "net/server.h"

namespace tarvo::desktop {
namespace {

// Bound calls carry whole stores at most; anything larger is not the page.
constexpr size_t kMaxCallBody = 64u << 20;
// Bound calls run on these; more wait their turn. Event streams hold none.
constexpr size_t kCallWorkers = 8;

std::string ErrorBody(std::string_view text) {
  jsjson::Writer w;
  w.begin_object();
  w.key("error");
  w.string(text);
  w.end_object();
  return w.take();
}

net::Answer JsonAnswer(int status, std::string body) {
  return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

net::Answer ErrorAnswer(int status, std::string_view text) { return JsonAnswer(status, ErrorBody(text)); }

}  // namespace

// The token is drawn once per start and never changes, so every admit reads it without a lock;
// methods is a reference, and Start's caller keeps the Methods alive.
struct ShellServer::Impl {
  Impl(Assets a, const Methods& m, ShellServerOptions o)
      : assets(std::move(a)), methods(m), token(random_hex(32)), events(o.heartbeat) {}

  Assets assets;
  const Methods& methods;
  const std::string token;
  EventHub events;
  std::unique_ptr<net::Server> server;
  std::atomic<bool> answered_once{false};

  // Non-bridge paths accept only GET with no body. Bridge paths need exactly one Authorization
  // header whose bearer matches the token, so a duplicated header gets 401 even when one copy is
  // right. Only POST /bridge/call may carry a body, up to kMaxCallBody.
  net::Admission admit(const net::RequestHead& head) const {
    const std::string_view path = head.path();
    if (!path.starts_with("/bridge/")) {
      if (head.method != "GET") return net::Admission::Refuse(net::Answer::Empty(404));
      return net::Admission::Accept(0);
    }
    if (!net::BearerMatches(head.header("Authorization").value_or(""), token) || head.count("Authorization") != 1)
      return net::Admission::Refuse(ErrorAnswer(401, "unauthorized"));
    if (path == "/bridge/call" && head.method == "POST") return net::Admission::Accept(kMaxCallBody);
    if (path == "/bridge/events" && head.method == "GET") return net::Admission::Accept(0);
    return net::Admission::Refuse(net::Answer::Empty(404));
  }

  // Relies on admit's filtering: /bridge/call arrives here only as a POST, and any non-bridge path
  // only as a GET for a file.
  void serve(net::IncomingRequest& req, net::Exchange& x) {
    const std::string_view path = req.path();
    if (path == "/bridge/call") return x.respond(call(req.body));
    if (path == "/bridge/events") return events.add(x.stream(200, {{"Content-Type", "text/event-stream"},
                                                                   {"Cache-Control", "no-store"}}));
    x.respond(file(path));
  }

  net::Answer call(std::string_view body) {
    auto request = DecodeBridgeCall(body);
    if (!request) return ErrorAnswer(400, "malformed request: " + request.error().text());
    const Method* method = methods.find(request->method);
    if (method == nullptr) return ErrorAnswer(400, "unknown method " + request->method);

    Result<std::string> result = (*method)(request->args);
    // Errors tagged ErrBadArguments are the caller's fault and get 400; any other failure of the
    // method gets 422.
    if (!result) return ErrorAnswer(Is(result.error(), ErrBadArguments) ? 400 : 422, result.error().text());

    // The method's result is already JSON text and is spliced in unparsed: "42" becomes
    // {"result":42}. The 12 reserved bytes cover the wrapper's 11.
    std::string out;
    out.reserve(result->size() + 12);
    out.append("{\"result\":").append(*result).append("}");
    // exchange lets only the first successful call across all worker threads log. The method is
    // named without its first kMethodPrefix.size() characters.
    if (!answered_once.exchange(true))
      log::Info("page_first_call", {{"method", request->method.substr(kMethodPrefix.size())}});
    return JsonAnswer(200, std::move(out));
  }

  net::Answer file(std::string_view path) const {
    const Asset* a = assets.find(path);
    if (a == nullptr) return net::Answer::Empty(404);
    return {.status = 200,
            .headers = {{"Content-Type", std::string(a->content_type)}, {"Cache-Control", "no-store"}},
            .body = std::string(a->data)};
  }
};

Result<std::unique_ptr<ShellServer>> ShellServer::Start(Assets assets, const Methods& methods,
                                                        ShellServerOptions options) {
  // If the server fails to start, the Impl is destroyed without one. On success the server is
  // stored in the Impl before the ShellServer takes ownership.
  auto impl = std::make_unique<Impl>(std::move(assets), methods, options);
  Impl* s = impl.get();
  net::ServerOptions o;
  o.name = "shell_server";
  o.same_origin_only = true;
  o.max_workers = kCallWorkers;
  o.admit = [s](const net::RequestHead& head) { return s->admit(head); };
  o.serve = [s](net::IncomingRequest& req, net::Exchange& x) { s->serve(req, x); };
  auto server = net::Server::Start(std::move(o));
  if (!server) return Fail(server.error());
  s->server = std::move(*server);
  return std::unique_ptr<ShellServer>(new ShellServer(std::move(impl)));
}

ShellServer::ShellServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ShellServer::~ShellServer() { stop(); }

int ShellServer::port() const { return impl_->server->port(); }
const std::string& ShellServer::token() const { return impl_->token; }
std::string ShellServer::origin() const { return impl_->server->origin(); }
// The token goes in the fragment, which browsers keep on the page and leave out of the requests
// they send.
std::string ShellServer::page_url() const { return origin() + "/#token=" + impl_->token; }

void ShellServer::emit(std::string_view name, std::string_view data_json) { impl_->events.emit(name, data_json); }

// Closes the event hub first, then the server; the destructor calls this again after any explicit
// stop().
void ShellServer::stop() {
  impl_->events.close();
  impl_->server->stop();
}

}  // namespace tarvo::desktop
