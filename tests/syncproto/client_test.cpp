/*
 * Tests the sync client and its helpers. Table tests cover which origins NormalizeOrigin accepts,
 * percent-escaping of path parts, JSON encoding of pushes and strict decoding of pulls, and
 * reading a service error message. ClientTest runs a loopback net::Server whose one route records
 * each request into seen_ and answers with answer_, both under mu_, after an optional delay_. A
 * Client pointed at server_->origin() then shows what goes on the wire and how statuses, bodies,
 * redirects, oversize answers and cancellation turn into results or errors.
 */
#include "syncproto/client.h"

#include <gtest/gtest.h>

#include <mutex>

#include "net/server.h"
#include "syncproto/wire.h"
#include "testing/result.h"

namespace tarvo::syncproto {
namespace {

using namespace std::chrono_literals;

// Whitespace and a trailing slash are dropped and the scheme is lower-cased, while host case is
// kept. http is accepted for localhost, loopback and the private ranges in the cases.
TEST(NormalizeOrigin, Accepted) {
  struct Case {
    std::string typed, want;
  };
  const Case cases[] = {
      {"  https://Sync.Example.COM/ ", "https://Sync.Example.COM"},
      {"HTTPS://sync.example", "https://sync.example"},
      {"https://sync.example:8443", "https://sync.example:8443"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"http://127.200.3.4", "http://127.200.3.4"},
      {"http://192.168.1.20:3000/", "http://192.168.1.20:3000"},
      {"http://10.0.0.5", "http://10.0.0.5"},
      {"http://172.20.0.1", "http://172.20.0.1"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://[::ffff:10.1.2.3]", "http://[::ffff:10.1.2.3]"},
      {"https://[2001:db8::1]", "https://[2001:db8::1]"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeOrigin(c.typed);
    ASSERT_OK(got) << c.typed;
    EXPECT_EQ(*got, c.want) << c.typed;
  }
}

TEST(NormalizeOrigin, Refused) {
  struct Case {
    std::string typed;
    const Error* want;
  };
  const Case cases[] = {
      {"http://172.32.0.1", &ErrOriginHTTPS},
      {"http://8.8.8.8", &ErrOriginHTTPS},
      {"http://sync.example", &ErrOriginHTTPS},
      {"http://[fc00::1]", &ErrOriginHTTPS},
      {"ftp://localhost", &ErrOriginHTTPS},
      {"http://localhost.evil.example", &ErrOriginHTTPS},
      {"https://sync.example/v1", &ErrOriginRoot},
      {"https://sync.example?", &ErrOriginRoot},
      {"https://sync.example/?a=1", &ErrOriginRoot},
      {"https://sync.example#top", &ErrOriginRoot},
      {"https://user:pw@sync.example", &ErrOriginRoot},
      {"https://@sync.example", &ErrOriginRoot},
      {"sync.example", &ErrOriginRoot},
      {"//sync.example", &ErrOriginRoot},
      {"https://", &ErrOriginRoot},
      {"https://:443", &ErrOriginRoot},
      {"https://sync.example:x", &ErrOriginRoot},
      {"https://sync example", &ErrOriginRoot},
      {"https://[::1", &ErrOriginRoot},
      {"", &ErrOriginRoot},
  };
  for (const auto& c : cases) {
    auto got = NormalizeOrigin(c.typed);
    ASSERT_FALSE(got) << c.typed;
    EXPECT_TRUE(Is(got.error(), *c.want)) << c.typed << ": " << got.error().text();
  }
}

// Letters, digits and - _ . ~ pass unchanged. Every other byte becomes %XX in upper-case hex, so
// the one CJK character becomes its three UTF-8 bytes.
TEST(PathEscape, EscapesEverythingButUnreserved) {
  EXPECT_EQ(PathEscape("dev-1_a.b~"), "dev-1_a.b~");
  EXPECT_EQ(PathEscape("a/b c?#%"), "a%2Fb%20c%3F%23%25");
  EXPECT_EQ(PathEscape("设"), "%E8%AE%BE");
}

TEST(Wire, ChangesEncodeDeletionsWithoutValue) {
  // The fields go positionally: store, key, value, deleted, base_version, modified_at. A deletion
  // with an empty value has no "value" key, and "<&>" is written unescaped.
  PushRequest push{{Change{"plans", "p1", jsjson::Raw{R"({"a":"<&>"})"}, false, 3, 1700},
                    Change{"kv", "profile", jsjson::Raw{}, true, 0, 1800}}};
  EXPECT_EQ(jsjson::Marshal(push).value(),
            R"({"changes":[{"store":"plans","key":"p1","value":{"a":"<&>"},"deleted":false,"base_version":3,)"
            R"("modified_at":1700},{"store":"kv","key":"profile","deleted":true,"base_version":0,"modified_at":1800}]})");
}

TEST(Wire, HostileAnswersFailToDecode) {
  const char* bad[] = {
      R"({"changes":{},"cursor":1})",                     // not an array
      R"({"changes":[],"cursor":"1"})",                   // cursor as text
      R"({"changes":[],"cursor":1.5})",                   // fraction
      R"({"changes":[],"cursor":99999999999999999999})",  // out of range
      R"({"changes":[{"version":"x"}]})",
      R"({"changes":[],"has_more":1})",
      R"({"changes":[)",
      "",
  };
  // Wrong types, fractions, out-of-range numbers, truncated text and an empty string must all fail
  // to decode.
  for (const char* text : bad) EXPECT_FALSE(jsjson::Decode<PullResult>(text)) << text;
  // Field names match regardless of case ("Changes"), unknown fields are ignored, and a null value
  // is kept as the raw text "null".
  auto ok = jsjson::Decode<PullResult>(
      R"({"Changes":[{"store":"plans","key":"p","value":null,"version":2,"extra":[1]}],"cursor":9,"has_more":true})");
  ASSERT_OK(ok);
  ASSERT_EQ(ok->changes.size(), 1u);
  EXPECT_EQ(ok->changes[0].value.text, "null");
  EXPECT_EQ(ok->cursor, 9);
  EXPECT_TRUE(ok->has_more);
}

TEST(ErrorMessage, ReadsTheServiceMessage) {
  // The message is read only when error.message is a string, with keys matched regardless of case;
  // anything else gives "".
  EXPECT_EQ(ErrorMessage(R"({"error":{"message":"x"}})"), "x");
  EXPECT_EQ(ErrorMessage(R"({"ERROR":{"Message":"y"}})"), "y");
  EXPECT_EQ(ErrorMessage(R"({"error":"flat"})"), "");
  EXPECT_EQ(ErrorMessage(R"({"error":{"message":5}})"), "");
  EXPECT_EQ(ErrorMessage("<html>"), "");
  EXPECT_EQ(ErrorMessage(""), "");
}

// A loopback service whose one route answers what the test sets.
class ClientTest : public ::testing::Test {
 protected:
  struct Seen {
    std::string method, target, auth, content_type, body;
  };

  void SetUp() override {
    net::ServerOptions o;
    // Accepts every head with a 1 MiB (1<<20 bytes) body limit.
    o.admit = [](const net::RequestHead&) { return net::Admission::Accept(1 << 20); };
    o.serve = [this](net::IncomingRequest& req, net::Exchange& x) {
      net::Answer a;
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.target, std::string(req.header("Authorization").value_or("")),
                         std::string(req.header("Content-Type").value_or("")), req.body});
        // answer_ is copied under the lock, and the delay and reply happen after it is released,
        // so the test thread is never blocked by a slow answer.
        a = answer_;
      }
      // Waiting on the exchange's context rather than sleeping lets it end early if the exchange
      // ends.
      if (delay_ > 0ms) x.context().Wait(delay_);
      x.respond(std::move(a));
    };
    server_ = std::move(net::Server::Start(std::move(o)).value());
  }

  void answer(int status, std::string body, std::vector<net::Header> headers = {}) {
    std::lock_guard lock(mu_);
    answer_ = net::Answer{status, std::move(headers), std::move(body)};
  }
  Seen last() {
    std::lock_guard lock(mu_);
    return seen_.back();
  }

  std::mutex mu_;
  net::Answer answer_;
  std::vector<Seen> seen_;
  std::chrono::milliseconds delay_{0};
  std::unique_ptr<net::Server> server_;
};

// The client adds the /v1 prefix and sends a JSON body with a trailing newline. The empty code
// field is omitted, and "<pc&>" is sent unescaped.
TEST_F(ClientTest, SendsJsonWithTokenAndDecodes) {
  answer(200, R"({"current":"d1","devices":[{"id":"d1","name":"n","platform":"desktop"}]})");
  Client c(server_->origin(), "tok");
  DeviceList list;
  ASSERT_OK(c.Request(Context::Background(), "POST", "/devices", DeviceRequest{.platform = "desktop", .name = "<pc&>", .code = ""}, &list));
  EXPECT_EQ(list.current, "d1");
  ASSERT_EQ(list.devices.size(), 1u);
  const Seen s = last();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.target, "/v1/devices");
  EXPECT_EQ(s.auth, "Bearer tok");
  EXPECT_EQ(s.content_type, "application/json");
  EXPECT_EQ(s.body, "{\"platform\":\"desktop\",\"name\":\"<pc&>\"}\n");
}

// An empty token sends no Authorization header, and kNoBody sends neither a body nor a
// Content-Type.
TEST_F(ClientTest, NoTokenNoBody) {
  answer(204, "");
  Client c(server_->origin(), "");
  ASSERT_OK(c.Request(Context::Background(), "GET", "/sync/pull?since=5", kNoBody));
  const Seen s = last();
  EXPECT_EQ(s.target, "/v1/sync/pull?since=5");
  EXPECT_EQ(s.auth, "");
  EXPECT_EQ(s.content_type, "");
  EXPECT_EQ(s.body, "");
}

TEST_F(ClientTest, ErrorAnswers) {
  struct Case {
    int status;
    std::string body, want;
  };
  // A non-empty string message becomes the error text. Otherwise, including the 70000-character
  // message, the text is a fixed one carrying the status.
  const Case cases[] = {
      {404, R"({"error":{"message":"x"}})", "x"},
      {500, "", "同步请求失败（500）"},
      {401, R"({"error":{"message":""}})", "同步请求失败（401）"},
      {503, "<html>busy</html>", "同步请求失败（503）"},
      {400, R"({"error":{"message":")" + std::string(70000, 'a') + "\"}}", "同步请求失败（400）"},
  };
  Client c(server_->origin(), "tok");
  for (const auto& k : cases) {
    answer(k.status, k.body);
    DeviceList out;
    Status st = c.Request(Context::Background(), "GET", "/devices", kNoBody, &out);
    ASSERT_FALSE(st) << k.status;
    EXPECT_EQ(st.error().text(), k.want);
    // Every failure here keeps its HTTP status, reachable through AsHTTPError.
    ASSERT_NE(AsHTTPError(st.error()), nullptr);
    EXPECT_EQ(AsHTTPError(st.error())->status, k.status);
  }
}

// The 302 comes back as an error with that status, and the server saw only the original target.
TEST_F(ClientTest, RedirectIsNotFollowed) {
  answer(302, "", {{"Location", server_->origin() + "/v1/elsewhere"}});
  Client c(server_->origin(), "");
  Status st = c.Request(Context::Background(), "GET", "/devices", kNoBody);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsStatus(st.error(), 302));
  EXPECT_EQ(last().target, "/v1/devices");
}

TEST_F(ClientTest, MalformedAndOversizedAnswersFail) {
  Client c(server_->origin(), "");
  PullResult out;
  answer(200, R"({"changes":"all"})");
  EXPECT_FALSE(c.Request(Context::Background(), "GET", "/sync/pull?since=0", kNoBody, &out));
  // kMaxAnswerBytes of padding alone pushes the body past the limit, so the client fails with
  // ErrAnswerTooLarge rather than decoding.
  answer(200, R"({"changes":[],"cursor":1,"pad":")" + std::string(kMaxAnswerBytes, 'x') + "\"}");
  Status st = c.Request(Context::Background(), "GET", "/sync/pull?since=0", kNoBody, &out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrAnswerTooLarge));
}

TEST_F(ClientTest, PathMustBeginWithSlash) {
  Client c(server_->origin(), "");
  Status st = c.Request(Context::Background(), "GET", "devices", kNoBody);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrBadPath));
}

// The route would wait 10s, but the 100ms timeout must end the request well under 5s; cancel()
// then releases the context.
TEST_F(ClientTest, CancelledContextEndsTheWait) {
  delay_ = 10s;
  answer(200, "{}");
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  Client c(server_->origin(), "");
  const auto start = std::chrono::steady_clock::now();
  Status st = c.Request(ctx, "GET", "/devices", kNoBody);
  EXPECT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  cancel();
}

}  // namespace
}  // namespace tarvo::syncproto
