#include "desktop/shell_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "desktop/loopback.h"

namespace tarvo::desktop {
namespace {

using ::testing::HasSubstr;
using testing::RawRequest;

// A server with a small page and three methods: one that echoes its
// argument, one that always fails and one that counts how often it ran.
class ShellServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    methods_.add("Echo", Bind([](std::string s) -> Result<std::string> { return "echo:" + s; }));
    methods_.add("Fail", Bind([]() -> Status { return Fail("保存失败"); }));
    methods_.add("Touch", [this](const Args&) -> Result<std::string> {
      ++touched_;
      return std::string("true");
    });
    Assets assets;
    assets.add("index.html", "<!doctype html><title>Tarvo</title>");
    assets.add("assets/index.js", "console.log(1)");
    auto s = ShellServer::Start(std::move(assets), methods_, {.heartbeat = std::chrono::milliseconds(20)});
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  std::string Bearer() const { return "Bearer " + server_->token(); }

  // A bound call with the right host and token, the body as given.
  httplib::Result Call(const std::string& body, httplib::Headers extra = {}) {
    httplib::Client cli("127.0.0.1", server_->port());
    httplib::Headers h{{"Authorization", Bearer()}};
    h.insert(extra.begin(), extra.end());
    return cli.Post("/bridge/call", h, body, "application/json");
  }

  Methods methods_;
  std::atomic<int> touched_{0};
  std::unique_ptr<ShellServer> server_;
};

TEST_F(ShellServerTest, ServesThePageAtTheRootWithoutToken) {
  httplib::Client cli("127.0.0.1", server_->port());
  auto root = cli.Get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 200);
  EXPECT_EQ(root->body, "<!doctype html><title>Tarvo</title>");
  EXPECT_EQ(root->get_header_value("Content-Type"), "text/html; charset=utf-8");

  auto js = cli.Get("/assets/index.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");

  // Loopback gains nothing from compression, and compressing costs seconds.
  const std::string host = "Host: " + Host() + "\r\n";
  auto raw = RawRequest(server_->port(), "GET /assets/index.js HTTP/1.1\r\n" + host +
                                             "Accept-Encoding: gzip, deflate, br\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(raw.status, 200);
  EXPECT_THAT(raw.head, ::testing::Not(HasSubstr("Content-Encoding")));
  EXPECT_EQ(raw.body, "console.log(1)");

  auto missing = cli.Get("/assets/nothing.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(server_->page_url(), "http://" + Host() + "/#token=" + server_->token());
  EXPECT_EQ(server_->token().size(), 64u);
}

TEST_F(ShellServerTest, CallAnswersResultOrErrorWithStatus) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"method":"main.App.Echo","args":["计划"]})", 200, R"({"result":"echo:计划"})"},
      {R"({"method":"main.App.Fail","args":[]})", 422, R"({"error":"保存失败"})"},
      {R"({"method":"main.App.Echo","args":[]})", 400, R"({"error":"expected 1 argument, got 0"})"},
      {R"({"method":"main.App.Echo","args":[7]})", 400, R"({"error":"argument 1: json: cannot read number as string"})"},
      {R"({"method":"main.App.Nope","args":[]})", 400, R"({"error":"unknown method main.App.Nope"})"},
      {R"({"method":"Echo","args":["x"]})", 400, R"({"error":"unknown method Echo"})"},
  };
  for (const auto& c : cases) {
    auto res = Call(c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(res->body, c.answer) << c.body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << c.body;
  }
}

TEST_F(ShellServerTest, MalformedCallsAreRefusedWithoutRunningAnything) {
  for (const std::string& body : std::vector<std::string>{R"({"method":"main.App.Touch","args":[}")", R"(["main.App.Touch"])", "",
                           R"({"method":"main.App.Touch","args":{}})", R"({"method":"main.App.Touch","args":[1,]})",
                           R"({"method":"main.App.Touch","args":[]} x)"}) {
    auto res = Call(body);
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_THAT(res->body, HasSubstr("malformed request")) << body;
  }
  EXPECT_EQ(touched_, 0);
  ASSERT_EQ(Call(R"({"method":"main.App.Touch","args":[]})")->status, 200);
  EXPECT_EQ(touched_, 1);
}

TEST_F(ShellServerTest, BridgeNeedsTheExactToken) {
  const std::string good = R"({"method":"main.App.Touch","args":[]})";
  for (const std::string& auth : std::vector<std::string>{std::string(), "Bearer", "Bearer " + server_->token().substr(1),
                           "bearer " + server_->token(), server_->token(), Bearer() + "0", "Bearer  " + server_->token()}) {
    const std::string header = auth.empty() ? "" : "Authorization: " + auth + "\r\n";
    for (const std::string& req :
         {"POST /bridge/call HTTP/1.1\r\nHost: " + Host() + "\r\n" + header +
              "Content-Type: application/json\r\nContent-Length: " + std::to_string(good.size()) +
              "\r\nConnection: close\r\n\r\n" + good,
          "GET /bridge/events HTTP/1.1\r\nHost: " + Host() + "\r\n" + header + "Connection: close\r\n\r\n"}) {
      auto res = RawRequest(server_->port(), req);
      EXPECT_EQ(res.status, 401) << auth << "\n" << req;
    }
  }
  EXPECT_EQ(touched_, 0);
}

TEST_F(ShellServerTest, WrongHostIsRefusedBeforeAnythingElse) {
  const std::string good = R"({"method":"main.App.Touch","args":[]})";
  const std::string port = std::to_string(server_->port());
  for (const std::string& host : std::vector<std::string>{"Host: localhost:" + port + "\r\n", "Host: 127.0.0.1\r\n", "Host: 127.0.0.1:1\r\n",
                           "Host: \r\n", std::string(), "Host: " + Host() + "\r\nHost: " + Host() + "\r\n",
                           "Host: 127.0.0.1:" + port + ".evil.example\r\n"}) {
    // A valid token and a foreign origin: the host decides first.
    auto call = RawRequest(server_->port(), "POST /bridge/call HTTP/1.1\r\n" + host + "Authorization: " + Bearer() +
                                                "\r\nOrigin: http://evil.example\r\nContent-Length: " +
                                                std::to_string(good.size()) + "\r\nConnection: close\r\n\r\n" + good);
    EXPECT_EQ(call.status, 404) << host;
    EXPECT_EQ(call.body, "") << host;
    auto page = RawRequest(server_->port(), "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    EXPECT_EQ(page.status, 404) << host;
    EXPECT_EQ(page.body, "") << host;
  }
  // Not even "100 Continue" for a client that waits for it.
  auto early = RawRequest(server_->port(), "POST /bridge/call HTTP/1.1\r\nHost: localhost\r\nAuthorization: " +
                                               Bearer() + "\r\nExpect: 100-continue\r\nContent-Length: " +
                                               std::to_string(good.size()) + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(early.status, 404);
  EXPECT_EQ(touched_, 0);
}

TEST_F(ShellServerTest, ForeignOriginIsRefused) {
  const std::string body = R"({"method":"main.App.Touch","args":[]})";
  for (const std::string& origin : std::vector<std::string>{"http://evil.example", "null", "http://localhost:" + std::to_string(server_->port()),
                             "https://" + Host()}) {
    auto res = Call(body, {{"Origin", origin}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << origin;
    httplib::Client cli("127.0.0.1", server_->port());
    auto page = cli.Get("/", {{"Origin", origin}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 403) << origin;
  }
  EXPECT_EQ(touched_, 0);
  auto own = Call(body, {{"Origin", server_->origin()}});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
  EXPECT_EQ(touched_, 1);
}

TEST_F(ShellServerTest, EventsReachEveryOpenStreamAndEndAtStop) {
  // Two readers; each records what it got and says when its stream is open
  // (the first heartbeat arrives).
  struct Reader {
    std::string got;
    std::atomic<bool> open{false};
    std::atomic<bool> ended{false};
    std::mutex mu;
    std::thread t;
  };
  Reader readers[2];
  for (auto& r : readers) {
    r.t = std::thread([&, this] {
      httplib::Client cli("127.0.0.1", server_->port());
      cli.set_read_timeout(10, 0);
      cli.Get("/bridge/events", {{"Authorization", Bearer()}}, [&](const char* d, size_t n) {
        std::lock_guard lock(r.mu);
        r.got.append(d, n);
        r.open = true;
        return true;
      });
      r.ended = true;
    });
  }
  for (auto& r : readers)
    while (!r.open) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  server_->emit("tarvo:storage", "null");
  server_->emit("tarvo:update-progress", R"({"stage":"downloading","percent":50})");
  for (auto& r : readers) {
    for (int i = 0; i < 500; ++i) {
      std::lock_guard lock(r.mu);
      if (r.got.find("percent") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  server_->stop();
  for (auto& r : readers) {
    r.t.join();
    EXPECT_TRUE(r.ended);
    const size_t storage = r.got.find("\n\nevent: tarvo:storage\ndata: null\n\n");
    const size_t progress =
        r.got.find("\n\nevent: tarvo:update-progress\ndata: {\"stage\":\"downloading\",\"percent\":50}\n\n");
    ASSERT_NE(storage, std::string::npos) << r.got;
    ASSERT_NE(progress, std::string::npos) << r.got;
    EXPECT_LT(storage, progress);
  }
}

}  // namespace
}  // namespace tarvo::desktop
