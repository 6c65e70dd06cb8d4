/*
 * Tests the desktop agent server, which checks the Host header, bearer token, method and path
 * before handing a chat request to a local handler or, through RemoteChat, to a remote origin.
 * AgentServerTest starts it on a loopback port with EchoChat as the local route and sends raw
 * HTTP, comparing the exact response head and body. UpstreamTest runs a plain net::Server as the
 * remote service and records the last request that reached it. It then checks which headers are
 * forwarded, replaced or dropped, and the 502 returned when the origin is gone.
 */
#include "desktop/agent_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "desktop/remote_chat.h"
#include "testing/raw_http.h"

namespace tarvo::desktop {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tarvo::testing::RawRequest;

// CORS headers expected on chat-route answers (accepted, unauthorized and preflight); the 404
// answers below carry none of them.
constexpr std::string_view kCors =
    "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Authorization, Content-Type, Last-Event-ID\r\n"
    "Access-Control-Allow-Private-Network: true\r\n";

// A chat that answers with what it got, or fails when asked to.
class EchoChat : public ChatHandler {
 public:
  net::Admission admit(const net::RequestHead&) override { return net::Admission::Accept(1024); }
  void serve(net::IncomingRequest& req, net::Exchange& x) override {
    // Counted before the possible throw, so a failing call still counts; the routing test expects
    // exactly 1 because only its right-token case gets here.
    ++calls;
    if (req.body == "boom") throw std::runtime_error("chat failed");
    x.respond({.status = 202, .headers = {{"Content-Type", "text/plain"}}, .body = "chat:" + req.body});
  }
  std::atomic<int> calls{0};
};

class AgentServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Local route only: local_ready is always true and there is no remote, so every authorized
    // chat goes to EchoChat.
    auto s = AgentServer::Start(Context::Background(), ChatRouter{.local_ready = [] { return true; },
                                                                   .local = &chat_,
                                                                   .remote = nullptr});
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    host_ = "127.0.0.1:" + std::to_string(server_->port());
  }

  tarvo::testing::RawResponse Send(std::string_view method, std::string_view path, std::string_view headers,
                                   std::string_view body = {}, std::string host = {}) {
    if (host.empty()) host = "Host: " + host_ + "\r\n";
    return RawRequest(server_->port(), std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n" + host +
                                           std::string(headers) + "Content-Length: " + std::to_string(body.size()) +
                                           "\r\nConnection: close\r\n\r\n" + std::string(body));
  }
  std::string Bearer() const { return "Authorization: Bearer " + server_->endpoint().token + "\r\n"; }

  EchoChat chat_;
  std::unique_ptr<AgentServer> server_;
  std::string host_;
};

TEST_F(AgentServerTest, EndpointAndToken) {
  const AgentEndpoint& e = server_->endpoint();
  EXPECT_EQ(e.url, "http://" + host_ + "/functions/v1/app/api/ai/chat");
  EXPECT_EQ(e.token.size(), 43u);
  EXPECT_EQ(e.token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // A new one at every start.
  EXPECT_NE(NewAgentToken(), NewAgentToken());
}

TEST_F(AgentServerTest, RoutesChecksAndAnswersAsSent) {
  const std::string token = server_->endpoint().token;
  std::string changed = token;
  // Flips one character between A and B so the token differs while keeping its length and
  // alphabet.
  changed[5] = changed[5] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name;
    std::string method, path, headers, body, host;
    std::string head;  // the exact head expected
    std::string answer;
  };
  const std::string path(kChatPath);
  // Content-Length values are the body sizes: 10 for chat:hello, 12 for Unauthorized, 18 for the
  // 404 text.
  const std::string ok_head = "HTTP/1.1 202 Accepted\r\n" + std::string(kCors) + "Content-Type: text/plain\r\nContent-Length: 10";
  const std::string unauthorized = "HTTP/1.1 401 Unauthorized\r\n" + std::string(kCors) +
                                   "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 12\r\nConnection: close";
  const std::string not_found =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 18\r\nConnection: close";
  // The localhost case has the same port, token and path as the right-token case, so the Host line
  // alone turns it into a bare 404 with no body and no CORS headers.
  const Case cases[] = {
      {"right token", "POST", path, Bearer(), "hello", "", ok_head, "chat:hello"},
      {"changed token", "POST", path, "Authorization: Bearer " + changed + "\r\n", "hello", "", unauthorized, "Unauthorized"},
      {"lower-case scheme", "POST", path, "Authorization: bearer " + token + "\r\n", "hello", "", unauthorized, "Unauthorized"},
      {"no token", "POST", path, "", "hello", "", unauthorized, "Unauthorized"},
      {"options without token", "OPTIONS", path, "", "", "",
       "HTTP/1.1 204 No Content\r\n" + std::string(kCors) + "Content-Length: 0\r\nConnection: close", ""},
      {"get on the path", "GET", path, Bearer(), "", "", not_found, "404 page not found"},
      {"another path", "POST", "/functions/v1/app/api/ai/chat2", Bearer(), "x", "", not_found, "404 page not found"},
      {"localhost", "POST", path, Bearer(), "hello", "Host: localhost:" + std::to_string(server_->port()) + "\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close", ""},
  };
  for (const Case& c : cases) {
    auto r = Send(c.method, c.path, c.headers, c.body, c.host);
    EXPECT_EQ(r.head, c.head) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
  }
  // Only the right-token case reaches the handler; refused, preflight and unrouted requests never
  // call serve.
  EXPECT_EQ(chat_.calls, 1);
}

TEST_F(AgentServerTest, AHandlerFailureIs500AndTheServerGoesOn) {
  // EchoChat throws on "boom"; the server answers 500 and still serves the next request.
  EXPECT_EQ(Send("POST", kChatPath, Bearer(), "boom").status, 500);
  EXPECT_EQ(Send("POST", kChatPath, Bearer(), "again").body, "chat:again");
}

// A stand-in for the remote AI service: records what reached it and
// answers with a short event stream.
class UpstreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::ServerOptions o;
    o.admit = [](const net::RequestHead&) { return net::Admission::Accept(1 << 20); };
    o.serve = [this](net::IncomingRequest& req, net::Exchange& x) {
      {
        std::lock_guard lock(mu_);
        // Copied under the mutex because serve runs on a server thread while the test reads seen_
        // afterwards.
        seen_ = req;
      }
      // Two frames, then return; the proxy must pass them through unchanged, as decoded() checks
      // in the first upstream test.
      auto s = x.stream(202, {{"Content-Type", "text/event-stream"}, {"X-Upstream", "yes"}});
      (void)s->write("id: 1\nevent: accepted\ndata: {}\n\n");
      (void)s->write("id: 2\nevent: done\ndata: {}\n\n");
    };
    upstream_ = std::move(*net::Server::Start(std::move(o)));
  }

  // The agent server with only the remote route, for an origin and a token.
  std::unique_ptr<AgentServer> Proxy(const std::string& origin, std::string sync_token) {
    auto remote = RemoteChat::New(origin, [sync_token] { return sync_token; });
    EXPECT_TRUE(remote) << remote.error().text();
    remote_ = std::move(*remote);
    auto s = AgentServer::Start(Context::Background(),
                                ChatRouter{.local_ready = [] { return false; }, .local = nullptr, .remote = remote_.get()});
    EXPECT_TRUE(s);
    return std::move(*s);
  }

  tarvo::testing::RawResponse Chat(AgentServer& s, std::string_view query = "") {
    const std::string body = R"({"text":"你好"})";
    // Carries headers the proxy must strip (Origin, X-Forwarded-For), keep (Content-Type,
    // Last-Event-ID) or replace (Host, Authorization), plus an optional query string.
    return RawRequest(s.port(), "POST " + std::string(kChatPath) + std::string(query) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(s.port()) + "\r\nAuthorization: Bearer " + s.endpoint().token +
                                    "\r\nOrigin: http://127.0.0.1:5173\r\nX-Forwarded-For: 10.0.0.1\r\n"
                                    "Content-Type: application/json\r\nLast-Event-ID: 7\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }

  std::mutex mu_;
  net::IncomingRequest seen_;
  std::unique_ptr<net::Server> upstream_;
  std::unique_ptr<RemoteChat> remote_;
};

TEST_F(UpstreamTest, ForwardsToTheOriginsPathWithItsOwnCredentials) {
  // The origin has a /base/ prefix, and the forwarded target below is /base/v1/ai/chat?v=2, so the
  // prefix is joined without a doubled slash and the query is kept.
  auto proxy = Proxy(upstream_->origin() + "/base/", "sync-token-1");
  auto r = Chat(*proxy, "?v=2");
  EXPECT_EQ(r.status, 202);
  EXPECT_THAT(r.head, HasSubstr("\r\nContent-Type: text/event-stream\r\n"));
  EXPECT_THAT(r.head, HasSubstr("\r\nX-Upstream: yes\r\n"));
  EXPECT_THAT(r.head, HasSubstr("Access-Control-Allow-Origin: *"));
  EXPECT_EQ(r.decoded(), "id: 1\nevent: accepted\ndata: {}\n\nid: 2\nevent: done\ndata: {}\n\n");

  std::lock_guard lock(mu_);
  EXPECT_EQ(seen_.method, "POST");
  EXPECT_EQ(seen_.target, "/base/v1/ai/chat?v=2");
  EXPECT_EQ(seen_.body, R"({"text":"你好"})");
  // Host becomes the upstream's own, and the bearer is the sync token rather than the agent token
  // the client sent.
  EXPECT_EQ(seen_.header("Host"), upstream_->host());
  EXPECT_EQ(seen_.header("Authorization"), "Bearer sync-token-1");
  EXPECT_EQ(seen_.header("X-Tarvo-Client"), "tarvo-desktop/0.1.6");
  EXPECT_EQ(seen_.header("Content-Type"), "application/json");
  EXPECT_EQ(seen_.header("Last-Event-ID"), "7");
  EXPECT_FALSE(seen_.header("Origin"));
  EXPECT_FALSE(seen_.header("X-Forwarded-For"));
}

TEST_F(UpstreamTest, WithoutSyncTokenNoCredentialGoesOn) {
  // With no prefix the target is plain /v1/ai/chat, and with this token no Authorization header
  // goes on.
  auto proxy = Proxy(upstream_->origin(), "");
  EXPECT_EQ(Chat(*proxy).status, 202);
  std::lock_guard lock(mu_);
  EXPECT_EQ(seen_.target, "/v1/ai/chat");
  EXPECT_FALSE(seen_.header("Authorization"));
}

TEST_F(UpstreamTest, AnUnreachableServiceIs502) {
  const std::string origin = upstream_->origin();
  // Stopped before the proxy is built, so connecting fails and the proxy answers 502 with an
  // upstream_unavailable JSON error.
  upstream_->stop();
  auto proxy = Proxy(origin, "");
  auto r = Chat(*proxy);
  EXPECT_EQ(r.status, 502);
  EXPECT_THAT(r.head, HasSubstr("Content-Type: application/json"));
  EXPECT_EQ(r.body,
            "{\"error\":{\"code\":\"upstream_unavailable\",\"diagnostic_id\":\"\",\"message\":\"暂时连不上 Tarvo "
            "服务，请检查网络后重试\"}}\n");
}

TEST(RemoteChatTest, OriginsThatAreNotHttpAreRefused) {
  // Refused: a non-http scheme, a missing scheme, an empty host with or without a path, an empty
  // string and a file URL; each error quotes the origin as given.
  for (const std::string& origin : {"ftp://ai.example", "ai.example", "https://", "https:///path", "", "file:///etc"}) {
    auto r = RemoteChat::New(origin, [] { return std::string(); });
    ASSERT_FALSE(r) << origin;
    EXPECT_EQ(r.error().text(), "AI 服务地址无效: \"" + origin + "\"");
  }
  // The scheme is matched regardless of case, and a port and a path prefix are accepted.
  EXPECT_TRUE(RemoteChat::New("HTTPS://ai.example:8443/prefix/", [] { return std::string(); }));
}

}  // namespace
}  // namespace tarvo::desktop
