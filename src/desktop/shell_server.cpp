#include "desktop/shell_server.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <atomic>
#include <thread>

#include "base/log.h"
#include "base/random.h"
#include "desktop/bridge_call.h"
#include "desktop/event_hub.h"
#include "jsjson/writer.h"

namespace tarvo::desktop {
namespace {

// Bound calls carry whole stores at most; anything larger is not the page.
constexpr size_t kMaxCallBody = 64u << 20;
// Every open event stream holds a worker, and a page keeps a few keep-alive
// connections besides.
constexpr size_t kWorkers = 24;

std::string ErrorBody(std::string_view text) {
  jsjson::Writer w;
  w.begin_object();
  w.key("error");
  w.string(text);
  w.end_object();
  return w.take();
}

void Refuse(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  // The request body may still be unread: do not reuse the connection.
  res.set_header("Connection", "close");
  if (!text.empty()) res.set_content(ErrorBody(text), "application/json");
}

bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

struct ShellServer::Impl {
  Impl(Assets a, const Methods& m, ShellServerOptions o)
      : assets(std::move(a)), methods(m), options(o), token(random_hex(32)) {}

  Assets assets;
  const Methods& methods;
  ShellServerOptions options;
  const std::string token;
  int port = 0;
  std::string host;    // "127.0.0.1:PORT"
  std::string origin;  // "http://127.0.0.1:PORT"
  httplib::Server server;
  EventHub events;
  std::thread thread;
  std::atomic<bool> answered_once{false};
  std::once_flag stopped;

  httplib::Server::HandlerResponse check(const httplib::Request& req, httplib::Response& res) const {
    if (req.get_header_value_count("Host") != 1 || req.get_header_value("Host") != host) {
      Refuse(res, 404, "");
      return httplib::Server::HandlerResponse::Handled;
    }
    // The server would compress answers for clients that accept it, at a
    // cost of a second for a large page script or a big solve, all to save
    // bytes on loopback. Answers go out as they are. (The request object is
    // the server's own, mutable one; only this callback sees it as const.)
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    if (req.has_header("Origin") && req.get_header_value("Origin") != origin) {
      Refuse(res, 403, "forbidden origin");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path.starts_with("/bridge/") &&
        !SameSecret(req.get_header_value("Authorization"), "Bearer " + token)) {
      Refuse(res, 401, "unauthorized");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void call(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    std::string body;
    bool too_large = false;
    reader([&](const char* data, size_t n) {
      if (body.size() + n > kMaxCallBody) {
        too_large = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    if (too_large) return Refuse(res, 413, "request too large");

    auto request = DecodeBridgeCall(body);
    if (!request) return Refuse(res, 400, "malformed request: " + request.error().text());
    const Method* method = methods.find(request->method);
    if (method == nullptr) return Refuse(res, 400, "unknown method " + request->method);

    Result<std::string> result = (*method)(request->args);
    if (!result) return Refuse(res, Is(result.error(), ErrBadArguments) ? 400 : 422, result.error().text());

    std::string out;
    out.reserve(result->size() + 12);
    out.append("{\"result\":").append(*result).append("}");
    res.set_content(std::move(out), "application/json");
    if (!answered_once.exchange(true))
      log::Info("page_first_call", {{"method", request->method.substr(kMethodPrefix.size())}});
  }

  void stream_events(httplib::Response& res) {
    auto sub = events.subscribe();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider("text/event-stream", [this, sub](size_t, httplib::DataSink& sink) {
      auto frame = sub->next(options.heartbeat);
      if (sub->closed()) {
        sink.done();
        return true;
      }
      static constexpr std::string_view kHeartbeat = ":\n\n";
      const std::string_view out = frame ? std::string_view(*frame) : kHeartbeat;
      return sink.write(out.data(), out.size());
    });
  }

  void serve_file(const httplib::Request& req, httplib::Response& res) const {
    const Asset* a = assets.find(req.path);
    if (a == nullptr) {
      res.status = 404;
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(a->data.data(), a->data.size(), std::string(a->content_type));
  }
};

Result<std::unique_ptr<ShellServer>> ShellServer::Start(Assets assets, const Methods& methods,
                                                        ShellServerOptions options) {
  auto impl = std::make_unique<Impl>(std::move(assets), methods, options);
  Impl* s = impl.get();
  s->server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  s->server.set_payload_max_length(kMaxCallBody);
  // An answer goes out as headers and body in two writes: without this the
  // body waits for the page's delayed acknowledgement (about 40 ms a call).
  s->server.set_tcp_nodelay(true);
  // The page reuses a few connections for every call; a fresh connection
  // every few calls only costs time. An idle one is dropped after a second:
  // stopping waits for idle connections, and a new one is cheap on loopback.
  s->server.set_keep_alive_max_count(10000);
  s->server.set_keep_alive_timeout(1);
  s->server.set_pre_routing_handler(
      [s](const httplib::Request& req, httplib::Response& res) { return s->check(req, res); });
  // A client that waits for "100 Continue" before sending its body is
  // checked first, too.
  s->server.set_expect_100_continue_handler([s](const httplib::Request& req, httplib::Response& res) {
    return s->check(req, res) == httplib::Server::HandlerResponse::Handled ? res.status : 100;
  });
  s->server.Post("/bridge/call", [s](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) { s->call(req, res, reader); });
  s->server.Get("/bridge/events", [s](const httplib::Request&, httplib::Response& res) { s->stream_events(res); });
  s->server.Get(R"(/.*)", [s](const httplib::Request& req, httplib::Response& res) { s->serve_file(req, res); });

  s->port = s->server.bind_to_any_port("127.0.0.1");
  if (s->port <= 0) return Fail("shell server: cannot listen on 127.0.0.1");
  s->host = "127.0.0.1:" + std::to_string(s->port);
  s->origin = "http://" + s->host;
  s->thread = std::thread([s] { s->server.listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  while (!s->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<ShellServer>(new ShellServer(std::move(impl)));
}

ShellServer::ShellServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ShellServer::~ShellServer() { stop(); }

int ShellServer::port() const { return impl_->port; }
const std::string& ShellServer::token() const { return impl_->token; }
std::string ShellServer::origin() const { return impl_->origin; }
std::string ShellServer::page_url() const { return impl_->origin + "/#token=" + impl_->token; }

void ShellServer::emit(std::string_view name, std::string_view data_json) { impl_->events.emit(name, data_json); }

void ShellServer::stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->events.close();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
  });
}

}  // namespace tarvo::desktop
