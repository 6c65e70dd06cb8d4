// The one loopback HTTP/1.1 server every server of ours stands on: the shell
// server, the agent server and the test fakes. It listens on 127.0.0.1 only,
// on a port the system picks, and does the checks they all share before any
// of their code runs:
//
//   1. request headers arrive within 5 s of their first byte, in at most
//      max_header_bytes (431 otherwise); they are never decoded: every check
//      compares the bytes that arrived;
//   2. Host must be exactly "127.0.0.1:PORT", once (else 404, empty body);
//   3. with same_origin_only, a present Origin must be exactly
//      "http://127.0.0.1:PORT" (else 403);
//   4. admit() sees the head and either answers at once (nothing of the
//      body is read) or names the largest body it takes; a longer declared
//      body is answered 413 at once, a longer chunked one 413 when it gets
//      there;
//   5. serve() runs on a worker thread with the whole body. It answers once,
//      whole or as a stream. An exception is a 500 (or, once a stream has
//      started, a closed connection); the server keeps running.
//
// I/O runs on one thread that never blocks, so slow clients and idle or
// streaming connections cost a socket and a few kilobytes, not a thread.
// Range requests are not supported: answers always go out whole.
//
//   auto s = net::Server::Start({.admit = …, .serve = …});
//   (*s)->port();  …  (*s)->stop();   // also done by the destructor
//
// Server is safe for concurrent use; stop() is idempotent and joins every
// thread the server started, after cancelling every exchange's context.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/header.h"

namespace tarvo::net {

// Compares a secret without leaking where it differs.
bool SameSecret(std::string_view a, std::string_view b);
// True when `authorization` is exactly "Bearer " and the token.
bool BearerMatches(std::string_view authorization, std::string_view token);

// A request's head, exactly as it arrived.
struct RequestHead {
  std::string method;
  std::string target;  // path and query
  std::vector<Header> headers;
  int remote_port = 0;  // the client's side of the connection

  std::string_view path() const;  // target without its query
  std::optional<std::string_view> header(std::string_view name) const { return FindHeader(headers, name); }
  size_t count(std::string_view name) const;
};

struct IncomingRequest : RequestHead {
  std::string body;
};

// A whole answer. Content-Length is added; Content-Type is one of headers.
struct Answer {
  int status = 200;
  std::vector<Header> headers;
  std::string body;

  static Answer Text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static Answer Empty(int status) { return Answer{.status = status, .headers = {}, .body = {}}; }
};

// The server's verdict on a request's head.
struct Admission {
  // Set: the answer, sent at once; the connection closes after it.
  std::optional<Answer> refuse;
  // Otherwise: the largest body taken,
  size_t max_body = 0;
  // and the answer to a longer one (a plain 413 when unset)
  std::optional<Answer> too_large;
  // and to one that cannot be read, such as a broken chunk (an empty 400
  // when unset).
  std::optional<Answer> unreadable;

  static Admission Refuse(Answer a) {
    return {.refuse = std::move(a), .max_body = 0, .too_large = std::nullopt, .unreadable = std::nullopt};
  }
  static Admission Accept(size_t max_body, std::optional<Answer> too_large = std::nullopt,
                          std::optional<Answer> unreadable = std::nullopt) {
    return {.refuse = std::nullopt,
            .max_body = max_body,
            .too_large = std::move(too_large),
            .unreadable = std::move(unreadable)};
  }
};

// What a write to a stream that has ended returns.
extern const Error ErrStreamEnded;  // "net: stream ended"

// A streamed answer (chunked transfer coding: each write is one chunk, sent
// as soon as the socket takes it). Safe for concurrent use. The answer ends
// when finish() is called or the last reference goes.
class Stream {
 public:
  virtual ~Stream() = default;
  // Writes the bytes and returns once the socket has taken them, or with an
  // error once the stream has ended (client gone, server stopped).
  virtual Status write(std::string_view bytes) = 0;
  // Queues the bytes without waiting; false once the stream has ended. A
  // client that lets more than a few megabytes pile up is dropped.
  virtual bool post(std::string bytes) = 0;
  // Ends the answer after what is queued.
  virtual void finish() = 0;
  // Drops the connection without ending the answer properly: the client
  // sees a cut body.
  virtual void abort() = 0;
  // True once the client went away, the server stopped or finish() ran.
  virtual bool ended() const = 0;
  // Done when the stream has ended.
  virtual const Context& context() const = 0;
};

// One request's answer, given to serve().
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Done when the client goes away or the server stops; carries the values
  // of the server's base context.
  virtual const Context& context() const = 0;
  virtual void respond(Answer answer) = 0;
  // Sends the status and headers now and returns the stream for the body.
  virtual std::shared_ptr<Stream> stream(int status, std::vector<Header> headers) = 0;
  virtual bool answered() const = 0;
};

struct ServerOptions {
  // Name for log lines ("shell_server", "agent_server").
  std::string name = "server";
  // Runs on the I/O thread: decide quickly, never block.
  std::function<Admission(const RequestHead&)> admit;
  // Runs on a worker thread.
  std::function<void(IncomingRequest&, Exchange&)> serve;
  // See 3. above.
  bool same_origin_only = false;
  // Threads that run serve(), started when needed; a request beyond them
  // waits for one. Handlers that block for long (a chat stream) need many.
  size_t max_workers = 8;
  size_t max_header_bytes = 16 << 10;
  std::chrono::milliseconds header_timeout{5000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{60000};
  // Connections beyond this many are closed as they arrive.
  size_t max_connections = 900;
  // Parent of every exchange's context: ending it ends them all.
  Context base = Context::Background();
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> Start(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  const std::string& host() const;    // "127.0.0.1:PORT"
  const std::string& origin() const;  // "http://127.0.0.1:PORT"

  // Stops accepting, cancels every exchange's context, ends every stream,
  // closes every connection and waits for serve() calls to return.
  void stop();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvo::net
