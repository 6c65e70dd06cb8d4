// The turn pipeline through Chat::run: a scripted model and router, every
// frame collected as the client would get it, and the history window the
// model is given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/chat.h"
#include "agent/internal/history.h"
#include "base/log.h"
#include "base/text.h"
#include "base/trace.h"
#include "llm/scripted_provider.h"

namespace tarvo::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One scripted model call: its text pieces are streamed and joined into the
// answer, unless it fails.
struct Call {
  // Each piece goes out as its own text event and is appended to the answer in order; with no
  // pieces the call streams nothing and answers with empty content.
  std::vector<std::string> pieces{};
  // When set, the call returns this error after the during hook has run, so none of the pieces are
  // streamed.
  std::optional<Error> error{};
  // Runs first, with the call's context.
  std::function<void(const Context&)> during{};
};

// A model that answers its calls in order (the last one over again) and
// keeps every request.
class Model {
 public:
  // The script and the recorded requests live in one shared State, so every provider made by
  // provider() reads the same script and its requests show up in requests().
  explicit Model(std::vector<Call> calls) : state_(std::make_shared<State>()) { state_->calls = std::move(calls); }

  // Each call builds a fresh provider named "main"; its lambda holds its own shared_ptr to the
  // State, so it keeps the script alive and adds to the same request list.
  llm::ProviderPtr provider() const {
    return std::make_shared<llm::ScriptedProvider>(
        "main", [st = state_](const Context& ctx, const llm::Request& req,
                              const llm::EventFn& on) -> tarvo::Result<llm::Result> {
          Call call;
          {
            // The mutex is held only while the request is recorded and its Call picked; the during
            // hook and the streaming run outside it, so a hook that blocks on its context holds no
            // lock.
            std::lock_guard lock(st->mu);
            st->requests.push_back(req);
            // The request count picks the script entry and stops at the last one: with two calls,
            // requests one, two and three get entries 0, 1 and 1, which is how a single Call
            // answers every repair attempt.
            call = st->calls[std::min(st->requests.size(), st->calls.size()) - 1];
          }
          // The hook runs before the error check, so a failing call can still cancel the turn or
          // use up time.
          if (call.during) call.during(ctx);
          if (call.error) return Fail(*call.error);
          // Provider "main" and model "m1" are what the run metadata and the attempt log are
          // expected to report.
          llm::Result r{.Provider = "main", .Model = "m1"};
          for (const std::string& piece : call.pieces) {
            llm::emit(on, llm::Event{llm::EventText, piece, {}});
            r.Content += piece;
          }
          // Every model call reports the same usage; with the router's 3 input and 1 output token
          // this gives the 13 and 6 the reporting test expects, while cache hits come only from
          // here.
          r.Usage = llm::Usage{.InputTokens = 10, .OutputTokens = 5, .CacheHitTokens = 2};
          return r;
        });
  }
  // Returns a snapshot taken under the lock.
  std::vector<llm::Request> requests() const {
    std::lock_guard lock(state_->mu);
    return state_->requests;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<Call> calls;
    std::vector<llm::Request> requests;
  };
  std::shared_ptr<State> state_;
};

// A router that ignores the request and always answers with the given route JSON, reporting 3
// input and 1 output token and no provider or model name.
llm::ProviderPtr Router(std::string answer) {
  return std::make_shared<llm::ScriptedProvider>(
      "router", [answer](const Context&, const llm::Request&, const llm::EventFn&) -> tarvo::Result<llm::Result> {
        return llm::Result{.Content = answer, .Usage = llm::Usage{.InputTokens = 3, .OutputTokens = 1}};
      });
}

// Routes the router may answer: a chat turn carrying a confirmed note, a plan request ready to be
// built, and a plan request still missing the user's free hours. In the expected lines, turns with
// a router also send a progress and a notes frame.
constexpr std::string_view kChatRoute = R"({"intent":"chat","ready":false,"notes":{"confirmed":["周末休息"]}})";
constexpr std::string_view kPlanRoute = R"({"intent":"new_plan","ready":true})";
constexpr std::string_view kAskRoute = R"({"intent":"new_plan","ready":false,"missing":["每天几点有空"]})";

constexpr std::string_view kPlanID = "7c1e2f60-0000-4000-8000-000000000001";
// A saved plan with one daily 60-minute task "math" and no blocks, spliced in as the "plan" field
// when a turn must see a current plan.
const std::string kPlan = std::string(R"({"plan":{"id":")") + std::string(kPlanID) +
                          R"(","title":"考研数学","horizon_start":"2026-03-02","horizon_days":7,)"
                          R"("timezone":"Asia/Shanghai","status":"active","version":1},)"
                          R"("task_defs":[{"key":"math","title":"高数","category":"study","duration_min":60,)"
                          R"("frequency":{"type":"daily"},"priority":"mid"}],"constraints":[],"blocks":[]})";

// Wraps JSON in a json code fence, the form the scripted answers use for artifacts.
std::string Fenced(std::string_view json) { return "```json\n" + std::string(json) + "\n```"; }

// A fenced constraint_set with one daily 60-minute task; kSetCall streams a line of prose and then
// this fence as two separate pieces.
const std::string kSet = Fenced(
    R"({"type":"constraint_set","plan_title":"考研数学","horizon_days":7,"task_defs":[{"key":"math","title":"高数",)"
    R"("category":"study","duration_min":60,"frequency":{"type":"daily"}}],"constraints":[],"clarifications_needed":[]})");
const Call kSetCall{{"给你排好了：\n", kSet}};

// text and extra_json are pasted into the JSON unescaped, so text must hold no quote or backslash
// and extra_json must start with a comma; a decoding failure is recorded as a test failure and a
// default ChatInput is returned.
ChatInput Input(std::string text = "你好", std::string extra_json = "") {
  auto in = jsjson::Decode<ChatInput>(R"({"text":")" + text +
                                      R"(","request_id":"req-1","conversation_id":"conv-1","today":"2026-03-02",)"
                                      R"("timezone":"Asia/Shanghai")" +
                                      extra_json + "}");
  EXPECT_TRUE(in.has_value());
  return in.value_or(ChatInput{});
}

// Keeps each ObserveRun call for later checks; subscriber and tool reports are dropped.
class Observed : public Observer {
 public:
  void ObserveRun(std::string_view state, int attempts, const RunMeta& meta) override {
    runs.push_back({std::string(state), attempts, meta});
  }
  void ObserveSubscriber(int) override {}
  void ObserveTool(std::string_view, std::chrono::nanoseconds, bool) override {}
  struct Run {
    std::string state;
    int attempts;
    RunMeta meta;
  };
  std::vector<Run> runs;
};

// Without a route no Router is set. Log output goes to an in-memory sink, and the clock is fixed:
// in Asia/Shanghai that instant is 09:00 on the day Input gives as today.
Chat NewChat(const Model& model, std::string route = "") {
  Chat chat;
  chat.Provider = model.provider();
  if (!route.empty()) chat.Router = Router(route);
  chat.Logger = std::make_shared<log::Logger>(std::vector<std::shared_ptr<log::Sink>>{std::make_shared<log::MemorySink>()});
  chat.Now = [] { return std::chrono::system_clock::from_time_t(1772413200); };  // 2026-03-02T01:00:00Z
  return chat;
}

// A frame as one line: event, id, then what the event says.
std::string Describe(const std::string& frame) {
  // Built once on first use and never destroyed. The pattern takes one frame as id, event and data
  // lines closed by a blank line, so data must fit on a single line.
  static const RE2& shape = *new RE2(R"(id: (\d+)\nevent: (\w+)\ndata: ([^\n]*)\n\n)");
  int64_t id = 0;
  std::string event, data;
  // A frame of any other shape becomes a "malformed" line, so it shows up in the expected-lines
  // diff instead of reaching the decoding below.
  if (!RE2::FullMatch(frame, shape, &id, &event, &data)) return "malformed: " + frame;
  // Checks that the seq inside the data matches the frame's id, then writes "event id" followed by
  // the event's own details when there are any.
  auto line = [&](int64_t seq, std::string rest) {
    EXPECT_EQ(seq, id) << frame;
    return event + " " + std::to_string(id) + (rest.empty() ? "" : " " + rest);
  };
  if (event == "accepted") {
    auto f = jsjson::Decode<accepted>(data).value();
    return line(f.seq, f.request_id + " " + f.conversation_id);
  }
  if (event == "progress") {
    auto f = jsjson::Decode<progress>(data).value();
    return line(f.seq, f.tool);
  }
  if (event == "notes") return line(jsjson::Decode<notesFrame>(data).value().seq, "");
  if (event == "delta") {
    auto f = jsjson::Decode<delta>(data).value();
    // The attempt number appears as "a0" for the first attempt and "a1" to "a3" for later ones in
    // the expected lines below.
    return line(f.seq, "a" + std::to_string(f.attempt) + " " + f.text);
  }
  if (event == "artifact") {
    auto f = jsjson::Decode<artifactFrame>(data).value();
    return line(f.seq, f.kind);
  }
  if (event == "error") {
    auto f = jsjson::Decode<errorFrame>(data).value();
    // Each error frame must carry a lowercase version-4 UUID as its diagnostic id.
    EXPECT_TRUE(RE2::FullMatch(f.diagnostic_id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    return line(f.seq, f.code + " " + f.message);
  }
  if (event == "status") {
    auto f = jsjson::Decode<statusFrame>(data).value();
    return line(f.seq, f.state);
  }
  if (event == "done") return line(jsjson::Decode<doneFrame>(data).value().seq, "");
  // An unexpected event name is reported together with the whole frame.
  return "unknown: " + frame;
}

// The turn's result, its raw frames in order, and one Describe line per frame.
struct Turned {
  TurnResult result;
  std::vector<std::string> frames;
  std::vector<std::string> lines;
  // The data of the first frame of this event.
  std::string data(std::string_view event) const {
    // Matches the event line exactly, newlines included, and returns everything after "data: ",
    // the closing blank line too; an event never sent gives an empty string.
    for (const std::string& f : frames)
      if (f.find("\nevent: " + std::string(event) + "\n") != std::string::npos)
        return f.substr(f.find("data: ") + 6);
    return "";
  }
};

// Every frame is kept and every write succeeds; Describe runs only after run returns, so its
// checks never interleave with the turn.
Turned RunTurn(const Chat& chat, ChatInput in, const Context& ctx = Context::Background()) {
  Turned t;
  const Emit emit = [&](std::string_view frame) -> Status {
    t.frames.emplace_back(frame);
    return {};
  };
  t.result = chat.run(ctx, emit, in);
  for (const std::string& f : t.frames) t.lines.push_back(Describe(f));
  return t;
}

// Tool names in the order the request offers them.
std::vector<std::string> ToolNames(const llm::Request& req) {
  std::vector<std::string> names;
  for (const llm::ToolSpec& t : req.Tools) names.push_back(t.Name);
  return names;
}

struct NumberingCase {
  std::string name;
  std::string route;  // "" without router
  std::string text;
  // A double, so the cases can include a fraction and a negative value.
  double seq_base;
  Call call;
  std::vector<std::string> want;
};

// Worked numbers from the cases: with base 41 and a router, accepted takes 42, progress and every
// delta 43, notes 44, a following artifact 46 and status the next id, so 45 is never used; without
// a router and with base 0, accepted is 1, deltas 2 and the next frame 4.
TEST(Turn, FramesNumberFromTheSequenceBase) {
  const std::vector<NumberingCase> cases = {
      {"plain reply after the router",
       std::string(kChatRoute),
       "你好",
       41,
       {{"你好！"}},
       {"accepted 42 req-1 conv-1", "progress 43 Thinking", "notes 44", "delta 43 a0 你好！", "status 46 completed",
        "done 47"}},
      {"artifact on the first attempt after the router",
       std::string(kPlanRoute),
       "帮我制定考研数学计划",
       41,
       kSetCall,
       {"accepted 42 req-1 conv-1", "progress 43 Thinking", "notes 44", "delta 43 a0 给你排好了：",
        "artifact 46 constraint_set", "status 47 completed", "done 48"}},
      {"artifact without router",
       "",
       "帮我制定考研数学计划",
       0,
       kSetCall,
       {"accepted 1 req-1 conv-1", "delta 2 a0 给你排好了：", "artifact 4 constraint_set", "status 5 completed",
        "done 6"}},
      {"negative base counts as zero",
       "",
       "你好",
       -5,
       {{"你好！"}},
       {"accepted 1 req-1 conv-1", "delta 2 a0 你好！", "status 4 completed", "done 5"}},
      {"a fraction is cut toward zero",
       "",
       "你好",
       7.9,
       {{"你好！"}},
       {"accepted 8 req-1 conv-1", "delta 9 a0 你好！", "status 11 completed", "done 12"}},
  };
  // Each case gets a fresh model; a single request means the first attempt was accepted without
  // repair.
  for (const NumberingCase& c : cases) {
    SCOPED_TRACE(c.name);
    Model model({c.call});
    ChatInput in = Input(c.text);
    // Worked numbers: -5 numbers like 0, so accepted is 1; 7.9 numbers like 7, so accepted is 8.
    in.seq_base = c.seq_base;
    const Turned t = RunTurn(NewChat(model, c.route), in);
    EXPECT_THAT(t.lines, ElementsAreArray(c.want));
    EXPECT_EQ(t.result.state, "completed");
    EXPECT_EQ(model.requests().size(), 1u);
  }
}

TEST(Turn, ArtifactFrameCarriesPayloadAndPreview) {
  Model model({kSetCall});
  const Turned t = RunTurn(NewChat(model), Input("帮我制定考研数学计划"));
  const auto f = jsjson::Decode<artifactFrame>(t.data("artifact"));
  ASSERT_TRUE(f.has_value()) << t.data("artifact");
  // The artifact frame carries the artifact as text under payload, and the schedule preview,
  // beginning with its feasibility, under preview.
  EXPECT_THAT(f->payload.text, StartsWith(R"({"type":"constraint_set","plan_title":"考研数学")"));
  EXPECT_THAT(f->preview.text, StartsWith(R"({"feasibility":)"));
}

TEST(Turn, SecondAttemptReplacesTheFirst) {
  // The first answer writes a tool call as text; the second streams prose
  // that runs into a brace, so only what precedes the brace is streamed and
  // the whole reply follows as a replacement.
  Model model({{{R"(<tool_call>{"name":"submit_plan"}</tool_call>)"}}, {{"你好，", "这是 {x} 答复。"}}});
  ChatInput in = Input();
  in.seq_base = 41;
  const Turned t = RunTurn(NewChat(model, std::string(kChatRoute)), in);
  // The first answer sends no a0 delta. An empty a1 delta opens the second attempt, its pieces
  // follow with the braced one cut to "这是", and the whole reply arrives labelled a2 although the
  // model was asked only twice.
  EXPECT_THAT(t.lines, ElementsAre("accepted 42 req-1 conv-1", "progress 43 Thinking", "notes 44", "delta 43 a1 ",
                                   "delta 43 a1 你好，", "delta 43 a1 这是", "delta 43 a2 你好，这是 {x} 答复。",
                                   "status 47 completed", "done 48"));

  const auto reqs = model.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The chat route offered only the three lookup tools on the first request; the repair request
  // offers none.
  EXPECT_THAT(ToolNames(reqs[0]), ElementsAre("query_calendar", "find_free_slots", "preview_schedule"));
  EXPECT_TRUE(reqs[1].Tools.empty());
  const auto& msgs = reqs[1].Messages;
  ASSERT_GE(msgs.size(), 4u);
  EXPECT_EQ(msgs[0].Role, "system");
  // The rejected answer is sent back verbatim as the assistant message just before the repair
  // instruction.
  EXPECT_EQ(msgs[msgs.size() - 2].Role, "assistant");
  EXPECT_EQ(msgs[msgs.size() - 2].Content, R"(<tool_call>{"name":"submit_plan"}</tool_call>)");
  EXPECT_EQ(msgs.back().Role, "user");
  EXPECT_THAT(msgs.back().Content,
              HasSubstr("\n\n【修正要求】上一次输出未通过校验。本轮不要调用工具，也不要输出工具调用标记。"));
  EXPECT_THAT(msgs.back().Content,
              EndsWith("不要解释。\n输出被截断或只有文字。本轮必须直接输出完整闭合的 ```json "
                       "产物：省略冗长 notes，但保留用户要求的任务和约束；不能用漏项来伪装成功。"));
}

TEST(Turn, AFenceOpenerSplitAcrossEventsIsNeverShown) {
  // The fence opener is split as "```js" and "on", yet no delta shows any part of it: the prose
  // before it streams, and the fenced card arrives as an artifact frame.
  Model model({{{"阅读提前了。\n```js", "on\n{\"type\":\"question_card\",\"questions\":[{\"text\":\"几点合适？\"}]}\n```"}}});
  ChatInput in = Input();
  in.seq_base = 41;
  const Turned t = RunTurn(NewChat(model, std::string(kChatRoute)), in);
  EXPECT_THAT(t.lines, ElementsAre("accepted 42 req-1 conv-1", "progress 43 Thinking", "notes 44",
                                   "delta 43 a0 阅读提前了。", "artifact 46 question_card", "status 47 completed",
                                   "done 48"));
}

struct ToolsCase {
  std::string name;
  std::string route;
  bool plan;
  std::string text;
  std::vector<std::string> want;
};

// Worked from the cases: no router and no plan offers all six tools; a ready plan route with a
// saved plan drops submit_plan; a plan route that is not ready keeps only ask_questions of the
// submit tools; the chat route keeps just the three lookups; and text carrying the repair marker
// gets no tools at all.
TEST(Turn, RouteChoosesTheSubmitTools) {
  const std::vector<ToolsCase> cases = {
      {"no router, no plan", "", false, "你好",
       {"propose_patch", "submit_plan", "ask_questions", "query_calendar", "find_free_slots", "preview_schedule"}},
      {"ready plan route with a plan", std::string(kPlanRoute), true, "你好",
       {"propose_patch", "ask_questions", "query_calendar", "find_free_slots", "preview_schedule"}},
      {"plan route not ready", std::string(kAskRoute), false, "你好",
       {"ask_questions", "query_calendar", "find_free_slots", "preview_schedule"}},
      {"chat route", std::string(kChatRoute), false, "你好", {"query_calendar", "find_free_slots", "preview_schedule"}},
      {"a repair request gets none", "", false, "【修正要求】请只输出 JSON", {}},
  };
  for (const ToolsCase& c : cases) {
    SCOPED_TRACE(c.name);
    Model model({{{"好的。"}}});
    // extra_json adds the saved plan only in the case that asks for one.
    RunTurn(NewChat(model, c.route), Input(c.text, c.plan ? ",\"plan\":" + kPlan : ""));
    ASSERT_FALSE(model.requests().empty());
    EXPECT_THAT(ToolNames(model.requests()[0]), ElementsAreArray(c.want));
  }
}

TEST(Turn, PatchThatChangesNothingCompletesWithItsSummary) {
  // The op sets the duration to the 60 minutes that math already has.
  Model model({{{"不用改。\n",
                 Fenced(R"({"type":"patch","summary":"时长保持不变。","ops":[{"op":"update_task_def","key":"math",)"
                        R"("patch":{"duration_min":60}}]})")}}});
  const Turned t = RunTurn(NewChat(model), Input("把高数改成 60 分钟", ",\"plan\":" + kPlan));
  // No artifact frame is sent; the summary streams as an a1 delta without its closing full stop.
  EXPECT_THAT(t.lines, ElementsAre("accepted 1 req-1 conv-1", "delta 2 a0 不用改。", "delta 2 a1 时长保持不变",
                                   "status 4 completed", "done 5"));
}

TEST(Turn, ConflictCardIsExplainedThenSent) {
  // The shared meeting runs 02:00–03:00 UTC on the 3rd, which is 10:00–11:00 in Shanghai, so the
  // fixed 10:30–11:30 appointment overlaps it by half an hour.
  const std::string shared =
      R"(,"sharedBlocks":[{"id":"s1","title":"例会","category":"work","start_utc":"2026-03-03T02:00:00.000Z",)"
      R"("end_utc":"2026-03-03T03:00:00.000Z","status":"planned"}])";
  Model model({{{Fenced(R"({"type":"constraint_set","plan_title":"考研数学","horizon_days":7,"task_defs":[{"key":"math",)"
                        R"("title":"高数","category":"study","duration_min":60,"frequency":{"type":"daily"}}],)"
                        R"("constraints":[{"type":"fixed_block","date":"2026-03-03","start":"10:30","end":"11:30",)"
                        R"("title":"看牙","category":"life"}],"clarifications_needed":[]})")}}});
  const Turned t = RunTurn(NewChat(model), Input("帮我制定考研数学计划", shared));
  // Five frames: accepted, the explanation delta, the question card, status and done.
  ASSERT_EQ(t.lines.size(), 5u) << ::testing::PrintToString(t.lines);
  EXPECT_THAT(t.lines[1], StartsWith("delta 2 a1 这些时间撞了，日程还没改：\n"));
  EXPECT_THAT(t.lines[1], HasSubstr("看牙"));
  EXPECT_EQ(t.lines[2], "artifact 4 question_card");
  EXPECT_THAT(t.data("artifact"), HasSubstr(R"("title":"需要先解决时间冲突")"));
  EXPECT_EQ(t.lines[3], "status 5 completed");
}

struct FailingCase {
  std::string name;
  std::string route;
  std::string extra_json;
  std::vector<Call> calls;
  std::vector<std::string> want;
  std::string error_code;
  std::string second_reason;  // how the second attempt's message ends
};

TEST(Turn, ThreeFailedAttemptsEndTheTurn) {
  const Error upstream("llm_http_502 (main): bad gateway");
  const std::string kRejected = "本轮未完成有效生成，日程未修改，请重试";
  // Each script is read through Model's repeat-the-last rule: the empty-answer, prose and
  // failing-artifact cases have one Call that answers all three requests. Their expected lines
  // show an a0 delta only when the first answer had text, an empty delta opening attempts a1 and
  // a2, and a closing a3 message in two of the cases.
  const std::vector<FailingCase> cases = {
      {"model fails after two time-outs",
       "",
       "",
       {{{}, ErrDeadlineExceeded}, {{}, ErrDeadlineExceeded}, {{}, upstream}},
       {"accepted 1 req-1 conv-1", "delta 2 a1 ", "delta 2 a2 ", "delta 2 a3 模型连接失败，本轮未修改日程，请重试。",
        "error 3 artifact_invalid " + kRejected, "status 4 failed", "done 5"},
       "artifact_invalid",
       "上一轮输出超时或被截断。本轮请精简：JSON 单行紧凑、task_defs ≤4、constraints ≤6、省略 notes。"},
      {"empty answers",
       "",
       "",
       {{{"  "}}},
       {"accepted 1 req-1 conv-1", "delta 2 a1 ", "delta 2 a2 ", "error 4 empty_response AI 没有返回内容，请重试",
        "status 5 failed", "done 6"},
       "empty_response",
       "\n上一轮返回空内容。请给出完整答案。"},
      {"prose where a plan was expected",
       std::string(kPlanRoute),
       "",
       {{{"我再想想。"}}},
       {"accepted 1 req-1 conv-1", "progress 2 Thinking", "notes 3", "delta 2 a0 我再想想。", "delta 2 a1 ",
        "delta 2 a1 我再想想。", "delta 2 a2 ", "delta 2 a2 我再想想。",
        "delta 2 a3 本轮没有生成可应用的有效方案，日程保持不变。", "error 7 artifact_invalid AI 返回的方案不完整，请重试",
        "status 8 failed", "done 9"},
       "artifact_invalid",
       "不能用漏项来伪装成功。"},
      {"artifact that fails validation",
       "",
       ",\"plan\":" + kPlan,
       {kSetCall},
       {"accepted 1 req-1 conv-1", "delta 2 a0 给你排好了：", "delta 2 a1 ", "delta 2 a1 给你排好了：", "delta 2 a2 ",
        "delta 2 a2 给你排好了：", "error 6 artifact_invalid AI 返回的方案未通过校验，日程未修改", "status 7 failed",
        "done 8"},
       "artifact_invalid",
       "\n当前已有计划，应改用 patch。"},
  };
  for (const FailingCase& c : cases) {
    SCOPED_TRACE(c.name);
    Model model(c.calls);
    const Turned t = RunTurn(NewChat(model, c.route), Input("帮我制定考研数学计划", c.extra_json));
    EXPECT_THAT(t.lines, ElementsAreArray(c.want));
    EXPECT_EQ(t.result.state, "failed");
    EXPECT_EQ(t.result.meta.ErrorCode, c.error_code);
    // Three requests every time: the second request's last message ends with the reason drawn from
    // the first failure, and the third still carries the repair marker.
    const auto reqs = model.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_THAT(reqs[1].Messages.back().Content, EndsWith(c.second_reason));
    EXPECT_THAT(reqs[2].Messages.back().Content, HasSubstr("【修正要求】"));
  }
}

TEST(Turn, NoAttemptStartsWithTooLittleBudget) {
  // A second of budget keeps a tenth in reserve: the first attempt uses 920 ms.
  Model model({{{}, Error("llm_http_502 (main): bad gateway"), [](const Context& ctx) { ctx.Wait(920ms); }}});
  Chat chat = NewChat(model);
  chat.Budget = 1s;
  const Turned t = RunTurn(chat, Input());
  // After 920 ms only 80 ms of the second remain, less than the 100 ms reserve, so no second
  // request is made and no delta is sent; the error frame takes id 3, leaving 2 unused.
  EXPECT_EQ(model.requests().size(), 1u);
  EXPECT_THAT(t.lines, ElementsAre("accepted 1 req-1 conv-1",
                                   "error 3 artifact_invalid 本轮未完成有效生成，日程未修改，请重试", "status 4 failed",
                                   "done 5"));
}

TEST(Turn, CancelDuringAnAttemptInterrupts) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // cancel is re-bound with an init-capture because a structured binding cannot be captured by
  // name before C++20. The hook cancels the turn's context and then waits on the call's own
  // context, which ends once the cancel reaches the call.
  Model model({{{}, std::nullopt, [cancel = cancel](const Context& call) {
                  cancel();
                  call.Wait();
                }}});
  auto observed = std::make_shared<Observed>();
  Chat chat = NewChat(model);
  chat.Observer = observed;
  const Turned t = RunTurn(chat, Input(), ctx);
  // No delta or error frame is sent; status takes id 3, leaving 2 unused.
  EXPECT_THAT(t.lines, ElementsAre("accepted 1 req-1 conv-1", "status 3 interrupted", "done 4"));
  EXPECT_EQ(t.result.state, "interrupted");
  EXPECT_EQ(t.result.meta.ErrorCode, "canceled");
  ASSERT_EQ(observed->runs.size(), 1u);
  EXPECT_EQ(observed->runs[0].state, "interrupted");
}

TEST(Turn, WriteErrorStopsEveryFrame) {
  Model model({{{"你好！"}}});
  int writes = 0;
  // The first write, accepted, succeeds, and the second fails.
  const Emit emit = [&](std::string_view) -> Status {
    if (++writes == 2) return Fail("client gone");
    return {};
  };
  ChatInput in = Input();
  const TurnResult r = NewChat(model).run(Context::Background(), emit, in);
  // writes stays at 2, so no frame is attempted after the failed one, not even status or done; the
  // model is still called once.
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(r.state, "failed");
  EXPECT_EQ(r.meta.ErrorCode, "write_failed");
  EXPECT_EQ(model.requests().size(), 1u);
}

TEST(Turn, ReportsTheRunToObserverLogAndSpan) {
  // Collects spans so the agent.turn span can be looked up by name below.
  trace::InMemoryRecorder recorder;
  Model model({{{"你好！"}}});
  Chat chat = NewChat(model, std::string(kChatRoute));
  auto sink = std::make_shared<log::MemorySink>();
  chat.Logger = std::make_shared<log::Logger>(std::vector<std::shared_ptr<log::Sink>>{sink});
  auto observed = std::make_shared<Observed>();
  chat.Observer = observed;
  const Turned t = RunTurn(chat, Input());

  const RunMeta want{.Provider = "main", .Model = "m1", .ErrorCode = "", .InputTokens = 13, .OutputTokens = 6,
                     .CacheHitTokens = 2};
  // The TurnResult and the observer must report the same metadata.
  for (const RunMeta& m : {t.result.meta, observed->runs.at(0).meta}) {
    EXPECT_EQ(m.Provider, want.Provider);
    EXPECT_EQ(m.Model, want.Model);
    EXPECT_EQ(m.ErrorCode, want.ErrorCode);
    EXPECT_EQ(m.InputTokens, want.InputTokens);
    EXPECT_EQ(m.OutputTokens, want.OutputTokens);
    EXPECT_EQ(m.CacheHitTokens, want.CacheHitTokens);
  }
  EXPECT_EQ(observed->runs.at(0).attempts, 1);

  // The per-attempt log line carries only the model's usage (10/5/2), not the router's tokens that
  // are counted in the totals.
  EXPECT_THAT(sink->text(), HasSubstr("msg=agent_attempt request_id=req-1 attempt=1 provider=main model=m1 "
                                      "input_tokens=10 output_tokens=5 cache_hit_tokens=2 took_ms="));
  EXPECT_THAT(sink->text(), HasSubstr("repair_reason="));

  // One span for the turn, tagged with the final state, the token total and the conversation id.
  const auto spans = recorder.named("agent.turn");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].tracer, "tarvo/agent");
  EXPECT_EQ(*spans[0].attribute("agent.state"), trace::AttrValue(std::string("completed")));
  EXPECT_EQ(*spans[0].attribute("agent.input_tokens"), trace::AttrValue(int64_t{13}));
  EXPECT_EQ(*spans[0].attribute("agent.conversation_id"), trace::AttrValue(std::string("conv-1")));
}

// History: "u3" is the third user entry, "a3" the reply to it.
std::vector<HistoryEntry> Pairs(int n, size_t length) {
  std::vector<HistoryEntry> h;
  for (int i = 1; i <= n; ++i) {
    // Each content is the tag followed by length filler characters, x for users and y for replies,
    // so a 10-filler entry like "u3xxxxxxxxxx" is 12 characters long.
    h.push_back({"user", "u" + std::to_string(i) + std::string(length, 'x')});
    h.push_back({"assistant", "a" + std::to_string(i) + std::string(length, 'y')});
  }
  return h;
}

std::vector<std::string> Heads(const std::vector<llm::Message>& msgs) {
  std::vector<std::string> out;
  // Cuts each content at its first filler character: "u11xxxxxxxxxx" becomes "u:u11"; content with
  // no filler is kept whole.
  for (const llm::Message& m : msgs) out.push_back(m.Role.substr(0, 1) + ":" + m.Content.substr(0, m.Content.find_first_of("xy")));
  return out;
}

TEST(HistoryMessages, WindowBounds) {
  // 30 short pairs: the last 20.
  auto short_pairs = historyMessages(Pairs(30, 10));
  // 40 messages are the last 20 pairs, u11 through a30.
  ASSERT_EQ(short_pairs.size(), 40u);
  EXPECT_EQ(Heads(short_pairs).front(), "u:u11");
  EXPECT_EQ(Heads(short_pairs).back(), "a:a30");

  // 700 characters an entry: once 5 user turns are in (4 here and the
  // current one), the window stops near 6000 characters.
  auto long_pairs = historyMessages(Pairs(10, 700));
  // The four kept pairs hold 5618 characters (702 each for pairs 7 to 9, 703 each for pair 10);
  // pair 6 would bring the total to 7022.
  EXPECT_THAT(Heads(long_pairs), ElementsAre("u:u7", "a:a7", "u:u8", "a:a8", "u:u9", "a:a9", "u:u10", "a:a10"));

  // Each entry counts and is sent as at most 2000 units.
  auto huge = historyMessages(Pairs(3, 5000));
  ASSERT_EQ(huge.size(), 6u);
  // Each entry is 5001 characters; all three pairs are kept, each entry cut to exactly 2000 UTF-16
  // units.
  for (const llm::Message& m : huge) EXPECT_EQ(utf16_length(m.Content), 2000u);
}

TEST(HistoryMessages, StartsWithUserAndEndsBeforeTheCurrentMessage) {
  const std::vector<HistoryEntry> history = {{"assistant", "欢迎"}, {"user", "a"},      {"system", "s"},
                                             {"user", "b"},         {"assistant", "c"}, {"user", "d"},
                                             {"user", " "},         {"user", "e"}};
  // The leading reply and the system entry are dropped, the user entries a and b are joined with a
  // blank line, and everything after the last reply c (d, the blank entry and e) is left out. A
  // history holding only a reply gives nothing.
  auto msgs = historyMessages(history);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Role, "user");
  EXPECT_EQ(msgs[0].Content, "a\n\nb");
  EXPECT_EQ(msgs[1].Role, "assistant");
  EXPECT_EQ(msgs[1].Content, "c");
  EXPECT_TRUE(historyMessages({{"assistant", "只有回复"}}).empty());
}

}  // namespace
}  // namespace tarvo::agent
