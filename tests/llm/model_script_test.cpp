// The scripted model service the browser tests start: a script read from
// JSON is played to the real client, router and research calls apart from
// the main ones.
#include "fakes/model_script.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "llm/openai.h"
#include "testing/result.h"

namespace tarvo::llm {
namespace {

using ::testing::HasSubstr;

// Builds a request whose first message is the system text the fake uses to tell router, research
// and main calls apart.
Request WithSystem(std::string system) {
  Request r;
  r.Messages = {{"system", std::move(system)}, {"user", "hi"}};
  return r;
}

class ModelScriptTest : public ::testing::Test {
 protected:
  fakes::OpenAIServer server;
  net::Client client;

  // Parses the script and makes the fake server answer each request with the model's next entry
  // for that kind of call. The captured shared_ptr keeps the model alive inside the responder.
  void load(std::string_view script) {
    auto m = fakes::ScriptedModel::Parse(script);
    ASSERT_OK(m);
    model_ = std::make_shared<fakes::ScriptedModel>(std::move(*m));
    server.set_responder([m = model_](const fakes::ReceivedRequest& r) { return m->next(r); });
  }

  // Runs the real OpenAI client against the fake server, with a new provider per call and no event
  // callback.
  tarvo::Result<Result> call(const Request& req) {
    OpenAIConfig c;
    c.Name = "fake";
    c.BaseURL = server.base_url();
    c.APIKey = "sk-fake";
    c.Model = "m";
    c.HTTPClient = &client;
    auto p = NewOpenAI(std::move(c));
    if (!p) return Fail(p.error());
    return (*p)->Stream(Context::Background(), req, nullptr);
  }

 private:
  std::shared_ptr<fakes::ScriptedModel> model_;
};

// The router and main lists are used independently. The first, third and fourth calls take main
// entries in turn, and the fourth is the scripted 503. The second call takes the router entry. The
// script has no research list.
TEST_F(ModelScriptTest, PlaysEachKindOfCallFromItsOwnList) {
  load(R"({
    "router": [{"steps": [{"text": "{\"intent\":\"chat\"}"}, {"done": true}]}],
    "main": [
      {"steps": [{"text": "你"}, {"text": "好"}, {"usage": {"prompt_tokens": 9, "completion_tokens": 2}}, {"done": true}]},
      {"steps": [{"tool_call": {"index": 0, "id": "c1", "name": "query_calendar", "arguments": "{\"from\":\"2026-03-10\"}"}}, {"done": true}]},
      {"status": 503, "body": "{\"error\":{\"message\":\"busy\"}}"}
    ]})");
  // The two text steps join into one content, and the usage step sets InputTokens to 9.
  ASSERT_OK_AND_ASSIGN(Result first, call(WithSystem("你是 Tarvo 的排程助手")));
  EXPECT_EQ(first.Content, "你好");
  EXPECT_EQ(first.Usage.InputTokens, 9);
  ASSERT_OK_AND_ASSIGN(Result routed, call(WithSystem("你是 Tarvo 排程助手的「路由器」")));
  EXPECT_EQ(routed.Content, R"({"intent":"chat"})");
  ASSERT_OK_AND_ASSIGN(Result tool, call(WithSystem("")));
  ASSERT_EQ(tool.ToolCalls.size(), 1u);
  EXPECT_EQ(tool.ToolCalls[0].Function.Name, "query_calendar");
  EXPECT_EQ(tool.ToolCalls[0].Function.Arguments, R"({"from":"2026-03-10"})");
  auto busy = call(WithSystem(""));
  ASSERT_FALSE(busy.has_value());
  EXPECT_THAT(busy.error().text(), HasSubstr("503"));
  // Run out: a 500 that says so.
  auto none = call(WithSystem("你是资料检索助手，为制定计划补充外部事实。"));
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().text(), HasSubstr("no more research answers"));
}

// Each script must fail to parse. Where an error text is given, it names the list, index and step
// at fault. An empty expected text only requires a failure.
TEST(ModelScript, RefusesScriptsItCannotPlay) {
  struct Case {
    std::string_view script;
    std::string_view error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", ""},
           {"[]", ""},
           {R"({"main": {}})", ""},
           {R"({"main": [{"status": 99}]})", "main[0]: status out of range"},
           {R"({"main": [{"status": 500, "steps": [{"done": true}]}]})", "main[0]: only a 200 answer has steps"},
           {R"({"main": [{"body": "x"}]})", "main[0]: a 200 answer is streamed"},
           {R"({"router": [{"steps": [{"text": "a", "done": true}]}]})", "router[0].steps[0]: a step does exactly one thing"},
           {R"({"main": [{"steps": [{}]}]})", "main[0].steps[0]: a step does exactly one thing"},
           {R"({"main": [{"steps": [{"usage": 3}]}]})", "main[0].steps[0]: usage is an object"},
           {R"({"main": [{"steps": [{"pause_ms": -1}]}]})", "main[0].steps[0]: pause_ms out of range"},
           {R"({"main": [{"steps": [{"text": 5}]}]})", ""},
       }) {
    auto m = fakes::ScriptedModel::Parse(c.script);
    ASSERT_FALSE(m.has_value()) << c.script;
    EXPECT_THAT(m.error().text(), HasSubstr(std::string(c.error))) << c.script;
  }
}

// Only string content in a system message selects router or research. The same words in a user
// message count as main, as do text that isn't JSON, an empty object and non-string content.
TEST(ModelScript, TellsCallsApartByTheirSystemMessage) {
  EXPECT_EQ(fakes::KindOfCall(R"({"messages":[{"role":"system","content":"你是 Tarvo 排程助手的「路由器」"}]})"),
            fakes::CallKind::Router);
  EXPECT_EQ(fakes::KindOfCall(R"({"messages":[{"role":"system","content":"你是资料检索助手，…"}]})"),
            fakes::CallKind::Research);
  for (std::string_view body : {R"({"messages":[{"role":"user","content":"「路由器」"}]})", "not json", "{}",
                                R"({"messages":[{"role":"system","content":[1]}]})"})
    EXPECT_EQ(fakes::KindOfCall(body), fakes::CallKind::Main) << body;
}

}  // namespace
}  // namespace tarvo::llm
