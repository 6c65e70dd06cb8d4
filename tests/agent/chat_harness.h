// The chat endpoint on a real loopback server, a scripted turn to drive it,
// and raw clients that see every byte it sends.
#pragma once

#include <absl/synchronization/mutex.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "agent/chat.h"
#include "agent/idle_provider.h"
#include "net/event_stream.h"
#include "net/server.h"
#include "testing/raw_http.h"
#include "testing/result.h"

namespace tarvo::agent::testing {

using namespace std::chrono_literals;

// What the scripted turn does: "accepted", n deltas, "status", "done".
struct Script {
  int deltas = 3;
  std::chrono::milliseconds gap{0};  // before each delta
  int hold_after = -1;               // after this many deltas, wait for open()
  bool throw_after_accepted = false;
};

// A turn whose frames follow the numbering of the real one: accepted B+1,
// every delta B+2, status B+3, done B+4. When its context ends it closes
// with "interrupted".
class ScriptedTurn {
 public:
  explicit ScriptedTurn(Script s = {}) : state_(std::make_shared<State>()) {
    state_->script = s;
    std::tie(state_->gate, state_->open) = Context::WithCancel(Context::Background());
    std::tie(state_->interrupted, state_->interrupt_seen) = Context::WithCancel(Context::Background());
  }

  TurnFn fn() const {
    return [st = state_](const Context& ctx, const Emit& emit, const Chat&, ChatInput& in) {
      return st->run(ctx, emit, in);
    };
  }
  void open() const { state_->open(); }
  int calls() const { return state_->calls.load(); }
  std::string last_text() const {
    absl::MutexLock lock(&state_->mu);
    return state_->last_text;
  }
  // Done once a turn has seen its context end.
  const Context& interrupted() const { return state_->interrupted; }

  static std::string DeltaText(int i) { return "第" + std::to_string(i) + "段 <&>"; }

 private:
  struct State {
    Script script;
    Context gate;
    std::function<void()> open;
    Context interrupted;
    std::function<void()> interrupt_seen;
    std::atomic<int> calls{0};
    absl::Mutex mu;
    std::string last_text ABSL_GUARDED_BY(mu);

    // True when the gate opened, false when ctx ended.
    bool wait(const Context& ctx) {
      auto [w, cancel] = Context::WithCancel(ctx);
      auto reg = gate.OnDone(cancel);
      w.Wait();
      cancel();
      return !ctx.Done();
    }

    static TurnResult Failed() {
      TurnResult r{"failed", {}};
      r.meta.ErrorCode = "write_failed";
      return r;
    }

    TurnResult run(const Context& ctx, const Emit& emit, ChatInput& in) {
      ++calls;
      {
        absl::MutexLock lock(&mu);
        last_text = in.text;
      }
      const int64_t b = static_cast<int64_t>(in.seq_base);
      auto send = [&](int64_t seq, std::string_view event, const auto& payload) {
        auto f = net::Frame(seq, event, payload);
        return f && emit(*f).has_value();
      };
      if (!send(b + 1, "accepted", accepted{in.request_id, in.conversation_id, b + 1}))
        return Failed();
      if (script.throw_after_accepted) throw std::runtime_error("scripted failure");
      std::string state = "completed";
      for (int i = 0; i < script.deltas && state == "completed"; ++i) {
        if (i == script.hold_after && !wait(ctx)) state = "interrupted";
        if (state == "completed" && script.gap.count() > 0) {
          auto [t, cancel] = Context::WithTimeout(ctx, script.gap);
          t.Wait();
          cancel();
          if (ctx.Done()) state = "interrupted";
        }
        if (state == "completed" && !send(b + 2, "delta", delta{b + 2, DeltaText(i), 0}))
          return Failed();
      }
      if (script.hold_after == script.deltas && state == "completed" && !wait(ctx))
        state = "interrupted";
      if (ctx.Done()) {
        state = "interrupted";
        interrupt_seen();
      }
      send(b + 3, "status", statusFrame{b + 3, state});
      send(b + 4, "done", doneFrame{b + 4});
      TurnResult r{state, {}};
      r.meta.Provider = "scripted";
      r.meta.InputTokens = 3;
      return r;
    }
  };
  std::shared_ptr<State> state_;
};

// The endpoint mounted as the desktop mounts it: Admit first, a copy of the
// handler per request. POST /chat and POST /cancel/ID.
class ChatServer {
 public:
  explicit ChatServer(Chat handler, size_t workers = 16) : chat_(std::move(handler)) {
    net::ServerOptions o;
    o.name = "chat_test";
    o.max_workers = workers;
    o.admit = [this](const net::RequestHead& head) { return this->chat().Admit(head); };
    o.serve = [this](net::IncomingRequest& req, net::Exchange& x) {
      const Chat c = chat();
      const std::string_view path = req.path();
      if (path.starts_with("/cancel/")) return c.CancelHTTP(req, x, path.substr(8));
      c.ServeHTTP(req, x);
    };
    auto s = net::Server::Start(std::move(o));
    EXPECT_OK(s);
    server_ = std::move(*s);
  }
  ~ChatServer() { stop(); }

  // Stops the server, then the detached runs, as the desktop does.
  void stop() {
    if (server_) server_->stop();
    chat().Detached->Stop();
  }

  Chat chat() const {
    absl::MutexLock lock(&mu_);
    return chat_;
  }
  void set(const std::function<void(Chat&)>& change) {
    absl::MutexLock lock(&mu_);
    change(chat_);
  }
  int port() const { return server_->port(); }
  const std::string& host() const { return server_->host(); }

  std::string request(std::string_view method, std::string_view target, std::string_view body,
                      std::string_view extra = {}) const {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + host() + "\r\n" +
           std::string(extra) + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body);
  }
  std::string post(std::string_view body) const { return request("POST", "/chat", body); }

 private:
  mutable absl::Mutex mu_;
  Chat chat_ ABSL_GUARDED_BY(mu_);
  std::unique_ptr<net::Server> server_;
};

// One client of the event stream, reading as the test says.
class StreamClient {
 public:
  StreamClient(int port, std::string_view request) : conn_(port) { sent_ = conn_.send(request); }

  bool sent() const { return sent_; }
  // Reads until the raw bytes hold `until`, the server closes, or timeout.
  void read(std::string_view until = {}, std::chrono::milliseconds timeout = 10s) { conn_.read(timeout, until); }
  // Reads until the server ends the answer.
  void read_all(std::chrono::milliseconds timeout = 10s) { conn_.read(timeout); }
  void close() { conn_.close(); }
  bool closed_by_peer() const { return conn_.closed_by_peer(); }
  tarvo::testing::RawResponse response() const { return conn_.response(); }
  // The body without its chunked coding.
  std::string body() const { return response().decoded(); }
  // The body without keep-alive comments.
  std::string frames() const {
    std::string b = body();
    for (size_t at; (at = b.find(net::kPing)) != std::string::npos;) b.erase(at, net::kPing.size());
    return b;
  }

 private:
  tarvo::testing::RawConnection conn_;
  bool sent_ = false;
};

inline const std::string kUUIDPattern = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// The answer's status, content type and body, byte for byte, apart from the
// diagnostic id, which must be a fresh version-4 UUID.
inline void ExpectErrorAnswer(const tarvo::testing::RawResponse& r, int status, std::string_view code,
                              std::string_view message, std::string_view label = {}) {
  EXPECT_EQ(r.status, status) << label << "\n" << r.head << "\n" << r.body;
  EXPECT_NE(r.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << label << "\n" << r.head;
  std::string id;
  EXPECT_TRUE(RE2::PartialMatch(r.body, "\"diagnostic_id\":\"(" + kUUIDPattern + ")\"", &id)) << label << r.body;
  EXPECT_EQ(r.body, "{\"error\":{\"code\":\"" + std::string(code) + "\",\"diagnostic_id\":\"" + id +
                        "\",\"message\":\"" + std::string(message) + "\"}}\n")
      << label;
}

}  // namespace tarvo::agent::testing
