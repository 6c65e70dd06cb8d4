/*
 * Tests the shared provider layer: the JSON wire form of Message and ToolSpec, middleware
 * composition with Wrap, call identity carried in a Context, the cache hit rate of Usage, and
 * HTTPError text and unwrapping. Echo and the tagging middleware record each step in one shared
 * trace. That lets the Wrap test check the order in which wrapped providers run and pass events
 * and results outward.
 */
#include "llm/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/result.h"

namespace tarvo::llm {
namespace {

TEST(Message, WireForm) {
  const std::vector<ToolCall> two = {{"c1", "function", {"f", "{}"}}, {"c2", "function", {"g", R"({"a":1})"}}};
  struct Case {
    Message m;
    std::string want;
  };
  // Empty content is null when tool calls are present and "" when they are not. HTML characters
  // are not escaped. tool_call_id appears only for a tool message. The server_tool_calls JSON is
  // compacted. Empty fields are omitted.
  const Case cases[] = {
      {{"assistant", "", two},
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"f",)"
       R"("arguments":"{}"}},{"id":"c2","type":"function","function":{"name":"g","arguments":"{\"a\":1}"}}]})"},
      {{"assistant", "x", two},
       R"({"role":"assistant","content":"x","tool_calls":[{"id":"c1","type":"function","function":{"name":"f",)"
       R"("arguments":"{}"}},{"id":"c2","type":"function","function":{"name":"g","arguments":"{\"a\":1}"}}]})"},
      {{"user", ""}, R"({"role":"user","content":""})"},
      {{"user", "<b>&"}, R"({"role":"user","content":"<b>&"})"},
      {{"tool", "42", {}, "c1"}, R"({"role":"tool","content":"42","tool_call_id":"c1"})"},
      {{"assistant", "a", {}, "", "why", R"([ {"q": 1} ])"},
       R"({"role":"assistant","content":"a","reasoning_content":"why","server_tool_calls":[{"q":1}]})"},
  };
  for (const auto& c : cases) {
    ASSERT_OK_AND_ASSIGN(auto json, jsjson::Marshal(c.m));
    EXPECT_EQ(json, c.want);
  }
}

TEST(ToolSpec, WireFormKeepsTheSchema) {
  const ToolSpec t{"n", "d", R"({"type":"object","properties":{"day":{"type":"string"}}})"};
  auto json = jsjson::Marshal(t);
  ASSERT_TRUE(json);
  // The generated keys come out alphabetically, while the schema's own keys keep their given order
  // (type before properties).
  EXPECT_EQ(*json, R"({"function":{"description":"d","name":"n","parameters":{"type":"object","properties":)"
                   R"({"day":{"type":"string"}}}},"type":"function"})");
}

// A provider that notes what passes through it.
class Echo : public Provider {
 public:
  // Holds a reference, so the trace vector must outlive the provider.
  explicit Echo(std::vector<std::string>& trace) : trace_(trace) {}
  std::string Name() const override { return "echo"; }
  tarvo::Result<Result> Stream(const Context&, const Request&, const EventFn& onEvent) const override {
    trace_.push_back("p");
    // Sends one "t" event and answers "r", giving the middleware something to tag on both paths.
    emit(onEvent, Event{EventText, "t", {}});
    Result r;
    r.Content = "r";
    return r;
  }

 private:
  std::vector<std::string>& trace_;
};

Middleware tagging(std::string tag, std::vector<std::string>& trace) {
  // Each layer appends its tag to every event text and to the result content, and records in,
  // event and out steps in the trace.
  return [tag, &trace](ProviderPtr next) -> ProviderPtr {
    return std::make_shared<providerFunc>(
        next,
        [tag, next, &trace](const Context& ctx, const Request& req, const EventFn& onEvent) -> tarvo::Result<Result> {
          trace.push_back(tag + " in");
          auto r = next->Stream(ctx, req, [&](const Event& e) {
            trace.push_back(tag + " event");
            emit(onEvent, Event{e.Kind, e.Text + tag, e.Provider});
          });
          trace.push_back(tag + " out");
          r->Content += tag;
          return r;
        });
  };
}

TEST(Wrap, FirstMiddlewareIsOutermost) {
  std::vector<std::string> trace;
  auto p = std::make_shared<Echo>(trace);
  // With no middleware, Wrap returns the same pointer.
  EXPECT_EQ(Wrap(p, {}), p);

  auto wrapped = Wrap(p, {tagging("a", trace), tagging("b", trace)});
  EXPECT_EQ(wrapped->Name(), "echo");
  std::vector<std::string> texts;
  auto r = wrapped->Stream(Context::Background(), {}, [&](const Event& e) { texts.push_back(e.Text); });
  ASSERT_TRUE(r);
  // The inner tag is applied first, so "r" becomes "rb" and then "rba". The first middleware in
  // the list is the outermost.
  EXPECT_EQ(r->Content, "rba");
  EXPECT_THAT(texts, ::testing::ElementsAre("tba"));
  // Calls enter outermost first, while events and returns pass innermost first.
  EXPECT_THAT(trace, ::testing::ElementsAre("a in", "b in", "p", "b event", "a event", "b out", "a out"));
}

TEST(CallInfo, TravelsInTheContext) {
  // A context without a call gives an empty CallInfo.
  EXPECT_EQ(CallFrom(Context::Background()), CallInfo{});
  const CallInfo info{"req-1", 2, 3};
  auto ctx = WithCall(Context::Background(), info);
  EXPECT_EQ(CallFrom(ctx), info);
  auto [child, cancel] = Context::WithCancel(ctx);
  // Child contexts inherit the call identity, and WithCall on a child overrides it.
  EXPECT_EQ(CallFrom(child), info);
  EXPECT_EQ(CallFrom(WithCall(child, {"req-2", 1, 0})), (CallInfo{"req-2", 1, 0}));
  // A plain CallInfo stored by someone else is not the call identity.
  EXPECT_EQ(CallFrom(Context::WithValue(Context::Background(), info)), CallInfo{});
}

// The rate is cache hits over prompt tokens, e.g. 250 / 1000 = 0.25. It is 0 when prompt tokens
// are 0, even with hits.
TEST(Usage, CacheHitRate) {
  EXPECT_EQ(cacheHitRate({0, 0, 0, 0}), 0);
  EXPECT_EQ(cacheHitRate({0, 0, 5, 0}), 0);
  EXPECT_EQ(cacheHitRate({1000, 0, 0, 1000}), 0);
  EXPECT_DOUBLE_EQ(cacheHitRate({1000, 0, 250, 750}), 0.25);
}

TEST(HTTPError, TextAndDetail) {
  auto err = NewHTTPError("deepseek", 429, "busy");
  EXPECT_EQ(err.text(), "llm_http_429 (deepseek): busy");
  // As finds the HTTPError through a tarvo::Wrap layer and keeps its fields.
  const HTTPError* h = As<HTTPError>(tarvo::Wrap(err, "outer"));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Status, 429);
  EXPECT_EQ(h->Provider, "deepseek");
  EXPECT_EQ(h->Body, "busy");
}

}  // namespace
}  // namespace tarvo::llm
