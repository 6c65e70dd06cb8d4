/*
 * Tests the shell server, a loopback HTTP server that serves the page's assets, runs bound methods
 * posted to /bridge/call and streams events on /bridge/events. The fixture binds three methods and
 * two assets and starts the server with a 20 ms heartbeat. Ordinary requests go through Fetch.
 * RawRequest and RawConnection are used where exact headers matter: encodings, ranges, duplicate
 * or missing Host, Expect. The tests also fix the order of the checks: the host is checked before
 * the token and the origin, and malformed bodies never reach a method.
 */
#include "desktop/shell_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/http.h"
#include "testing/raw_http.h"
#include "testing/result.h"

namespace tarvo::desktop {
namespace {

using ::testing::HasSubstr;
using tarvo::testing::Fetch;
using tarvo::testing::Fetched;
using tarvo::testing::RawConnection;
using tarvo::testing::RawRequest;

// A server with a small page and three methods: one that echoes its
// argument, one that always fails and one that counts how often it ran.
class ShellServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Bind decodes the one string argument from the JSON args array and encodes the returned
    // string as the JSON result.
    methods_.add("Echo", Bind([](std::string s) -> Result<std::string> { return "echo:" + s; }));
    // A Status failure from the method itself is answered with 422 and the failure's text as the
    // error.
    methods_.add("Fail", Bind([]() -> Status { return Fail("保存失败"); }));
    // Touch takes the raw Args and returns the literal JSON true. touched_ counts its runs so a
    // test can show that a refused request ran nothing. It is atomic because the handler runs on
    // the server's thread.
    methods_.add("Touch", [this](const Args&) -> Result<std::string> {
      ++touched_;
      return std::string("true");
    });
    Assets assets;
    assets.add("index.html", "<!doctype html><title>Tarvo</title>");
    assets.add("assets/index.js", "console.log(1)");
    ASSERT_OK_AND_ASSIGN(server_,
                         ShellServer::Start(std::move(assets), methods_, {.heartbeat = std::chrono::milliseconds(20)}));
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  std::string Bearer() const { return "Bearer " + server_->token(); }

  // A bound call with the right host and token, the body as given.
  Fetched Call(const std::string& body, std::vector<net::Header> extra = {}) {
    // The token and content type are appended after the caller's headers, so a caller can add
    // others such as Origin.
    extra.push_back({"Authorization", Bearer()});
    extra.push_back({"Content-Type", "application/json"});
    return Fetch("POST", server_->origin() + "/bridge/call", std::move(extra), body);
  }
  Fetched Get(const std::string& path, std::vector<net::Header> headers = {}) {
    return Fetch("GET", server_->origin() + path, std::move(headers));
  }

  Methods methods_;
  std::atomic<int> touched_{0};
  std::unique_ptr<ShellServer> server_;
};

// The page and its assets need no token; only the bridge paths ask for one.
TEST_F(ShellServerTest, ServesThePageAtTheRootWithoutToken) {
  auto root = Get("/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, "<!doctype html><title>Tarvo</title>");
  EXPECT_EQ(root.header("Content-Type"), "text/html; charset=utf-8");

  auto js = Get("/assets/index.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.header("Content-Type"), "text/javascript; charset=utf-8");

  // Loopback gains nothing from compression, and compressing costs seconds.
  const std::string host = "Host: " + Host() + "\r\n";
  // A raw request, because a client library would set Accept-Encoding and decode the answer
  // itself. The server must answer without Content-Encoding even though gzip is offered.
  auto raw = RawRequest(server_->port(), "GET /assets/index.js HTTP/1.1\r\n" + host +
                                             "Accept-Encoding: gzip, deflate, br\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(raw.status, 200);
  EXPECT_THAT(raw.head, ::testing::Not(HasSubstr("Content-Encoding")));
  EXPECT_EQ(raw.body, "console.log(1)");

  EXPECT_EQ(Get("/assets/nothing.js").status, 404);
  // Ranges are not served in pieces: the whole file, once.
  auto ranged = RawRequest(server_->port(), "GET /assets/index.js HTTP/1.1\r\n" + host +
                                                "Range: bytes=0-1,0-1,0-1\r\nConnection: close\r\n\r\n");
  // Three overlapping ranges still get 200 and the full body, not 206 or a multipart answer.
  EXPECT_EQ(ranged.status, 200);
  EXPECT_EQ(ranged.body, "console.log(1)");
  // The token travels in the URL fragment of the page address, and it is 64 characters long.
  EXPECT_EQ(server_->page_url(), "http://" + Host() + "/#token=" + server_->token());
  EXPECT_EQ(server_->token().size(), 64u);
}

TEST_F(ShellServerTest, CallAnswersResultOrErrorWithStatus) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // Status follows who failed: 200 for a result, 422 when the method itself fails, 400 when the
  // call cannot be made (wrong arity, wrong argument type, unknown name). Names need the main.App.
  // prefix, so a bare Echo is unknown.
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
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.answer) << c.body;
    EXPECT_EQ(res.header("Content-Type"), "application/json") << c.body;
  }
}

TEST_F(ShellServerTest, MalformedCallsAreRefusedWithoutRunningAnything) {
  // The bodies are: broken JSON, an array, empty, args as an object, a trailing comma, and
  // trailing text after valid JSON.
  for (const std::string& body : std::vector<std::string>{R"({"method":"main.App.Touch","args":[}")", R"(["main.App.Touch"])", "",
                           R"({"method":"main.App.Touch","args":{}})", R"({"method":"main.App.Touch","args":[1,]})",
                           R"({"method":"main.App.Touch","args":[]} x)"}) {
    auto res = Call(body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_THAT(res.body, HasSubstr("malformed request")) << body;
  }
  // Not one of them ran Touch, so parsing finishes before dispatch; the single good call
  // afterwards runs it exactly once.
  EXPECT_EQ(touched_, 0);
  ASSERT_EQ(Call(R"({"method":"main.App.Touch","args":[]})").status, 200);
  EXPECT_EQ(touched_, 1);
}

TEST_F(ShellServerTest, BridgeNeedsTheExactToken) {
  const std::string good = R"({"method":"main.App.Touch","args":[]})";
  // The refused forms are: no header, the scheme alone, the token one character short, a lowercase
  // scheme, the bare token, one extra character, and two spaces. So the match is exact in case,
  // spacing and length.
  for (const std::string& auth : std::vector<std::string>{std::string(), "Bearer", "Bearer " + server_->token().substr(1),
                           "bearer " + server_->token(), server_->token(), Bearer() + "0", "Bearer  " + server_->token()}) {
    // An empty entry means the Authorization header is left out, not sent empty.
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
  // The refused Host forms are: localhost by name, no port, the wrong port, empty, absent,
  // duplicated, and the right host with a suffix.
  for (const std::string& host : std::vector<std::string>{"Host: localhost:" + port + "\r\n", "Host: 127.0.0.1\r\n", "Host: 127.0.0.1:1\r\n",
                           "Host: \r\n", std::string(), "Host: " + Host() + "\r\nHost: " + Host() + "\r\n",
                           "Host: 127.0.0.1:" + port + ".evil.example\r\n"}) {
    // A valid token and a foreign origin: the host decides first.
    auto call = RawRequest(server_->port(), "POST /bridge/call HTTP/1.1\r\n" + host + "Authorization: " + Bearer() +
                                                "\r\nOrigin: http://evil.example\r\nContent-Length: " +
                                                std::to_string(good.size()) + "\r\nConnection: close\r\n\r\n" + good);
    // 404 with an empty body even with a valid token and a foreign origin, where 401 or 403 would
    // otherwise come. This shows the host is checked first.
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
  // The refused origins are: a foreign site, the literal "null", localhost by name, and the right
  // host over https. The page and the bridge are both refused with 403.
  for (const std::string& origin : std::vector<std::string>{"http://evil.example", "null", "http://localhost:" + std::to_string(server_->port()),
                             "https://" + Host()}) {
    EXPECT_EQ(Call(body, {{"Origin", origin}}).status, 403) << origin;
    EXPECT_EQ(Get("/", {{"Origin", origin}}).status, 403) << origin;
  }
  EXPECT_EQ(touched_, 0);
  // Only the server's exact origin is let through.
  EXPECT_EQ(Call(body, {{"Origin", server_->origin()}}).status, 200);
  EXPECT_EQ(touched_, 1);
}

TEST_F(ShellServerTest, EventsReachEveryOpenStreamAndEndAtStop) {
  const std::string request = "GET /bridge/events HTTP/1.1\r\nHost: " + Host() + "\r\nAuthorization: " + Bearer() + "\r\n\r\n";
  RawConnection readers[2] = {RawConnection(server_->port()), RawConnection(server_->port())};
  for (auto& r : readers) {
    ASSERT_TRUE(r.send(request));
    // Open once the first heartbeat arrives.
    ASSERT_THAT(r.read(std::chrono::seconds(5), ": ping\n\n"), HasSubstr(": ping\n\n"));
  }
  server_->emit("tarvo:storage", "null");
  server_->emit("tarvo:update-progress", R"({"stage":"downloading","percent":50})");
  // Reading until "percent" means both events have arrived before the server stops.
  for (auto& r : readers) r.read(std::chrono::seconds(5), "percent");
  server_->stop();
  for (auto& r : readers) {
    r.read(std::chrono::seconds(5));
    EXPECT_TRUE(r.closed_by_peer());
    auto res = r.response();
    EXPECT_EQ(res.status, 200);
    EXPECT_THAT(res.head, HasSubstr("Content-Type: text/event-stream"));
    // decoded() removes the chunking. Each search includes the frame's leading blank line, so each
    // event is a frame of its own. storage before progress shows the emit order is kept.
    const std::string got = res.decoded();
    const size_t storage = got.find("\n\nevent: tarvo:storage\ndata: null\n\n");
    const size_t progress =
        got.find("\n\nevent: tarvo:update-progress\ndata: {\"stage\":\"downloading\",\"percent\":50}\n\n");
    ASSERT_NE(storage, std::string::npos) << got;
    ASSERT_NE(progress, std::string::npos) << got;
    EXPECT_LT(storage, progress);
    // Finished properly: the last chunk came.
    EXPECT_TRUE(res.body.ends_with("0\r\n\r\n"));
  }
}

}  // namespace
}  // namespace tarvo::desktop
