#include "net/server.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <pthread.h>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/text.h"

namespace tarvo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string_view RequestHead::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

size_t RequestHead::count(std::string_view name) const {
  size_t n = 0;
  for (const Header& h : headers) n += ascii_iequal(h.name, name) ? 1 : 0;
  return n;
}

bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool BearerMatches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  return authorization.starts_with(kScheme) && SameSecret(authorization.substr(kScheme.size()), token);
}

Answer Answer::Text(int status, std::string body, std::string content_type) {
  return Answer{.status = status, .headers = {{"Content-Type", std::move(content_type)}}, .body = std::move(body)};
}

const Error ErrStreamEnded("net: stream ended");

namespace {

// A client that leaves this much of a stream unread is not reading.
constexpr size_t kMaxQueuedStreamBytes = 8u << 20;
// After a refusal, how long the connection waits for the client to stop
// sending before it closes, so the answer is not lost to a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);
// Largest possible body; each request's own limit comes from admit().
constexpr uint64_t kMaxAnyBody = uint64_t{1} << 40;

std::string StatusLine(int status) {
  std::string_view reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  if (reason.empty() || reason == "<unknown-status>") reason = "Unknown";
  return fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
}

std::string Head(int status, const std::vector<Header>& headers, std::string_view extra) {
  std::string out = StatusLine(status);
  for (const Header& h : headers) out.append(h.name).append(": ").append(h.value).append("\r\n");
  out.append(extra).append("\r\n");
  return out;
}

// Threads that run serve(): started when work arrives and none is free, up
// to a maximum; idle ones end after a while, so a burst leaves nothing
// behind.
class Workers {
 public:
  explicit Workers(size_t max) : max_(max == 0 ? 1 : max) {}
  ~Workers() { stop(); }

  void run(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    // An idle worker counts only once: jobs queued before it woke wait for
    // it otherwise, behind whatever it takes first.
    if (jobs_.size() <= idle_) {
      cv_.notify_one();
    } else if (threads_.size() - finished_.size() < max_) {
      reap();
      threads_.emplace_back();
      auto it = std::prev(threads_.end());
      *it = std::thread([this, it] {
        pthread_setname_np(pthread_self(), "net-worker");
        loop(it);
      });
    }
  }

  // Drops queued work and waits for running work to finish.
  void stop() {
    std::list<std::thread> all;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      jobs_.clear();
      all.swap(threads_);
      finished_.clear();
    }
    cv_.notify_all();
    for (auto& t : all)
      if (t.joinable()) t.join();
  }

 private:
  using Slot = std::list<std::thread>::iterator;

  void loop(Slot self) {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      const bool woke = cv_.wait_for(lock, std::chrono::seconds(10), [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (stopping_) return;
      if (!woke) {
        // Its thread object is joined by the next run() or by stop().
        finished_.push_back(self);
        return;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  // Joins threads that have left their loop; mu_ held.
  void reap() {
    for (Slot s : finished_) {
      if (s->joinable()) s->join();
      threads_.erase(s);
    }
    finished_.clear();
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::vector<Slot> finished_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

class Connection;

struct Server::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(ServerOptions o) : options(std::move(o)), workers(options.max_workers) {
    std::tie(ctx, cancel) = Context::WithCancel(options.base);
  }

  ServerOptions options;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread io_thread;
  Workers workers;
  Context ctx;
  std::function<void()> cancel;
  int port = 0;
  std::string host;
  std::string origin;
  std::once_flag stopped;
  // Touched on the I/O thread only.
  std::set<std::shared_ptr<Connection>> connections;
  bool closing = false;

  void accept();
  void close_all();
};

namespace {

// What a Stream and an Exchange need of their connection: they live on
// worker threads and reach the socket through the I/O thread.
struct Outbox {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t queued = 0;   // chunks handed to the I/O thread
  uint64_t written = 0;  // chunks the socket took
  size_t queued_bytes = 0;
  bool finishing = false;  // the last chunk is queued
  bool dead = false;       // the connection is closed
};

}  // namespace

// One client connection. Socket work happens on the I/O thread only; the
// exchange and stream objects post to it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::Impl> server, tcp::socket socket)
      : server_(std::move(server)), stream_(std::move(socket)) {}

  void start() { read_head(); }

  // On the I/O thread.
  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    end_stream();
    server_->connections.erase(shared_from_this());
  }

  // Called from worker threads.
  void respond(Answer a) {
    std::string out = Head(a.status, a.headers, fmt::format("Content-Length: {}\r\n", a.body.size()));
    out.append(a.body);
    const bool close_after = !keep_alive_ || HasConnectionClose(a.headers);
    post_io([self = shared_from_this(), out = std::move(out), close_after]() mutable {
      self->write_answer(std::move(out), close_after ? After::Linger : After::Next);
    });
  }

  void start_stream(int status, const std::vector<Header>& headers) {
    std::string head = Head(status, headers, "Transfer-Encoding: chunked\r\nConnection: close\r\n");
    {
      std::lock_guard lock(out_.mu);
      ++out_.queued;
      out_.queued_bytes += head.size();
    }
    post_io([self = shared_from_this(), head = std::move(head)]() mutable {
      self->watch_client();
      self->queue_chunk(std::move(head));
    });
  }

  // Queues a chunk of a streamed answer (the last one: ends it). The
  // chunk's number for wait_written(), or 0 once the stream has ended.
  uint64_t post_chunk(std::string_view bytes, bool last) {
    std::string chunk;
    if (!bytes.empty()) chunk = fmt::format("{:x}\r\n", bytes.size()).append(bytes).append("\r\n");
    if (last) chunk.append("0\r\n\r\n");
    uint64_t n;
    {
      std::lock_guard lock(out_.mu);
      if (out_.finishing || out_.dead || chunk.empty()) return 0;
      if (out_.queued_bytes + chunk.size() > kMaxQueuedStreamBytes) {
        out_.finishing = true;
        post_io([self = shared_from_this()] { self->close(); });
        return 0;
      }
      out_.finishing = last;
      n = ++out_.queued;
      out_.queued_bytes += chunk.size();
    }
    post_io([self = shared_from_this(), chunk = std::move(chunk), last]() mutable {
      if (last) self->finish_after_queue_ = true;
      self->queue_chunk(std::move(chunk));
    });
    return n;
  }

  // True once chunk n is written; false when the connection closed first.
  bool wait_written(uint64_t n) {
    std::unique_lock lock(out_.mu);
    out_.cv.wait(lock, [&] { return out_.written >= n || out_.dead; });
    return out_.written >= n;
  }

  void abort() {
    {
      std::lock_guard lock(out_.mu);
      out_.finishing = true;
    }
    post_io([self = shared_from_this()] { self->close(); });
  }

  bool stream_ended() {
    std::lock_guard lock(out_.mu);
    return out_.finishing || out_.dead;
  }

  // One request's context: done when the connection closes or the server
  // stops.
  struct Call {
    Context ctx;
    std::function<void()> cancel;
  };

 private:
  enum class After { Next, Linger };

  // Runs fn on the I/O thread, unless the connection is already closed (the
  // I/O thread may be gone then).
  template <class Fn>
  void post_io(Fn fn) {
    {
      std::lock_guard lock(out_.mu);
      if (out_.dead) return;
    }
    asio::post(server_->io, std::move(fn));
  }

  static bool HasConnectionClose(const std::vector<Header>& hs) {
    auto v = FindHeader(hs, "Connection");
    return v && ascii_iequal(*v, "close");
  }

  void read_head() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(server_->options.max_header_bytes));
    parser_->body_limit(kMaxAnyBody);
    if (buffer_.size() == 0 && requests_ > 0) {
      // A kept-alive connection: wait for the next request's first byte.
      stream_.expires_after(server_->options.idle_timeout);
      stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, size_t n) {
        if (ec) return self->close();
        self->buffer_.commit(n);
        self->read_head_rest();
      });
      return;
    }
    read_head_rest();
  }

  void read_head_rest() {
    stream_.expires_after(server_->options.header_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      self->on_head(ec);
    });
  }

  void on_head(error_code ec) {
    if (ec == bhttp::error::header_limit) return refuse(Answer::Empty(431));
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
        ec == asio::error::eof || ec == asio::error::connection_reset)
      return close();
    if (ec) return refuse(Answer::Empty(400));
    ++requests_;

    const auto& msg = parser_->get();
    RequestHead head;
    head.method = std::string(msg.method_string());
    head.target = std::string(msg.target());
    head.headers.reserve(std::distance(msg.begin(), msg.end()));
    for (const auto& f : msg) head.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    keep_alive_ = msg.keep_alive();
    error_code ep_ec;
    head.remote_port = stream_.socket().remote_endpoint(ep_ec).port();

    const Server::Impl& s = *server_;
    if (head.count("Host") != 1 || *head.header("Host") != s.host) return refuse(Answer::Empty(404));
    if (s.options.same_origin_only) {
      auto origin = head.header("Origin");
      if (origin && (head.count("Origin") != 1 || *origin != s.origin))
        return refuse(Answer::Text(403, "forbidden origin"));
    }
    Admission admission = s.options.admit(head);
    if (admission.refuse) return refuse(std::move(*admission.refuse));
    too_large_ = admission.too_large ? std::move(*admission.too_large) : Answer::Text(413, "request too large");
    unreadable_ = admission.unreadable ? std::move(*admission.unreadable) : Answer::Empty(400);
    if (parser_->content_length() && *parser_->content_length() > admission.max_body) return refuse(too_large_);
    parser_->body_limit(admission.max_body);

    auto expect = head.header("Expect");
    if (expect && ascii_iequal(*expect, "100-continue") && !parser_->is_done()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_never();
      asio::async_write(stream_, asio::buffer(kContinue),
                        [self = shared_from_this(), head = std::move(head)](error_code ec, size_t) mutable {
                          if (ec) return self->close();
                          self->read_body(std::move(head));
                        });
      return;
    }
    read_body(std::move(head));
  }

  void read_body(RequestHead head) {
    // Only the headers have a time limit; a body may take as long as the
    // client needs, like an answer.
    stream_.expires_never();
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this(), head = std::move(head)](error_code ec, size_t) mutable {
                        if (ec == bhttp::error::body_limit) return self->refuse(std::move(self->too_large_));
                        if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                            ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
                          return self->close();
                        if (ec) return self->refuse(std::move(self->unreadable_));
                        self->dispatch(std::move(head));
                      });
  }

  void dispatch(RequestHead head);

  // An answer from the server itself; the connection closes after it.
  void refuse(Answer a) {
    keep_alive_ = false;
    std::string out = Head(a.status, a.headers, fmt::format("Content-Length: {}\r\nConnection: close\r\n", a.body.size()));
    out.append(a.body);
    write_answer(std::move(out), After::Linger);
  }

  void write_answer(std::string bytes, After after) {
    if (closed_) return;
    auto data = std::make_shared<std::string>(std::move(bytes));
    stream_.expires_never();
    asio::async_write(stream_, asio::buffer(*data), [self = shared_from_this(), data, after](error_code ec, size_t) {
      if (ec) return self->close();
      if (after == After::Next) return self->read_head();
      self->linger();
    });
  }

  // Half-closes and reads what the client still sends for a moment, so it
  // gets the answer before the connection goes.
  void linger() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    stream_.expires_after(kLingerTime);
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(16384), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->close();
      self->buffer_.clear();
      self->linger_more();
    });
  }

  void linger_more() {
    stream_.async_read_some(buffer_.prepare(16384), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->close();
      self->buffer_.clear();
      self->linger_more();
    });
  }

  // While a stream is open: notice at once when the client goes away.
  void watch_client() {
    stream_.expires_never();
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->close();
      self->buffer_.clear();
      self->watch_client();
    });
  }

  void queue_chunk(std::string chunk) {
    if (closed_) return;
    pending_.push_back(std::move(chunk));
    if (!sending_) send_next();
  }

  void send_next() {
    if (pending_.empty()) {
      sending_ = false;
      if (finish_after_queue_) close();
      return;
    }
    sending_ = true;
    auto data = std::make_shared<std::string>(std::move(pending_.front()));
    pending_.pop_front();
    asio::async_write(stream_.socket(), asio::buffer(*data), [self = shared_from_this(), data](error_code ec, size_t) {
      if (ec) return self->close();
      {
        std::lock_guard lock(self->out_.mu);
        ++self->out_.written;
        self->out_.queued_bytes -= data->size();
      }
      self->out_.cv.notify_all();
      self->send_next();
    });
  }

  void end_stream() {
    {
      std::lock_guard lock(out_.mu);
      out_.dead = true;
    }
    out_.cv.notify_all();
    if (call_) call_->cancel();
  }

  std::shared_ptr<Server::Impl> server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  size_t requests_ = 0;
  bool keep_alive_ = true;
  bool closed_ = false;
  bool sending_ = false;
  bool finish_after_queue_ = false;
  std::deque<std::string> pending_;
  std::shared_ptr<Call> call_;  // the latest request's
  Answer too_large_;            // the latest request's answer to a body over its limit
  Answer unreadable_;           // and to a body that cannot be read
  Outbox out_;
};

namespace {

class StreamImpl : public Stream {
 public:
  StreamImpl(std::shared_ptr<Connection> c, std::shared_ptr<Connection::Call> call)
      : conn_(std::move(c)), call_(std::move(call)) {}
  ~StreamImpl() override { finish(); }

  Status write(std::string_view bytes) override {
    if (bytes.empty()) return ended() ? Fail(ErrStreamEnded) : Status{};
    const uint64_t n = conn_->post_chunk(bytes, false);
    if (n == 0 || !conn_->wait_written(n)) return Fail(ErrStreamEnded);
    return {};
  }

  bool post(std::string bytes) override { return bytes.empty() ? !ended() : conn_->post_chunk(bytes, false) != 0; }

  void finish() override { conn_->post_chunk({}, true); }

  void abort() override { conn_->abort(); }

  bool ended() const override { return conn_->stream_ended(); }

  const Context& context() const override { return call_->ctx; }

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Connection::Call> call_;
};

class ExchangeImpl : public Exchange {
 public:
  ExchangeImpl(std::shared_ptr<Connection> c, std::shared_ptr<Connection::Call> call)
      : conn_(std::move(c)), call_(std::move(call)) {}

  const Context& context() const override { return call_->ctx; }

  void respond(Answer answer) override {
    if (answered_) return;
    answered_ = true;
    conn_->respond(std::move(answer));
  }

  std::shared_ptr<Stream> stream(int status, std::vector<Header> headers) override {
    if (answered_) return nullptr;
    answered_ = true;
    conn_->start_stream(status, headers);
    return std::make_shared<StreamImpl>(conn_, call_);
  }

  bool answered() const override { return answered_; }

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Connection::Call> call_;
  bool answered_ = false;
};

}  // namespace

void Connection::dispatch(RequestHead head) {
  auto req = std::make_shared<IncomingRequest>();
  static_cast<RequestHead&>(*req) = std::move(head);
  req->body = std::move(parser_->get().body());
  parser_.reset();
  call_ = std::make_shared<Call>();
  std::tie(call_->ctx, call_->cancel) = Context::WithCancel(server_->ctx);
  server_->workers.run([self = shared_from_this(), req, call = call_] {
    ExchangeImpl x(self, call);
    const Server::Impl& s = *self->server_;
    try {
      s.options.serve(*req, x);
      if (!x.answered()) x.respond(Answer::Text(500, "no answer"));
    } catch (const std::exception& e) {
      log::Error("server_handler_failed", {{"server", s.options.name}, {"path", std::string(req->path())}, {"error", e.what()}});
      if (!x.answered()) return x.respond(Answer::Text(500, "internal error"));
      self->post_io([self] { self->close(); });
    } catch (...) {
      log::Error("server_handler_failed", {{"server", s.options.name}, {"path", std::string(req->path())}});
      if (!x.answered()) return x.respond(Answer::Text(500, "internal error"));
      self->post_io([self] { self->close(); });
    }
  });
}

void Server::Impl::accept() {
  acceptor.async_accept([self = shared_from_this()](error_code ec, tcp::socket socket) {
    if (self->closing) return;
    if (!ec) {
      if (self->connections.size() >= self->options.max_connections) {
        socket.close(ec);
      } else {
        socket.set_option(tcp::no_delay(true), ec);
        auto c = std::make_shared<Connection>(self, std::move(socket));
        self->connections.insert(c);
        c->start();
      }
    }
    self->accept();
  });
}

void Server::Impl::close_all() {
  closing = true;
  error_code ec;
  acceptor.close(ec);
  auto all = connections;
  for (const auto& c : all) c->close();
}

Result<std::unique_ptr<Server>> Server::Start(ServerOptions options) {
  if (!options.admit || !options.serve) return Fail(options.name + ": admit and serve are both needed");
  auto impl = std::make_shared<Impl>(std::move(options));
  error_code ec;
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(fmt::format("{}: cannot listen on 127.0.0.1: {}", impl->options.name, ec.message()));
  impl->port = impl->acceptor.local_endpoint().port();
  impl->host = fmt::format("127.0.0.1:{}", impl->port);
  impl->origin = "http://" + impl->host;
  impl->accept();
  impl->io_thread = std::thread([s = impl.get()] {
    pthread_setname_np(pthread_self(), "net-io");
    s->io.run();
  });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

int Server::port() const { return impl_->port; }
const std::string& Server::host() const { return impl_->host; }
const std::string& Server::origin() const { return impl_->origin; }

void Server::stop() {
  std::call_once(impl_->stopped, [this] {
    Impl& s = *impl_;
    s.cancel();
    asio::post(s.io, [&s] { s.close_all(); });
    // Handlers see their context end and their writes fail; once they have
    // returned nothing posts to the I/O thread any more, and it runs out of
    // work when every closed socket's operations have completed.
    s.workers.stop();
    if (s.io_thread.joinable()) s.io_thread.join();
  });
}

}  // namespace tarvo::net
