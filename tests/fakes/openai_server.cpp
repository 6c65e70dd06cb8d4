/*
 * Implements the fake chat-completion server and its chainable Reply builder. A Reply records
 * steps (writes, pauses, gates, drops and piece settings), and the SSE helpers reduce to writes of
 * "data:" events. OpenAIServer's serve callback records each request and takes a reply from the
 * queue or the responder. It then sends the status and headers and plays the steps into a stream.
 * The queue, responder, gates, request log and stopping flag share mu_ and cv_, and cv_ also wakes
 * pauses and gates when the server shuts down. UnansweredPort fills the backlog of a loopback
 * socket that never accepts, so new connects stay pending.
 */
#include "fakes/openai_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include "base/text.h"
#include "jsjson/writer.h"
#include "net/server.h"

namespace tarvo::fakes {

namespace {

// Builds {"choices":[{"index":0,"delta":{…}}]}. The callback writes the keys inside delta.
std::string chunk_with_delta(const std::function<void(jsjson::Writer&)>& delta) {
  jsjson::Writer w;
  w.begin_object();
  w.key("choices");
  w.begin_array();
  w.begin_object();
  w.key("index");
  w.integer(0);
  w.key("delta");
  w.begin_object();
  delta(w);
  w.end_object();
  w.end_object();
  w.end_array();
  w.end_object();
  return w.take();
}

}  // namespace

Reply Reply::Stream() { return Reply(200, "text/event-stream"); }

Reply Reply::Json(std::string body, int status) { return Reply(status, "application/json").write(std::move(body)); }

Reply Reply::Status(int status, std::string body, std::string content_type) {
  return Reply(status, std::move(content_type)).write(std::move(body));
}

Reply& Reply::header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Every text helper ends here, so a pieces step before them splits their bytes too.
Reply& Reply::write(std::string bytes) {
  steps_.push_back({Kind::Write, std::move(bytes)});
  return *this;
}

Reply& Reply::line(std::string text) { return write(std::move(text) + "\n"); }

// For example, data("x") writes "data: x\n\n".
Reply& Reply::data(std::string_view payload) { return write("data: " + std::string(payload) + "\n\n"); }

Reply& Reply::text(std::string_view fragment) {
  return data(chunk_with_delta([&](jsjson::Writer& w) {
    w.key("content");
    w.string(fragment);
  }));
}

Reply& Reply::reasoning(std::string_view fragment) {
  return data(chunk_with_delta([&](jsjson::Writer& w) {
    w.key("reasoning_content");
    w.string(fragment);
  }));
}

// A non-empty id also adds "type":"function". arguments is always written, even when empty.
Reply& Reply::toolCall(std::optional<int> index, std::string_view id, std::string_view name,
                       std::string_view arguments) {
  return data(chunk_with_delta([&](jsjson::Writer& w) {
    w.key("tool_calls");
    w.begin_array();
    w.begin_object();
    if (index) {
      w.key("index");
      w.integer(*index);
    }
    if (!id.empty()) {
      w.key("id");
      w.string(id);
      w.key("type");
      w.string("function");
    }
    w.key("function");
    w.begin_object();
    if (!name.empty()) {
      w.key("name");
      w.string(name);
    }
    w.key("arguments");
    w.string(arguments);
    w.end_object();
    w.end_object();
    w.end_array();
  }));
}

// The usage text is spliced in verbatim and is not checked here.
Reply& Reply::usage(std::string_view usage_json) {
  return data(R"({"choices":[],"usage":)" + std::string(usage_json) + "}");
}

Reply& Reply::done() { return write("data: [DONE]\n\n"); }

Reply& Reply::pause(std::chrono::milliseconds d) {
  steps_.push_back({Kind::Pause, {}, d});
  return *this;
}

Reply& Reply::gate(std::string name) {
  steps_.push_back({Kind::Gate, std::move(name)});
  return *this;
}

Reply& Reply::drop() {
  steps_.push_back({Kind::Drop, {}});
  return *this;
}

// This affects only the Write steps that come after it. n = 0 goes back to sending each write
// whole.
Reply& Reply::pieces(size_t n, std::chrono::milliseconds gap) {
  steps_.push_back({Kind::Pieces, {}, gap, n});
  return *this;
}

// Linear scan that returns the first match.
std::string ReceivedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii_iequal(k, name)) return v;
  return {};
}

OpenAIServer::OpenAIServer() : OpenAIServer(Options{}) {}

OpenAIServer::OpenAIServer(Options options) {
  net::ServerOptions o;
  o.name = "fake_model_server";
  o.max_workers = options.threads;
  // Non-POST requests get 405. Accepted bodies may be up to 64 MiB (64 << 20 bytes).
  o.admit = [](const net::RequestHead& head) {
    if (head.method != "POST") return net::Admission::Refuse(net::Answer::Text(405, "POST only"));
    return net::Admission::Accept(64u << 20);
  };
  // Runs on a server worker thread for each request. The default 500 text/plain reply remains when
  // the queue is empty and there is no responder.
  o.serve = [this](net::IncomingRequest& hr, net::Exchange& x) {
    ReceivedRequest req{hr.method, std::string(hr.path()), {}, std::move(hr.body)};
    for (auto& h : hr.headers) req.headers.emplace_back(std::move(h.name), std::move(h.value));
    Reply reply = Reply::Status(500, "no scripted reply", "text/plain");
    handle(req, reply);
    // The status and headers go out before any step plays, so a dropped reply still delivers them.
    std::vector<net::Header> headers{{"Content-Type", reply.content_type_}};
    for (const auto& [k, v] : reply.headers_) headers.push_back({k, v});
    auto stream = x.stream(reply.status_, std::move(headers));
    // play returns false when a send fails, on a Drop, or when the server stops. The stream is
    // then aborted rather than finished.
    if (!play(reply, [&](std::string_view bytes) { return stream->write(bytes).has_value(); })) stream->abort();
  };
  auto server = net::Server::Start(std::move(o));
  if (!server) throw std::runtime_error("fake model server: " + server.error().text());
  server_ = std::move(*server);
  port_ = server_->port();
}

// stopping_ is set under the lock before the notify, so every waiting pause or gate sees it and
// returns false before the server stops.
OpenAIServer::~OpenAIServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
}

std::string OpenAIServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

void OpenAIServer::enqueue(Reply r) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(r));
}

void OpenAIServer::set_responder(std::function<Reply(const ReceivedRequest&)> f) {
  std::lock_guard lock(mu_);
  responder_ = std::move(f);
}

// A gate stays open. Later gate steps with the same name pass at once.
void OpenAIServer::open_gate(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    gates_[name] = true;
  }
  cv_.notify_all();
}

std::vector<ReceivedRequest> OpenAIServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool OpenAIServer::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // handle notifies cv_ after each request is recorded, so this wakes as soon as the count is
  // reached.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// The request is logged before a reply is chosen, so wait_for_requests counts it even when its
// reply then blocks. The responder is copied under the lock but called outside it, so it may block
// or call back into the server.
void OpenAIServer::handle(const ReceivedRequest& req, Reply& out) {
  std::function<Reply(const ReceivedRequest&)> responder;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    if (!queue_.empty()) {
      out = std::move(queue_.front());
      queue_.pop_front();
    } else {
      responder = responder_;
    }
  }
  cv_.notify_all();
  if (responder) out = responder(req);
}

// piece = 0 sends writes whole and skips empty ones. For example, after pieces(4, 1ms) a 10-byte
// write sends bytes 0–4, 4–8 and 8–10, with a 1 ms wait between pieces and one more after the
// last.
bool OpenAIServer::play(const Reply& r, const std::function<bool(std::string_view)>& send) {
  size_t piece = 0;
  std::chrono::milliseconds gap{};
  for (const auto& s : r.steps_) {
    switch (s.kind) {
      case Reply::Kind::Write: {
        if (piece == 0) {
          if (!s.bytes.empty() && !send(s.bytes)) return false;
          break;
        }
        for (size_t at = 0; at < s.bytes.size(); at += piece) {
          if (at > 0 && !wait(gap)) return false;
          if (!send(std::string_view(s.bytes).substr(at, piece))) return false;
        }
        if (!wait(gap)) return false;
        break;
      }
      case Reply::Kind::Pause:
        if (!wait(s.wait)) return false;
        break;
      case Reply::Kind::Gate:
        if (!wait_gate(s.bytes)) return false;
        break;
      case Reply::Kind::Drop:
        return false;
      case Reply::Kind::Pieces:
        piece = s.size;
        gap = s.wait;
        break;
    }
  }
  return true;
}

// Returns true when the full time passes, and false as soon as stopping_ is set.
bool OpenAIServer::wait(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

bool OpenAIServer::wait_gate(const std::string& name) {
  std::unique_lock lock(mu_);
  // operator[] inserts a closed entry for a gate name it has not seen.
  cv_.wait(lock, [&] { return stopping_ || gates_[name]; });
  return !stopping_;
}

// Binding to port 0 lets the system pick the port, and getsockname reads it back. The backlog of 0
// keeps the queue short.
UnansweredPort::UnansweredPort() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 0) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("unanswered port: cannot listen");
  port_ = ntohs(addr.sin_port);
  // Never accepting, fill the queue until a connection attempt hangs.
  for (int i = 0; i < 16; ++i) {
    // Each non-blocking connect starts and stays in progress. Its fd is kept so the queued
    // connection holds its place.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    fillers_.push_back(fd);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    pollfd p{fd, POLLOUT, 0};
    // POLLOUT signals that a connect has completed. A 200 ms poll timeout means this one is stuck
    // because the backlog is full. Every filler fd stays open, which keeps the queue full.
    if (::poll(&p, 1, 200) == 0) return;  // this one hangs: the queue is full
  }
  throw std::runtime_error("unanswered port: the listen queue never filled");
}

UnansweredPort::~UnansweredPort() {
  // Closing the fillers first frees the backlog before the listener is closed.
  for (int fd : fillers_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

std::string UnansweredPort::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

}  // namespace tarvo::fakes
