/*
 * Checks the HTTP server from the outside, using hand-built request bytes over raw sockets. The
 * fixture starts a Server with an admit callback that checks the bearer token and sets a 64-byte
 * body limit. Its serve callback routes by path: echo, throw, stay silent, open a stream, or wait
 * on the exchange's context. Callbacks run on server threads and bump the atomic counters
 * admitted_ and served_, which tests read to see how far a request got. The /stream route hands
 * its open Stream to the test through stream_ under mu_. Tests that need other routes reset
 * server_ and call start() with their own serve.
 */
#include "net/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <map>
#include <thread>

#include "net/event_stream.h"
#include "testing/raw_http.h"

namespace tarvo::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tarvo::testing::RawConnection;
using tarvo::testing::RawRequest;

// admit compares this token against the Authorization header, and Request() always sends it. Cases
// that alter it expect 401, or 400 when the bytes are not a valid header.
constexpr std::string_view kToken = "s3cret-token";

// A server with the checks of our real ones: the bearer token on every
// request, an Origin rule, a 64-byte body limit, and routes that echo,
// throw, stream and wait.
class ServerTest : public ::testing::Test {
 protected:
  // Empty options mean every TEST_F starts with the fixture's own routes.
  void SetUp() override { start({}); }

  // The test's own serve() when given; the routes below otherwise.
  void start(ServerOptions o) {
    // start() overwrites these three fields whatever the caller put in o, so a test can only
    // choose serve and other fields.
    o.same_origin_only = true;
    // Keeps the slow-header test in HeadersAreLimitedInSizeAndTime well under its 2s bound.
    o.header_timeout = 300ms;
    // admitted_ is bumped before any check, so it counts every request head that reached admit,
    // refused or not.
    o.admit = [this](const RequestHead& head) {
      ++admitted_;
      // The count check refuses a second Authorization header even when the first one matches.
      if (!BearerMatches(head.header("Authorization").value_or(""), kToken) || head.count("Authorization") != 1)
        return Admission::Refuse(Answer::Text(401, "Unauthorized"));
      // Same 64-byte limit, but this answer replaces the default 413 when the body is too big, for
      // both declared and chunked bodies.
      if (head.path() == "/own413") return Admission::Accept(64, Answer::Text(413, "too big for us"));
      return Admission::Accept(64);
    };
    // Runs only when the caller gave no serve of its own.
    if (!o.serve) o.serve = [this](IncomingRequest& req, Exchange& x) {
      ++served_;
      const std::string_view path = req.path();
      // The tests expect the server to turn the exception into a 500 and keep serving.
      if (path == "/throw") throw std::runtime_error("handler bug");
      // Returns without answering; HandlerFailuresAre500AndTheServerGoesOn expects a 500 for this
      // as well.
      if (path == "/silent") return;
      if (path == "/stream") {
        // The three ticks go out as chunks; a failed write means the client is gone, so the route
        // stops early.
        auto s = x.stream(200, {{"Content-Type", "text/event-stream"}});
        for (int i = 0; i < 3; ++i)
          if (!s->write("tick " + std::to_string(i) + "\n")) return;
        // Publishing under mu_ lets open_stream() on the test thread see the pointer only after
        // all three ticks were written.
        std::lock_guard lock(mu_);
        stream_ = s;  // stays open until the client or the server ends it
        return;
      }
      if (path == "/wait") {
        // Blocks until the exchange's context ends, for example on stop(); waited_out_ then shows
        // the handler returned.
        x.context().Wait();
        waited_out_ = true;
        return;
      }
      // Echoes "METHOD TARGET BODY": POST /echo?x=1 with body hello gives "POST /echo?x=1 hello",
      // 20 bytes.
      x.respond(Answer::Text(200, req.method + " " + req.target + " " + req.body));
    };
    auto s = Server::Start(std::move(o));
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
  }

  std::string Host() const { return server_->host(); }
  // Builds a full request with Host, the token and any extra header lines. Content-Length is added
  // only for a non-empty body. Connection: close asks the server to end the connection after one
  // answer.
  std::string Request(std::string_view method, std::string_view target, std::string_view body = {},
                      std::string_view extra = {}) const {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + Host() +
           "\r\nAuthorization: Bearer " + std::string(kToken) + "\r\n" + std::string(extra) +
           (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
           "Connection: close\r\n\r\n" + std::string(body);
  }

  std::unique_ptr<Server> server_;
  std::atomic<int> admitted_{0};
  std::atomic<int> served_{0};
  std::atomic<bool> waited_out_{false};
  // The open stream of /stream, once its ticks are out.
  std::shared_ptr<Stream> open_stream() {
    // Polls 400 times at 5ms, about 2 seconds, and returns nullptr if the route never stored a
    // stream.
    for (int i = 0; i < 400; ++i) {
      {
        // The inner scope drops mu_ before sleeping, so the route can take the lock in between.
        std::lock_guard lock(mu_);
        if (stream_) return stream_;
      }
      std::this_thread::sleep_for(5ms);
    }
    return nullptr;
  }

  std::mutex mu_;
  std::shared_ptr<Stream> stream_;
};

// The head must match byte for byte; the Content-Length of 20 is the size of the echoed "POST
// /echo?x=1 hello".
TEST_F(ServerTest, AnswersWithExactBytes) {
  auto r = RawRequest(server_->port(), Request("POST", "/echo?x=1", "hello"));
  EXPECT_EQ(r.head, "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 20");
  EXPECT_EQ(r.body, "POST /echo?x=1 hello");
}

// Every value is compared as the bytes that arrived: nothing is decoded,
// cut at a NUL or trimmed into a match.
TEST_F(ServerTest, HostTokenAndOriginAreComparedAsSent) {
  // Each case sends its own header block after a fixed request line. Host mismatches expect 404
  // with an empty body, raw NULs expect 400, token mismatches 401, and foreign origins 403.
  const std::string port = std::to_string(server_->port());
  const std::string auth = "Authorization: Bearer " + std::string(kToken) + "\r\n";
  struct Case {
    std::string name;
    std::string head;  // the request's headers after the request line
    int status;
  };
  const Case cases[] = {
      {"percent-encoded colon", "Host: 127.0.0.1%3A" + port + "\r\n" + auth, 404},
      {"NUL after the host", "Host: 127.0.0.1:" + port + std::string("\0evil.com", 9) + "\r\n" + auth, 400},
      {"host with a suffix", "Host: 127.0.0.1:" + port + ".evil.com\r\n" + auth, 404},
      {"localhost", "Host: localhost:" + port + "\r\n" + auth, 404},
      {"empty host", "Host: \r\n" + auth, 404},
      {"no host", auth, 404},
      {"two hosts", "Host: " + Host() + "\r\nHost: " + Host() + "\r\n" + auth, 404},
      {"token with %00junk", "Host: " + Host() + "\r\nAuthorization: Bearer " + std::string(kToken) + "%00junk\r\n", 401},
      {"token with NUL", "Host: " + Host() + "\r\nAuthorization: Bearer " + std::string(kToken) + std::string("\0x", 2) + "\r\n", 400},
      {"token in lower-case scheme", "Host: " + Host() + "\r\nAuthorization: bearer " + std::string(kToken) + "\r\n", 401},
      {"token cut short", "Host: " + Host() + "\r\nAuthorization: Bearer s3cret\r\n", 401},
      {"origin percent-encoded", "Host: " + Host() + "\r\n" + auth + "Origin: http://127.0.0.1%3A" + port + "\r\n", 403},
      {"origin with NUL", "Host: " + Host() + "\r\n" + auth + "Origin: http://127.0.0.1:" + port + std::string("\0x", 2) + "\r\n", 400},
      {"origin of another port", "Host: " + Host() + "\r\n" + auth + "Origin: http://127.0.0.1:1\r\n", 403},
      {"own origin", "Host: " + Host() + "\r\n" + auth + "Origin: " + server_->origin() + "\r\n", 200},
      {"no origin", "Host: " + Host() + "\r\n" + auth, 200},
  };
  // Each case uses a fresh connection, so one refusal cannot affect the next case.
  for (const Case& c : cases) {
    auto r = RawRequest(server_->port(), "GET /echo HTTP/1.1\r\n" + c.head + "Connection: close\r\n\r\n");
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 404) EXPECT_EQ(r.body, "") << c.name;
  }
  // Only the two good requests reached the handler.
  EXPECT_EQ(served_, 2);
}

// Content-Length of 10^9 against a 64-byte limit, and no body is ever sent.
TEST_F(ServerTest, DeclaredBodyOverTheLimitIs413AtOnce) {
  RawConnection c(server_->port());
  // Headers only: the server must not wait for a body it will refuse.
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: " + Host() + "\r\nAuthorization: Bearer " + std::string(kToken) +
                     "\r\nContent-Length: 1000000000\r\n\r\n"));
  // read allows 3s, but the answer must come within 1s. That shows the refusal is sent from the
  // head alone.
  const auto started = std::chrono::steady_clock::now();
  c.read(3s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_EQ(c.response().status, 413);
  // The handler never ran for the refused body.
  EXPECT_EQ(served_, 0);

  // At the limit it is taken; one byte more is not.
  EXPECT_EQ(RawRequest(server_->port(), Request("POST", "/echo", std::string(64, 'a'))).status, 200);
  // 65 bytes is one past the 64-byte limit, whereas 64 exactly is served.
  EXPECT_EQ(RawRequest(server_->port(), Request("POST", "/echo", std::string(65, 'a'))).status, 413);
}

TEST_F(ServerTest, ChunkedBodyOverTheLimitIs413) {
  // 0x40 is 64, so one chunk exactly fills the limit; the extra 1-byte chunk in "over" makes 65.
  const std::string chunk = "40\r\n" + std::string(64, 'b') + "\r\n";
  auto over = RawRequest(server_->port(), "POST /echo HTTP/1.1\r\nHost: " + Host() + "\r\nAuthorization: Bearer " +
                                              std::string(kToken) + "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk +
                                              "1\r\nb\r\n0\r\n\r\n");
  EXPECT_EQ(over.status, 413);
  auto fits = RawRequest(server_->port(), "POST /echo HTTP/1.1\r\nHost: " + Host() + "\r\nAuthorization: Bearer " +
                                              std::string(kToken) + "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                                              chunk + "0\r\n\r\n");
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body, "POST /echo " + std::string(64, 'b'));

  // A route's own answer, for a declared and for a chunked body.
  auto own = RawRequest(server_->port(), Request("POST", "/own413", std::string(65, 'a')));
  EXPECT_EQ(own.status, 413);
  EXPECT_EQ(own.body, "too big for us");
  auto own_chunked = RawRequest(server_->port(), "POST /own413 HTTP/1.1\r\nHost: " + Host() + "\r\nAuthorization: Bearer " +
                                                     std::string(kToken) + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                                     chunk + "1\r\nb\r\n0\r\n\r\n");
  EXPECT_EQ(own_chunked.status, 413);
  EXPECT_EQ(own_chunked.body, "too big for us");
}

TEST_F(ServerTest, HeadersAreLimitedInSizeAndTime) {
  // Many small headers: refused once they pass the limit, before the
  // handler or admit sees any of them.
  std::string many;
  // 5000 headers of about ten bytes each, roughly 50 KB of headers, refused with 431.
  for (int i = 0; i < 5000; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  auto big = RawRequest(server_->port(), Request("GET", "/echo", "", many));
  EXPECT_EQ(big.status, 431);

  // A client that never finishes its headers is cut off.
  RawConnection slow(server_->port());
  // Request line and Host but no blank line, so the head never ends. The 300ms header_timeout must
  // cut the connection.
  ASSERT_TRUE(slow.send("GET /echo HTTP/1.1\r\nHost: " + Host() + "\r\n"));
  const auto started = std::chrono::steady_clock::now();
  slow.read(5s);
  EXPECT_TRUE(slow.closed_by_peer());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // Neither the oversized head nor the unfinished one reached admit.
  EXPECT_EQ(admitted_, 0);
}

// Built without the fixture, so only serve is set and Start must fail with this exact text.
TEST(ServerStartTest, NeedsBothHandlers) {
  ServerOptions o;
  o.serve = [](IncomingRequest&, Exchange& x) { x.respond(Answer::Empty(204)); };
  auto s = Server::Start(o);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "server: admit and serve are both needed");
}

// Alternating throw and silent three times, then a normal echo, shows the failures leave the
// server able to serve.
TEST_F(ServerTest, HandlerFailuresAre500AndTheServerGoesOn) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(RawRequest(server_->port(), Request("GET", "/throw")).status, 500);
    EXPECT_EQ(RawRequest(server_->port(), Request("GET", "/silent")).status, 500);
  }
  EXPECT_EQ(RawRequest(server_->port(), Request("GET", "/echo")).status, 200);
}

// The first request has no Connection: close, so the same connection carries the second one.
TEST_F(ServerTest, KeepsConnectionsAliveAndAnswersExpectContinue) {
  RawConnection c(server_->port());
  const std::string head = "GET /echo HTTP/1.1\r\nHost: " + Host() + "\r\nAuthorization: Bearer " + std::string(kToken) + "\r\n\r\n";
  ASSERT_TRUE(c.send(head));
  ASSERT_THAT(c.read(2s, "GET /echo "), HasSubstr("GET /echo "));
  // With Expect: 100-continue and Content-Length 2, the server must send the interim 100 before
  // the client sends "hi".
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: " + Host() + "\r\nAuthorization: Bearer " + std::string(kToken) +
                     "\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  ASSERT_THAT(c.read(2s, "100 Continue\r\n\r\n"), HasSubstr("HTTP/1.1 100 Continue\r\n\r\n"));
  ASSERT_TRUE(c.send("hi"));
  EXPECT_THAT(c.read(2s, "POST /echo hi"), HasSubstr("POST /echo hi"));
  EXPECT_FALSE(c.closed_by_peer());
}

// The 7 in "7\r\ntick 0\n" is the chunk size: "tick 0\n" is 7 bytes.
TEST_F(ServerTest, StreamsEndWhenTheClientGoes) {
  RawConnection c(server_->port());
  ASSERT_TRUE(c.send(Request("GET", "/stream")));
  const std::string got = c.read(2s, "tick 2\n");
  EXPECT_THAT(got, HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_THAT(got, HasSubstr("7\r\ntick 0\n\r\n"));
  auto stream = open_stream();
  ASSERT_TRUE(stream);
  EXPECT_FALSE(stream->ended());
  // After the client closes, the stream's context must end within 2s without the server writing.
  // Later write and post calls then return false.
  c.close();
  // Noticed without writing anything.
  EXPECT_TRUE(stream->context().Wait(2s));
  EXPECT_TRUE(stream->ended());
  EXPECT_FALSE(stream->write("late"));
  EXPECT_FALSE(stream->post("late"));
}

TEST_F(ServerTest, StopEndsEverythingPromptlyAndTwice) {
  // Three connections in three states: a handler blocked in /wait, an open stream, and a head that
  // never ends.
  RawConnection waiting(server_->port()), streaming(server_->port()), slow(server_->port());
  ASSERT_TRUE(waiting.send(Request("GET", "/wait")));
  ASSERT_TRUE(streaming.send(Request("GET", "/stream")));
  ASSERT_TRUE(slow.send("GET /echo HTTP/1.1\r\n"));
  auto stream = open_stream();
  ASSERT_TRUE(stream);
  // Waits up to 1s until both /wait and /stream handlers have run; the unfinished head never
  // reaches serve.
  for (int i = 0; i < 200 && served_ < 2; ++i) std::this_thread::sleep_for(5ms);
  const auto started = std::chrono::steady_clock::now();
  // Calling stop() a second time must also return, and both calls together must take under 1s.
  server_->stop();
  server_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(waited_out_);
  for (auto* c : {&waiting, &streaming, &slow}) {
    c->read(1s);
    EXPECT_TRUE(c->closed_by_peer());
  }
  EXPECT_FALSE(stream->write("after stop"));
  // After stop, a new connection must fail to open.
  EXPECT_FALSE(RawConnection(server_->port()).ok());
}

// Requests that arrive together each get a worker while there are workers
// to start, even when some workers are idle: a chat stream holds its worker
// for minutes, and a request queued behind one would wait as long.
TEST_F(ServerTest, ABurstGetsAsManyWorkersAsItHasRequests) {
  // max_workers equals the burst size. Each /burst handler waits up to 3s under cv for all 8 to be
  // in flight at once, and most records the peak.
  constexpr int kBurst = 8;
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0, most = 0;
  ServerOptions o;
  o.max_workers = kBurst;
  o.serve = [&](IncomingRequest& req, Exchange& x) {
    std::unique_lock lock(mu);
    most = std::max(most, ++in_flight);
    cv.notify_all();
    // A burst request waits for the whole burst to be served at once.
    if (req.path() == "/burst") cv.wait_for(lock, 3s, [&] { return in_flight == kBurst; });
    --in_flight;
    x.respond(Answer::Text(200, "ok"));
  };
  // The fixture's server is destroyed before start() builds one with this serve.
  server_.reset();
  start(std::move(o));
  for (int round = 0; round < 5; ++round) {
    // Leaves one worker idle.
    ASSERT_EQ(RawRequest(server_->port(), Request("GET", "/one")).status, 200);
    {
      std::lock_guard lock(mu);
      // most is reset after /one so only the burst's own peak is counted.
      most = 0;
    }
    std::vector<std::unique_ptr<RawConnection>> burst;
    for (int i = 0; i < kBurst; ++i) {
      burst.push_back(std::make_unique<RawConnection>(server_->port()));
      ASSERT_TRUE(burst.back()->send(Request("GET", "/burst")));
    }
    for (auto& c : burst) c->read(5s);
    std::lock_guard lock(mu);
    // A request queued behind a busy worker would leave most below 8 after the 3s wait.
    ASSERT_EQ(most, kBurst) << "round " << round;
  }
}

// The event writer: frames are exact bytes, the first failure sticks, the
// heartbeat stops when told to.
TEST(EventStreamTest, FramesAreExactBytes) {
  // FrameRaw writes id, event and data lines, each ending in \n, and the frame ends with a blank
  // line.
  EXPECT_EQ(FrameRaw(12, "done", R"({"seq":12})"), "id: 12\nevent: done\ndata: {\"seq\":12}\n\n");
  EXPECT_EQ(EventFrame("tarvo:storage", "null"), "event: tarvo:storage\ndata: null\n\n");
  // No HTML escaping, separators raw, an escaped backslash stays escaped.
  const std::map<std::string, std::string> payload{{"a", "<b>&\u2028\u2029"}, {"b", "\\u2028"}};
  // The payload comes from a std::map, so keys come out sorted: a, then b.
  auto f = Frame(3, "delta", payload);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(*f, "id: 3\nevent: delta\ndata: {\"a\":\"<b>&\u2028\u2029\",\"b\":\"\\\\u2028\"}\n\n");
}

TEST_F(ServerTest, EventWriterPingsUntilStoppedAndKeepsItsFirstError) {
  std::shared_ptr<EventWriter> writer;
  std::function<void()> stop_beat;
  std::atomic<bool> ready{false};
  // Stops the fixture's server; start() then replaces it in server_.
  server_->stop();
  ServerOptions o;
  o.serve = [&](IncomingRequest&, Exchange& x) {
    // The writer answers 202, and Heartbeat sends a ping every 20ms until the returned function is
    // called.
    writer = EventWriter::Start(x, 202);
    stop_beat = writer->Heartbeat(x.context(), 20ms);
    ready = true;
  };
  start(std::move(o));
  RawConnection c(server_->port());
  ASSERT_TRUE(c.send(Request("POST", "/chat")));
  // Each ": ping\n\n" is 8 bytes, hence the chunk size 8; waiting for two pings in a row proves
  // the beat repeats.
  std::string got = c.read(2s, ": ping\n\n\r\n8\r\n: ping\n\n");
  EXPECT_THAT(got, StartsWith("HTTP/1.1 202 Accepted\r\n"));
  EXPECT_THAT(got, HasSubstr("\r\nContent-Type: text/event-stream\r\nCache-Control: no-store, no-transform\r\n"
                             "X-Accel-Buffering: no\r\n"));
  EXPECT_THAT(got, HasSubstr("8\r\n: ping\n\n\r\n8\r\n: ping\n\n\r\n"));
  ASSERT_TRUE(ready);
  stop_beat();
  ASSERT_TRUE(writer->Write(FrameRaw(1, "accepted", "{}")));
  // The first read collects everything. The second, 100ms later, must be the same size, so no ping
  // came after stop_beat().
  const size_t before = c.read(300ms).size();
  EXPECT_EQ(c.read(100ms).size(), before);  // no ping after stop
  // The accepted frame is the last chunk received, followed by its trailing \r\n.
  EXPECT_TRUE(c.read(0ms).ends_with("id: 1\nevent: accepted\ndata: {}\n\n\r\n"));

  c.close();
  writer->context().Wait(2s);
  // With the client gone, both writes fail, and the second returns the very same error as the
  // first.
  auto first = writer->Write("x");
  auto second = writer->Write("y");
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_TRUE(first.error().same(second.error()));
}

}  // namespace
}  // namespace tarvo::net
