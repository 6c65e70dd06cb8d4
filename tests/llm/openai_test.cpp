/*
 * Tests the OpenAI-compatible streaming chat client against a fake HTTP server. Each test queues a
 * scripted reply on the server and builds a provider from a config that points at it. It then runs
 * one Stream call, recording every event and the elapsed time, and checks the returned Result, the
 * events and the requests the server recorded. The fixture's play helpers chain these steps; tests
 * use run directly when they change the request or the context. The cancellation test also reads
 * Linux's /proc to count client sockets and threads before and after a call.
 */
#include "llm/openai.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/openai_server.h"
#include "testing/result.h"

namespace tarvo::llm {
namespace {

using namespace std::chrono_literals;
using fakes::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

// Tests check that this key reaches the Authorization header and that it is masked or absent in
// every error text.
constexpr std::string_view kKey = "sk-test-9f8e7d6c5b4a";

// Outcome of one Stream call, filled by run.
struct Call {
  // Starts as a failure, so a Call that never went through run reads as an error rather than as an
  // empty success.
  tarvo::Result<Result> result = Fail("not run");
  std::vector<Event> events;
  // Wall time of the whole Stream call; tests use it to bound how promptly timeouts and
  // cancellation return.
  std::chrono::steady_clock::duration took{};

  // Keeps only EventText events in arrival order, so assertions about streamed text ignore
  // thinking events.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.Kind == EventText) out.push_back(e.Text);
    return out;
  }
};

// Client-side sockets that are connecting or connected to port.
int client_sockets_to(int port) {
  int n = 0;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  // Skips the column-header line.
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    // Reads the first four whitespace-separated columns: slot, local address, remote address and
    // state. Addresses are hex "IP:port".
    f >> slot >> local >> remote >> state;
    // The port after the colon is parsed in base 16, so a remote of "0100007F:1F90" gives 8080.
    // Only /proc/net/tcp (IPv4) is read.
    const int remote_port = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
    // In the kernel's TCP state numbering, 01 is ESTABLISHED and 02 is SYN_SENT, so half-open
    // connects count too.
    if (remote_port == port && (state == "01" || state == "02")) ++n;
  }
  return n;
}

// Threads of the process apart from the fake server's own ("net-…"),
// which come and go with its load.
int thread_count() {
  int n = 0;
  // Each entry under /proc/self/task is one thread of this process, and its comm file holds the
  // thread name.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    // Threads whose name starts with "net-" are excluded.
    n += name.starts_with("net-") ? 0 : 1;
  }
  return n;
}

// Gives each test a fresh fake server and HTTP client, plus helpers to build providers and run
// calls against them.
class OpenAITest : public ::testing::Test {
 protected:
  fakes::OpenAIServer server;
  // Members are destroyed in reverse declaration order, so keeping client after server is what
  // makes the client go first.
  net::Client client;  // closes its connections before the server stops

  // A complete, valid config pointing at the fake server; tests change copies of it to reach other
  // branches.
  OpenAIConfig config() {
    OpenAIConfig c;
    c.Name = "test";
    c.BaseURL = server.base_url();
    c.APIKey = std::string(kKey);
    c.Model = "m1";
    c.HTTPClient = &client;
    return c;
  }

  // NewOpenAI returns a Result; a rejected config is recorded as a test failure here.
  std::shared_ptr<OpenAI> make(OpenAIConfig c) {
    auto p = NewOpenAI(std::move(c));
    EXPECT_OK(p);
    return *p;
  }

  static Request hello() {
    Request r;
    r.Messages = {{"user", "hi"}};
    return r;
  }

  // Defaults to a single user "hi" message and a background context. The callback appends events
  // in the order Stream delivers them, and took covers the whole call, including connecting.
  static Call run(const Provider& p, const Request& req = hello(), const Context& ctx = Context::Background()) {
    Call c;
    const auto start = std::chrono::steady_clock::now();
    c.result = p.Stream(ctx, req, [&](const Event& e) { c.events.push_back(e); });
    c.took = std::chrono::steady_clock::now() - start;
    return c;
  }

  // The reply is queued before the provider is built and called, so it is what the call's request
  // is answered with.
  Call play(Reply reply, OpenAIConfig c) {
    server.enqueue(std::move(reply));
    return run(*make(std::move(c)));
  }
  Call play(Reply reply) { return play(std::move(reply), config()); }
};

TEST_F(OpenAITest, StreamsTextThroughEventsAndResult) {
  // Pieces of three bytes split every line and every Chinese character.
  auto c = play(Reply::Stream()
                    .pieces(3)
                    .text("你")
                    .text("好")
                    .usage(R"({"prompt_tokens":1000,"completion_tokens":7,"prompt_cache_hit_tokens":600})")
                    .done());
  // The reply is cut into 3-byte pieces, so the parser must reassemble both lines and multi-byte
  // UTF-8 characters across reads.
  ASSERT_OK(c.result);
  EXPECT_THAT(c.texts(), ::testing::ElementsAre("你", "好"));
  EXPECT_EQ(c.result->Content, "你好");
  EXPECT_EQ(c.result->Provider, "test");
  EXPECT_EQ(c.result->Model, "m1");
  // With no cache-miss count given, the fourth field is derived as prompt minus cache hits: 1000 -
  // 600 = 400.
  EXPECT_EQ(c.result->Usage, (Usage{1000, 7, 600, 400}));

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Accept"), "text/event-stream");
  // The exact string pins the key order. max_tokens falls back to 3200 when neither the config nor
  // the request sets one, and usage is always requested on streams.
  EXPECT_EQ(reqs[0].body, R"({"model":"m1","stream":true,"stream_options":{"include_usage":true},"max_tokens":3200,)"
                          R"("messages":[{"role":"user","content":"hi"}]})");
}

TEST_F(OpenAITest, OnlyDataLinesCountAndDoneDoesNotEndTheStream) {
  auto c = play(Reply::Stream()
                    .line("event: message")
                    .line("id: 7")
                    .line(": ping")
                    .line("")
                    .line(R"(data:{"choices":[{"delta":{"content":"a"}}]})")  // no space after the colon
                    .line("data: {broken")
                    .line("data:   ")
                    .line(R"(data: {"choices":[{"delta":{"content":1}}]})")  // wrong type: skipped
                    .write("data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\r\n\r\n")
                    .line("data:[DONE]")
                    .line(R"(DATA: {"choices":[{"delta":{"content":"x"}}]})")
                    .line(R"(data: {"choices":[{"delta":{"content":"c"}}]})")
                    .write(R"(data: {"choices":[{"delta":{"content":"d"}}]})"));  // last line, no line feed
  // Only lines beginning with lowercase "data:" are read, with or without a space. Broken JSON,
  // blank data and a content of the wrong type are skipped. CRLF endings are accepted, "[DONE]"
  // does not stop reading, and a final line without a line feed is still handled.
  ASSERT_OK(c.result);
  EXPECT_THAT(c.texts(), ::testing::ElementsAre("a", "b", "c", "d"));
  EXPECT_EQ(c.result->Content, "abcd");
}

TEST_F(OpenAITest, ReasoningAndServerToolRecords) {
  auto c = play(Reply::Stream()
                    .reasoning("think ")
                    .reasoning("more")
                    .data(R"({"choices":[{"delta":{"server_tool_calls":[{"q":1}]}}]})")
                    .data(R"({"choices":[{"delta":{"server_tool_calls":null}}]})")
                    .text("ok")
                    .done());
  ASSERT_TRUE(c.result);
  // Two reasoning deltas give two thinking events and the text one event. The server_tool_calls
  // deltas emit nothing.
  ASSERT_EQ(c.events.size(), 3u);
  EXPECT_EQ(c.events[0].Kind, EventThinking);
  // Thinking events carry no text; the reasoning reaches callers only through Result.Reasoning.
  EXPECT_EQ(c.events[0].Text, "");
  EXPECT_EQ(c.events[1].Kind, EventThinking);
  EXPECT_EQ(c.events[2].Kind, EventText);
  EXPECT_EQ(c.result->Reasoning, "think more");
  // The later "server_tool_calls": null does not overwrite the earlier record.
  EXPECT_EQ(c.result->ServerToolCalls, R"([{"q":1}])");
  EXPECT_EQ(c.result->Content, "ok");
}

TEST_F(OpenAITest, ToolCallIncrementsGatherIntoSlots) {
  auto c = play(Reply::Stream()
                    .toolCall(0, "c1", "query_", R"({"from":)")
                    .toolCall(0, "", "calendar", R"("2024-05-01"})")
                    .toolCall(std::nullopt, "c2", "a", "{}")  // no index: a new slot (1)
                    .toolCall(std::nullopt, "c3", "b", "{}")  // and another (2)
                    .toolCall(70, "c70", "dropped", "{}")
                    .toolCall(-1, "cm", "dropped", "{}")
                    .toolCall(4, "c4", "", "{}")  // arguments only: not a call
                    .toolCall(3, "c5", "e", "")
                    .done());
  // Deltas with the same index append to one slot's name and arguments, keeping the first
  // non-empty id. A delta without an index opens the next slot (1, then 2). Indexes 70 and -1 are
  // dropped, and a slot that never got a name is dropped. The rest come out in slot order, with
  // type "function".
  ASSERT_OK(c.result);
  EXPECT_THAT(c.result->ToolCalls,
              ::testing::ElementsAre(ToolCall{"c1", "function", {"query_calendar", R"({"from":"2024-05-01"})"}},
                                     ToolCall{"c2", "function", {"a", "{}"}}, ToolCall{"c3", "function", {"b", "{}"}},
                                     ToolCall{"c5", "function", {"e", ""}}));
  // Tool-call deltas produce no events.
  EXPECT_TRUE(c.events.empty());
}

TEST_F(OpenAITest, UsageMapping) {
  struct Case {
    std::string usage;
    Usage want;
  };
  // For example, prompt 1000 with cached_tokens 300 gives a miss of 700. An explicit miss of 5 is
  // used as given. Prompt 5 with 10 hits gives a miss of 0, not -5. Prompt 100 with no cache
  // fields gives a miss of 0.
  const Case cases[] = {
      {R"({"prompt_tokens":1000,"prompt_cache_hit_tokens":600})", {1000, 0, 600, 400}},
      {R"({"prompt_tokens":1000,"prompt_tokens_details":{"cached_tokens":300}})", {1000, 0, 300, 700}},
      {R"({"prompt_tokens":100})", {100, 0, 0, 0}},
      {R"({"prompt_tokens":100,"prompt_cache_hit_tokens":10,"prompt_cache_miss_tokens":5})", {100, 0, 10, 5}},
      {R"({"prompt_tokens":5,"prompt_cache_hit_tokens":10})", {5, 0, 10, 0}},
  };
  for (const auto& tc : cases) {
    auto c = play(Reply::Stream().text("x").usage(tc.usage));
    ASSERT_TRUE(c.result) << tc.usage;
    EXPECT_EQ(c.result->Usage, tc.want) << tc.usage;
  }
  // A later usage replaces an earlier one.
  auto c = play(Reply::Stream().usage(R"({"prompt_tokens":1})").usage(R"({"completion_tokens":2})"));
  ASSERT_TRUE(c.result);
  // The later usage replaces the earlier one whole, so prompt_tokens goes back to 0 instead of
  // being merged.
  EXPECT_EQ(c.result->Usage, (Usage{0, 2, 0, 0}));
}

TEST_F(OpenAITest, RequestBodies) {
  const ToolSpec tool{"lookup", "finds", R"({"type":"object"})"};
  Message assistant{"assistant", "", {{"c1", "function", {"lookup", "{}"}}}, "", "why", R"([{"s":1}])"};
  Message toolAnswer{"tool", "42", {}, "c1"};
  struct Case {
    std::string name;
    std::function<void(OpenAIConfig&)> cfg;
    Request req;
    std::string want;
  };
  // Request field order is messages, tools, max tokens, light, web.
  auto req = [](std::vector<Message> m, std::vector<ToolSpec> tools = {}, bool light = false, bool web = false,
                int64_t max = 0) {
    return Request{std::move(m), std::move(tools), max, light, web};
  };
  const std::string head = R"("model":"m1","stream":true,"stream_options":{"include_usage":true},)";
  // A "thinking disabled" object leads the body for a light call with ThinkingToggle, or for a
  // tool answer with DisableThinkingWithTools. The request's token limit (50) beats the config's
  // (100), which beats the 3200 default. EchoReasoning adds reasoning_content and
  // server_tool_calls to assistant messages. Web tools need both WebTools and the request's web
  // flag, and follow any function tools. tool_choice "auto" appears only with function tools.
  const std::vector<Case> cases = {
      {"light call with thinking toggle", [](OpenAIConfig& c) { c.ThinkingToggle = true; },
       req({{"user", "hi"}}, {}, true),
       R"({"thinking":{"type":"disabled"},)" + head +
           R"("max_tokens":3200,"messages":[{"role":"user","content":"hi"}]})"},
      {"full call with thinking toggle", [](OpenAIConfig& c) { c.ThinkingToggle = true; }, req({{"user", "hi"}}),
       "{" + head + R"("max_tokens":3200,"messages":[{"role":"user","content":"hi"}]})"},
      {"tool message with thinking off for tools", [](OpenAIConfig& c) { c.DisableThinkingWithTools = true; },
       req({toolAnswer}),
       R"({"thinking":{"type":"disabled"},)" + head +
           R"("max_tokens":3200,"messages":[{"role":"tool","content":"42","tool_call_id":"c1"}]})"},
      {"function tools, echoing reasoning, own token limit",
       [](OpenAIConfig& c) {
         c.EchoReasoning = true;
         c.MaxTokens = 100;
       },
       req({assistant}, {tool}, false, false, 50),
       "{" + head +
           R"("max_tokens":50,"messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
           R"("function":{"name":"lookup","arguments":"{}"}}],"reasoning_content":"why","server_tool_calls":[{"s":1}]}],)"
           R"("tools":[{"function":{"description":"finds","name":"lookup","parameters":{"type":"object"}},"type":"function"}],)"
           R"("tool_choice":"auto"})"},
      {"reasoning not echoed", [](OpenAIConfig& c) { c.MaxTokens = 100; }, req({assistant}),
       "{" + head +
           R"("max_tokens":100,"messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
           R"("function":{"name":"lookup","arguments":"{}"}}]}]})"},
      {"web asked of a service without web tools", [](OpenAIConfig&) {}, req({{"user", "hi"}}, {}, false, true),
       "{" + head + R"("max_tokens":3200,"messages":[{"role":"user","content":"hi"}]})"},
      {"web tools alone", [](OpenAIConfig& c) { c.WebTools = true; }, req({{"user", "hi"}}, {}, false, true),
       "{" + head +
           R"("max_tokens":3200,"messages":[{"role":"user","content":"hi"}],)"
           R"("tools":[{"type":"deepseek_web_search"},{"type":"deepseek_read_url"}]})"},
      {"web tools after function tools", [](OpenAIConfig& c) { c.WebTools = true; },
       req({{"user", "hi"}}, {tool}, false, true),
       "{" + head +
           R"("max_tokens":3200,"messages":[{"role":"user","content":"hi"}],)"
           R"("tools":[{"function":{"description":"finds","name":"lookup","parameters":{"type":"object"}},"type":"function"},)"
           R"({"type":"deepseek_web_search"},{"type":"deepseek_read_url"}],"tool_choice":"auto"})"},
  };
  // Each case queues a stream that ends at once, so the call succeeds and the last recorded body
  // is the one this case sent.
  for (const auto& tc : cases) {
    OpenAIConfig cfg = config();
    tc.cfg(cfg);
    server.enqueue(Reply::Stream().done());
    auto c = run(*make(cfg), tc.req);
    ASSERT_OK(c.result) << tc.name;
    EXPECT_EQ(server.requests().back().body, tc.want) << tc.name;
  }
}

TEST_F(OpenAITest, RequestThatCannotBeEncoded) {
  server.enqueue(Reply::Stream().done());
  Request req = hello();
  req.Tools = {{"t", "d", "{not json"}};
  auto c = run(*make(config()), req);
  // An invalid parameters schema fails while building the body, before any connection is made.
  ASSERT_FALSE(c.result);
  EXPECT_THAT(c.result.error().text(), ::testing::StartsWith("llm: 编码请求: "));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(OpenAITest, ErrorStatusKeepsTheFirst512BytesOfTheBodyWithTheKeyMasked) {
  const std::string key(kKey);
  // The key the service echoed is masked first, then the body is cut.
  auto padded = [](std::string s, size_t n, char c) {
    s.resize(n, c);
    return s;
  };
  // Masking happens before the 512-byte cut. In the third case, masking the first key shortens the
  // body by key size minus 3. The second key, which began at byte 513, then starts at 516 minus
  // key size, inside the kept part, and is masked whole rather than cut into an unmasked prefix.
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"key at the start", padded(key + " is not valid; ", 2048, 'x'), padded("*** is not valid; ", 512, 'x')},
      {"key across byte 512", padded(std::string(500, 'x') + key, 2048, 'y'),
       padded(std::string(500, 'x') + "***", 512, 'y')},
      {"key moved across byte 512 by an earlier mask", padded(key + std::string(513 - key.size(), 'x') + key, 600, 'y'),
       padded("***" + std::string(513 - key.size(), 'x') + "***", 512, 'y')},
      {"short body", key + " bad", "*** bad"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = play(Reply::Status(401, tc.body));
    ASSERT_FALSE(c.result);
    const HTTPError* h = As<HTTPError>(c.result.error());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Status, 401);
    EXPECT_EQ(h->Provider, "test");
    EXPECT_EQ(h->Body, tc.want);
    // The error text is "llm_http_<status> (<provider>): <kept body>".
    EXPECT_EQ(c.result.error().text(), "llm_http_401 (test): " + tc.want);
    // No prefix of the key survives in the kept body.
    EXPECT_THAT(h->Body, Not(HasSubstr(key.substr(0, 4))));
  }
}

TEST_F(OpenAITest, PlainJsonAnswer) {
  auto c = play(Reply::Json(R"({"choices":[{"message":{"content":"ok","reasoning_content":"r",)"
                            R"("tool_calls":[{"id":"t1","type":"function","function":{"name":"f","arguments":"{}"}}],)"
                            R"("server_tool_calls":{"a":[]}}}],"usage":{"prompt_tokens":3,"completion_tokens":1}})"));
  ASSERT_OK(c.result);
  // A non-streamed answer still gives one thinking event and one text event carrying the full
  // content.
  ASSERT_EQ(c.events.size(), 2u);
  EXPECT_EQ(c.events[0].Kind, EventThinking);
  EXPECT_EQ(c.events[1].Kind, EventText);
  EXPECT_EQ(c.events[1].Text, "ok");
  EXPECT_EQ(c.result->Content, "ok");
  EXPECT_EQ(c.result->Reasoning, "r");
  EXPECT_THAT(c.result->ToolCalls, ::testing::ElementsAre(ToolCall{"t1", "function", {"f", "{}"}}));
  // server_tool_calls is kept as raw JSON even when it is an object; usage without cache fields
  // gives zero hits and misses.
  EXPECT_EQ(c.result->ServerToolCalls, R"({"a":[]})");
  EXPECT_EQ(c.result->Usage, (Usage{3, 1, 0, 0}));
  EXPECT_EQ(c.result->Provider, "test");

  auto broken = play(Reply::Json("<html>busy</html>"));
  ASSERT_FALSE(broken.result);
  // A body that is not JSON fails with a parse error instead of an empty answer.
  EXPECT_THAT(broken.result.error().text(), ::testing::StartsWith("llm: 解析非流式响应: "));
}

TEST_F(OpenAITest, ConnectTimeoutEndsAtTheFirstLine) {
  OpenAIConfig quick = config();
  quick.ConnectTimeout = 300ms;

  // Headers, then nothing.
  auto silent = play(Reply::Stream().pause(30s), quick);
  ASSERT_FALSE(silent.result);
  EXPECT_TRUE(Is(silent.result.error(), ErrConnectTimeout)) << silent.result.error().text();
  EXPECT_EQ(silent.result.error().text(), "llm_connect_timeout");
  // Returning well before the 30 s pause shows the 300 ms limit cut the wait short.
  EXPECT_LT(silent.took, 5s);

  // A first line in time: the pause afterwards is not bounded by the limit.
  auto slow = play(Reply::Stream().text("a").pause(900ms).text("b").done(), quick);
  ASSERT_OK(slow.result);
  EXPECT_EQ(slow.result->Content, "ab");

  // A plain answer is bounded as a whole.
  auto plain = play(Reply::Json(R"({"choices":[)").pause(30s).write("]}"), quick);
  ASSERT_FALSE(plain.result);
  EXPECT_TRUE(Is(plain.result.error(), ErrConnectTimeout)) << plain.result.error().text();
}

TEST_F(OpenAITest, LinesLongerThanTheLimitEndTheCall) {
  // 100 bytes over kMaxLineBytes in content alone, so the data line is surely too long.
  const std::string huge(kMaxLineBytes + 100, 'x');
  auto c = play(Reply::Stream().text("before").data(R"({"choices":[{"delta":{"content":")" + huge + R"("}}]})"));
  ASSERT_FALSE(c.result);
  EXPECT_TRUE(Is(c.result.error(), ErrLineTooLong));
  EXPECT_EQ(c.result.error().text(), "llm_sse_line_too_long");
  EXPECT_THAT(c.texts(), ::testing::ElementsAre("before"));  // delivered events stay delivered

  // A long line under the limit is fine.
  const std::string big(kMaxLineBytes - 100, 'y');
  auto ok = play(Reply::Stream().data(R"({"choices":[{"delta":{"content":")" + big + R"("}}]})"));
  ASSERT_OK(ok.result);
  EXPECT_EQ(ok.result->Content, big);
}

TEST_F(OpenAITest, ConnectionDroppedMidStream) {
  auto c = play(Reply::Stream().text("par").drop());
  ASSERT_FALSE(c.result);
  // The error names the method and URL. base_url already ends in /v1, matching the
  // /v1/chat/completions path the server sees.
  EXPECT_THAT(c.result.error().text(), HasSubstr("POST " + server.base_url() + "/chat/completions: "));
  EXPECT_THAT(c.texts(), ::testing::ElementsAre("par"));
}

TEST_F(OpenAITest, EmptyStreamIsAnEmptyAnswer) {
  // A stream that closes with no data and no [DONE] counts as success with empty content and no
  // events.
  auto c = play(Reply::Stream());
  ASSERT_OK(c.result);
  EXPECT_EQ(c.result->Content, "");
  EXPECT_TRUE(c.events.empty());
}

// Cancelling a call returns promptly in each phase and leaves neither a
// thread nor a connection behind.
TEST_F(OpenAITest, CancellationInEveryPhase) {
  // A port that never answers keeps the call in the connect phase.
  fakes::UnansweredPort unanswered;
  struct Phase {
    std::string name;
    std::string base_url;
    int port;
    std::optional<Reply> reply;
    std::vector<std::string> texts;
  };
  std::vector<Phase> phases;
  phases.push_back({"connecting", unanswered.base_url(), unanswered.port(), std::nullopt, {}});
  phases.push_back({"waiting for the first line", server.base_url(), server.port(), Reply::Stream().pause(30s), {}});
  // Only "a" arrives before the cancel at 200 ms; "b" is after the 30 s pause.
  phases.push_back(
      {"streaming", server.base_url(), server.port(), Reply::Stream().text("a").pause(30s).text("b"), {"a"}});

  server.enqueue(Reply::Stream().text("warm").done());
  ASSERT_TRUE(run(*make(config())).result);  // brings up the threads a first call needs

  for (auto& ph : phases) {
    if (ph.reply) server.enqueue(*ph.reply);
    OpenAIConfig cfg = config();
    cfg.BaseURL = ph.base_url;
    auto p = make(cfg);
    // The baselines are taken after the warm-up call and before this call, so only leftovers from
    // this call change them.
    const int sockets = client_sockets_to(ph.port);
    const int threads = thread_count();

    // Cancellation comes from another thread after 200 ms while Stream blocks this one.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread canceller([&cancel] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    auto c = run(*p, hello(), ctx);
    canceller.join();

    ASSERT_FALSE(c.result) << ph.name;
    EXPECT_TRUE(Is(c.result.error(), ErrCanceled)) << ph.name << ": " << c.result.error().text();
    // Two seconds against 30-second pauses: the call must return soon after cancel, not when the
    // pause ends.
    EXPECT_LT(c.took, 2s) << ph.name;
    EXPECT_EQ(c.texts(), ph.texts) << ph.name;
    // Socket and thread counts back at their baselines show the cancelled call left no connection
    // or worker behind.
    EXPECT_EQ(client_sockets_to(ph.port), sockets) << ph.name;
    EXPECT_EQ(thread_count(), threads) << ph.name;
  }
}

TEST_F(OpenAITest, Construction) {
  struct Case {
    std::function<void(OpenAIConfig&)> change;
    std::string error;
  };
  // Any empty BaseURL, APIKey or Model fails construction. The message quotes Name as configured,
  // even when empty.
  const Case cases[] = {
      {[](OpenAIConfig& c) { c.BaseURL.clear(); }, R"(llm: 提供方 "test" 缺少 BaseURL/APIKey/Model)"},
      {[](OpenAIConfig& c) { c.APIKey.clear(); }, R"(llm: 提供方 "test" 缺少 BaseURL/APIKey/Model)"},
      {[](OpenAIConfig& c) {
         c.Name.clear();
         c.Model.clear();
       },
       R"(llm: 提供方 "" 缺少 BaseURL/APIKey/Model)"},
      // The configured name, not the model standing in for an empty one.
      {[](OpenAIConfig& c) {
         c.Name.clear();
         c.APIKey.clear();
       },
       R"(llm: 提供方 "" 缺少 BaseURL/APIKey/Model)"},
  };
  for (const auto& tc : cases) {
    OpenAIConfig cfg = config();
    tc.change(cfg);
    auto p = NewOpenAI(cfg);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), tc.error);
    // Error texts never include the API key.
    EXPECT_THAT(p.error().text(), Not(HasSubstr(kKey)));
  }

  OpenAIConfig unnamed = config();
  unnamed.Name.clear();
  // Trailing slashes on BaseURL are trimmed before "/chat/completions" is appended, giving
  // "/api/chat/completions".
  unnamed.BaseURL = "http://127.0.0.1:" + std::to_string(server.port()) + "/api//";
  auto p = make(unnamed);
  // An empty Name falls back to the model, both for Name() and for Result.Provider.
  EXPECT_EQ(p->Name(), "m1");
  EXPECT_EQ(p->Model(), "m1");
  server.enqueue(Reply::Stream().done());
  auto c = run(*p);
  ASSERT_TRUE(c.result);
  EXPECT_EQ(c.result->Provider, "m1");
  EXPECT_EQ(server.requests().back().path, "/api/chat/completions");
}

}  // namespace
}  // namespace tarvo::llm
