// A chat-completion model service on loopback that plays scripted answers.
//
//   fakes::OpenAIServer server;
//   server.enqueue(fakes::Reply::Stream().text("你").text("好").usage(R"({"prompt_tokens":9})").done());
//   config.BaseURL = server.base_url();
//   ... call ...
//   server.requests()[0].body  // what the client sent
//
// Each request takes the next queued reply (or asks the responder when the
// queue is empty). A reply is a status, headers and steps played in order:
// writes, pauses, gates that wait for the test, a dropped connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarvo::net {
class Server;
}

namespace tarvo::fakes {

class Reply {
 public:
  // 200 with "text/event-stream".
  static Reply Stream();
  // A plain JSON answer.
  static Reply Json(std::string body, int status = 200);
  // Any status with a body.
  static Reply Status(int status, std::string body, std::string content_type = "application/json");

  Reply& header(std::string name, std::string value);

  // Bytes exactly as given.
  Reply& write(std::string bytes);
  // The text and a line feed.
  Reply& line(std::string text);
  // "data: <payload>" and a blank line.
  Reply& data(std::string_view payload);
  // Data events with one increment each.
  Reply& text(std::string_view fragment);
  Reply& reasoning(std::string_view fragment);
  // A tool-call increment; the index is left out when absent, the id and
  // name when empty.
  Reply& toolCall(std::optional<int> index, std::string_view id, std::string_view name, std::string_view arguments);
  // A last chunk with no choices and this "usage" object.
  Reply& usage(std::string_view usage_json);
  // "data: [DONE]" and a blank line.
  Reply& done();

  // Waits before the next step; a long one is a stall. Ends early when the
  // server stops.
  Reply& pause(std::chrono::milliseconds d);
  // Waits until the test opens the named gate (or the server stops).
  Reply& gate(std::string name);
  // Closes the connection without finishing the body.
  Reply& drop();
  // Sends every later write in pieces of at most n bytes, `gap` apart, so
  // the client sees boundaries inside lines and characters.
  Reply& pieces(size_t n, std::chrono::milliseconds gap = std::chrono::milliseconds(1));

 private:
  friend class OpenAIServer;
  enum class Kind { Write, Pause, Gate, Drop, Pieces };
  struct Step {
    Kind kind;
    std::string bytes;  // Write: the bytes; Gate: the name
    std::chrono::milliseconds wait{};
    size_t size = 0;
  };
  Reply(int status, std::string content_type) : status_(status), content_type_(std::move(content_type)) {}

  int status_;
  std::string content_type_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<Step> steps_;
};

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of the named header (case ignored), or "".
  std::string header(std::string_view name) const;
};

class OpenAIServer {
 public:
  struct Options {
    size_t threads = 32;  // answers played at once
  };

  OpenAIServer();
  explicit OpenAIServer(Options options);
  // Ends pauses and gates, closes connections, joins every thread.
  ~OpenAIServer();
  OpenAIServer(const OpenAIServer&) = delete;
  OpenAIServer& operator=(const OpenAIServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/v1"
  std::string base_url() const;

  void enqueue(Reply r);
  // Answers requests when the queue is empty; without one they get 500.
  void set_responder(std::function<Reply(const ReceivedRequest&)> f);
  void open_gate(const std::string& name);

  std::vector<ReceivedRequest> requests() const;
  // True once n requests have arrived, false after the timeout.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void handle(const ReceivedRequest& req, Reply& out);
  bool play(const Reply& r, const std::function<bool(std::string_view)>& send);
  bool wait(std::chrono::milliseconds d);
  bool wait_gate(const std::string& name);

  std::unique_ptr<net::Server> server_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<Reply> queue_;
  std::function<Reply(const ReceivedRequest&)> responder_;
  std::map<std::string, bool> gates_;
  std::vector<ReceivedRequest> requests_;
};

// A loopback port whose listen queue is full: connecting to it never
// completes, which holds a client in its connect phase.
class UnansweredPort {
 public:
  UnansweredPort();
  ~UnansweredPort();
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;
  int port() const { return port_; }
  std::string base_url() const;

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace tarvo::fakes
