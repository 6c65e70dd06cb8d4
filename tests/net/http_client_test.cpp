#include "net/http_client.h"

#include "net/server.h"
#include "testing/result.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>

namespace tarvo::net {
namespace {

using namespace std::chrono_literals;

// A loopback server with a few routes that show what the client does.
class TestServer {
 public:
  TestServer() {
    ServerOptions o;
    o.admit = [](const RequestHead&) { return Admission::Accept(1 << 20); };
    o.serve = [this](IncomingRequest& req, Exchange& x) {
      const std::string_view path = req.path();
      if (path == "/echo") {
        {
          std::lock_guard lock(mu_);
          last_ = req;
        }
        return x.respond({.status = 200,
                          .headers = {{"Content-Type", "text/plain"}, {"X-Reply", "yes"}},
                          .body = "got:" + req.body});
      }
      if (path == "/port") return x.respond(Answer::Text(200, std::to_string(req.remote_port)));
      if (path == "/redirect") return x.respond({.status = 302, .headers = {{"Location", "/final"}}, .body = {}});
      if (path == "/final") return x.respond(Answer::Text(200, "final"));
      if (path == "/gated") {
        // "first", then "second" once the test opens the gate.
        auto out = x.stream(200, {{"Content-Type", "text/plain"}});
        if (!out->write("first")) return;
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, 10s, [&] { return open_; })) return out->abort();
        lock.unlock();
        (void)out->write("second");
        return;
      }
      if (path == "/drop") {
        auto out = x.stream(200, {{"Content-Type", "text/plain"}});
        (void)out->write("part");
        return out->abort();  // closes the connection mid-body
      }
      x.respond(Answer::Empty(404));
    };
    server_ = std::move(*Server::Start(std::move(o)));
  }
  ~TestServer() {
    open_gate();
    server_->stop();
  }

  std::string url(std::string_view path) const { return server_->origin() + std::string(path); }
  void open_gate() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  IncomingRequest last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  IncomingRequest last_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  TestServer server;  // outlives the client, whose idle connections close first
  Client client;

  Result<std::string> get_body(const std::string& url, bool follow = true, int* status = nullptr) {
    Request req;
    req.url = url;
    req.follow_redirects = follow;
    auto resp = client.Do(Context::Background(), req);
    if (!resp) return Fail(resp.error());
    if (status) *status = (*resp)->status();
    return (*resp)->ReadAll(1 << 20);
  }
};

TEST_F(HttpClientTest, SendsOnlyTheCallersHeadersAndBody) {
  Request req;
  req.method = "POST";
  req.url = server.url("/echo");
  req.headers = {{"X-Custom", "v 1"}, {"Authorization", "Bearer k"}};
  req.body = R"({"a":1})";
  ASSERT_OK_AND_ASSIGN(auto resp, client.Do(Context::Background(), req));
  EXPECT_EQ(resp->status(), 200);
  EXPECT_EQ(resp->header("x-reply"), "yes");
  EXPECT_EQ(resp->header("Content-Type"), "text/plain");
  EXPECT_EQ(resp->header("X-Missing"), "");
  auto body = resp->ReadAll(1 << 20);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"(got:{"a":1})");

  const auto seen = server.last();
  EXPECT_EQ(seen.header("X-Custom"), "v 1");
  EXPECT_EQ(seen.header("Authorization"), "Bearer k");
  // libcurl's own defaults stay out of the request.
  EXPECT_FALSE(seen.header("Accept"));
  EXPECT_FALSE(seen.header("Expect"));
  EXPECT_FALSE(seen.header("Content-Type"));
}

TEST_F(HttpClientTest, HeadersArriveBeforeTheBodyAndTheBodyStreams) {
  Request req;
  req.url = server.url("/gated");
  ASSERT_OK_AND_ASSIGN(auto resp, client.Do(Context::Background(), req));
  EXPECT_EQ(resp->status(), 200);
  char buf[64];
  auto n = resp->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "first");  // the rest is not even sent yet
  server.open_gate();
  auto rest = resp->ReadAll(1 << 20);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "second");
  auto end = resp->Read(buf, sizeof buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

TEST_F(HttpClientTest, ReusesConnections) {
  auto first = get_body(server.url("/port"));
  auto second = get_body(server.url("/port"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);  // same client port: the same connection

  Client keeps_none(Client::Options{.max_idle = 0});
  Request req;
  req.url = server.url("/port");
  auto a = keeps_none.Do(Context::Background(), req);
  ASSERT_TRUE(a);
  auto a_port = (*a)->ReadAll(64);
  a->reset();
  auto b = keeps_none.Do(Context::Background(), req);
  ASSERT_TRUE(b);
  auto b_port = (*b)->ReadAll(64);
  ASSERT_TRUE(a_port && b_port);
  EXPECT_NE(*a_port, *b_port);
}

TEST_F(HttpClientTest, RedirectsFollowedOrHandedBack) {
  int status = 0;
  ASSERT_OK_AND_ASSIGN(auto followed, get_body(server.url("/redirect"), true, &status));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(followed, "final");

  Request req;
  req.url = server.url("/redirect");
  req.follow_redirects = false;
  auto resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)->status(), 302);
  EXPECT_EQ((*resp)->header("Location"), "/final");
}

TEST_F(HttpClientTest, ABrokenBodyIsAnError) {
  Request req;
  req.url = server.url("/drop");
  ASSERT_OK_AND_ASSIGN(auto resp, client.Do(Context::Background(), req));
  auto body = resp->ReadAll(1 << 20);
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().text().find("GET " + server.url("/drop") + ": "), std::string::npos) << body.error().text();
}

TEST_F(HttpClientTest, CancellingWhileReadingEndsPromptly) {
  Request req;
  req.url = server.url("/gated");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto resp = client.Do(ctx, req);
  ASSERT_TRUE(resp);
  char buf[64];
  ASSERT_TRUE((*resp)->Read(buf, sizeof buf));
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto rest = (*resp)->Read(buf, sizeof buf);  // the server waits for the gate: only the cancel ends this
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(rest);
  EXPECT_TRUE(Is(rest.error(), ErrCanceled)) << rest.error().text();
  EXPECT_LT(took, 2s);
}

TEST_F(HttpClientTest, ExchangesPerHostAreBounded) {
  Client one(Client::Options{.max_conns_per_host = 1});
  Request gated;
  gated.url = server.url("/gated");
  auto held = one.Do(Context::Background(), gated);
  ASSERT_TRUE(held);

  Request echo;
  echo.method = "POST";
  echo.url = server.url("/echo");
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  auto waited = one.Do(ctx, echo);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(Is(waited.error(), ErrDeadlineExceeded)) << waited.error().text();

  auto later = std::async(std::launch::async, [&] { return one.Do(Context::Background(), echo); });
  EXPECT_EQ(later.wait_for(200ms), std::future_status::timeout);
  held->reset();  // frees the place
  ASSERT_OK_AND_ASSIGN(auto resp, later.get());
  EXPECT_EQ(resp->status(), 200);
}

TEST_F(HttpClientTest, RequestsThatCannotBeSent) {
  struct Case {
    Request req;
    std::string want;  // a part of the error text
  };
  Request refused;
  refused.url = "http://user:hunter2@127.0.0.1:1/path?key=hunter2";
  Request bad_header;
  bad_header.url = server.url("/echo");
  bad_header.headers = {{"X-A", "v\r\nX-Injected: 1"}};
  Request bad_url;
  bad_url.url = "not a url";
  Request other_scheme;
  other_scheme.url = "ftp://127.0.0.1:1/x";
  const Case cases[] = {
      {refused, "GET http://127.0.0.1:1/path: "},
      {bad_header, "http: invalid header in request"},
      {bad_url, "http: invalid address"},
      {other_scheme, "GET ftp://127.0.0.1:1/x: "},
  };
  for (const auto& c : cases) {
    auto resp = client.Do(Context::Background(), c.req);
    ASSERT_FALSE(resp) << c.req.url;
    EXPECT_NE(resp.error().text().find(c.want), std::string::npos) << resp.error().text();
    EXPECT_EQ(resp.error().text().find("hunter2"), std::string::npos) << resp.error().text();
  }
}

}  // namespace
}  // namespace tarvo::net
