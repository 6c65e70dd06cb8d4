// The tool loop against a scripted model: planner calls in parallel and in
// order, the call budget, the last call without tools, submissions checked
// on the spot, the stall watchdog; the tool catalogue, the wrappers of every
// tool call, and the research call.
#include "agent/internal/generate.h"

#include <absl/synchronization/mutex.h>
#include <absl/synchronization/notification.h>
#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "agent/internal/artifact.h"
#include "base/trace.h"
#include "llm/scripted_provider.h"

namespace tarvo::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// This is the zone of the tool environment; LocalMorning uses the same +8 offset.
constexpr std::string_view kZone = "Asia/Shanghai";
// The exact tool answer given to each planner call past the budget.
constexpr std::string_view kBudgetText = R"({"error":"本轮查询次数已用完：根据已有信息直接提交或作答"})";
// Sent as a system message on the last allowed model call, which carries no tools.
constexpr std::string_view kLastCallText =
    "工具步数已用完，不要再调用工具。现在直接作答：需要交付产物时用 ```json 代码块输出完整产物。";
// A small new plan that solves: one hour of study a day for three days.
constexpr std::string_view kPlanArgs =
    R"({"plan_title":"高数复习","horizon_days":3,"task_defs":[{"key":"math","title":"高数习题",)"
    R"("category":"study","duration_min":60,"frequency":{"type":"daily"}}],"constraints":[]})";

// ---------------------------------------------------------------------------
// The catalogue.

std::vector<std::string> Names(const std::vector<llm::ToolSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.Name);
  return out;
}

TEST(ToolCatalogue, OrderDependsOnTheCurrentPlan) {
  // With a current plan, submit_plan is not offered. The patch tool comes first and ask_questions
  // last.
  EXPECT_THAT(Names(submitSpecs(true)), ElementsAre("propose_patch", "ask_questions"));
  EXPECT_THAT(Names(submitSpecs(false)), ElementsAre("propose_patch", "submit_plan", "ask_questions"));
  EXPECT_THAT(Names(plannerSpecs()), ElementsAre("query_calendar", "find_free_slots", "preview_schedule"));
  // The patch tool says different things with and without a plan to change.
  EXPECT_NE(submitSpecs(true)[0].Description, submitSpecs(false)[0].Description);
  // Only the description changes with the plan; the schema text stays the same.
  EXPECT_EQ(submitSpecs(true)[0].Parameters, submitSpecs(false)[0].Parameters);
}

TEST(ToolCatalogue, SchemasAreCompactJSONObjectsWithTheirRequiredMembers) {
  // Submit specs without a plan come first, then the planner specs, so indices 1, 2 and 4 below
  // are submit_plan, ask_questions and find_free_slots.
  std::vector<llm::ToolSpec> all = submitSpecs(false);
  for (auto& s : plannerSpecs()) all.push_back(s);
  const std::map<std::string, std::string> required = {
      {"propose_patch", R"("required":["summary","ops"])"},
      {"submit_plan", R"("required":["plan_title","horizon_days","task_defs","constraints"])"},
      {"ask_questions", R"("required":["questions"])"},
      {"query_calendar", R"("required":["from","to"])"},
      {"find_free_slots", R"("required":["from","to","duration_min"])"},
      {"preview_schedule", R"("required":["artifact"])"},
  };
  for (const auto& s : all) {
    SCOPED_TRACE(s.Name);
    EXPECT_FALSE(s.Description.empty());
    auto raw = jsjson::Decode<jsjson::Raw>(s.Parameters);
    ASSERT_TRUE(raw.has_value()) << s.Parameters;
    EXPECT_EQ(raw->text, s.Parameters) << "sent verbatim, so written compact";
    EXPECT_TRUE(s.Parameters.starts_with(R"({"type":"object","properties":{)"));
    EXPECT_THAT(s.Parameters, HasSubstr(required.at(s.Name)));
  }
  EXPECT_THAT(all[1].Parameters, HasSubstr(R"("horizon_days":{"type":"integer","minimum":1,"maximum":365})"));
  EXPECT_THAT(all[2].Parameters,
              HasSubstr(R"("options":{"type":"array","items":{"type":"string"},"minItems":2,"maxItems":4})"));
  EXPECT_THAT(all[4].Parameters, HasSubstr(R"("window_end":{"type":"string","description":"每天最晚 HH:MM，默认 23:00"})"));
}

TEST(ToolCatalogue, SubmitAndPlannerNames) {
  // Names match exactly, case included. No name is in both groups, and web_search is in neither.
  for (std::string_view n : {"submit_plan", "ask_questions", "propose_patch"}) {
    EXPECT_TRUE(IsSubmitTool(n)) << n;
    EXPECT_FALSE(IsPlannerTool(n)) << n;
  }
  for (std::string_view n : {"query_calendar", "find_free_slots", "preview_schedule"}) {
    EXPECT_TRUE(IsPlannerTool(n)) << n;
    EXPECT_FALSE(IsSubmitTool(n)) << n;
  }
  EXPECT_FALSE(IsPlannerTool("web_search"));
  EXPECT_FALSE(IsSubmitTool("Submit_Plan"));
}

// ---------------------------------------------------------------------------
// The wrappers.

TEST(ToolWrappers, ChainAppliesTheFirstOutermost) {
  // Each wrapper encloses its inner result in "tag(...)", so the nesting of the output shows the
  // order in which wrappers apply.
  const auto mark = [](std::string tag) -> ToolWrapper {
    return [tag](ToolHandler next) -> ToolHandler {
      return [tag, next](const Context& ctx, std::string_view name, std::string_view args) {
        return tag + "(" + next(ctx, name, args) + ")";
      };
    };
  };
  const ToolHandler inner = [](const Context&, std::string_view name, std::string_view args) {
    return std::string(name) + ":" + std::string(args);
  };
  // The first wrapper in the list is the outermost. An empty list leaves the handler unchanged.
  EXPECT_EQ(chainTools(inner, {mark("a"), mark("b")})(Context::Background(), "t", "x"), "a(b(t:x))");
  EXPECT_EQ(chainTools(inner, {})(Context::Background(), "t", "x"), "t:x");
}

struct WrapperCase {
  std::string name;
  std::function<std::string(const Context&)> tool;
  std::string want;
};

TEST(ToolWrappers, ContainFaultsAndTimeOuts) {
  // Each tool runs inside recoverTools around timeoutTools(30ms). A tool that outlives the limit
  // gets the timeout answer, and its context is ended, so its Wait returns true. A throw of any
  // type becomes the same failure answer.
  const std::vector<WrapperCase> cases = {
      {"answers in time", [](const Context&) { return std::string(R"({"ok":true})"); }, R"({"ok":true})"},
      {"outlives the limit",
       [](const Context& ctx) {
         EXPECT_TRUE(ctx.Wait(5s)) << "the call's context ends at the limit";
         return std::string(R"({"ok":true})");
       },
       R"({"error":"工具超时：根据已有信息作答，不要编造"})"},
      {"throws", [](const Context&) -> std::string { throw std::runtime_error("boom"); },
       R"({"error":"工具执行失败，换个方式或直接作答"})"},
      {"throws a non-exception", [](const Context&) -> std::string { throw 42; },
       R"({"error":"工具执行失败，换个方式或直接作答"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolHandler inner = [&c](const Context& ctx, std::string_view, std::string_view) { return c.tool(ctx); };
    const ToolHandler h = chainTools(inner, {recoverTools, timeoutTools(30ms)});
    EXPECT_EQ(h(Context::Background(), "query_calendar", "{}"), c.want);
  }
}

TEST(ToolWrappers, BudgetRefusesPastItsLimit) {
  // admit returns "" while calls remain, then the budget text for every later call, not only the
  // first one over.
  toolBudget budget(2);
  EXPECT_EQ(budget.admit(), "");
  EXPECT_EQ(budget.admit(), "");
  EXPECT_EQ(budget.admit(), kBudgetText);
  EXPECT_EQ(budget.admit(), kBudgetText);
}

// ---------------------------------------------------------------------------
// The tool loop.

llm::ToolCall Call(std::string id, std::string name, std::string args = "{}") {
  return llm::ToolCall{.ID = std::move(id), .Type = "function", .Function = {std::move(name), std::move(args)}};
}

using Step = std::function<tarvo::Result<llm::Result>(const Context&, const llm::Request&, const llm::EventFn&)>;

// Streams text as one event and answers with it and the tool calls.
Step Reply(std::string text, std::vector<llm::ToolCall> calls = {}) {
  // Every step reports the same usage, so a sum over n calls is n times 100, 10, 40 and 60.
  return [text, calls](const Context&, const llm::Request&, const llm::EventFn& on) -> tarvo::Result<llm::Result> {
    // An empty text streams no event.
    if (!text.empty()) llm::emit(on, llm::Event{llm::EventText, text, {}});
    return llm::Result{.Content = text,
                       .ToolCalls = calls,
                       .Usage = {.InputTokens = 100, .OutputTokens = 10, .CacheHitTokens = 40, .CacheMissTokens = 60},
                       .Provider = "deepseek",
                       .Model = "m1"};
  };
}

// What the model was sent, call by call.
struct Calls {
  mutable absl::Mutex mu;
  std::vector<llm::Request> requests ABSL_GUARDED_BY(mu);
  std::vector<llm::CallInfo> ids ABSL_GUARDED_BY(mu);

  llm::Request request(size_t i) const {
    absl::MutexLock lock(&mu);
    return requests.at(i);
  }
  std::vector<llm::CallInfo> identities() const {
    absl::MutexLock lock(&mu);
    return ids;
  }
  size_t count() const {
    absl::MutexLock lock(&mu);
    return requests.size();
  }
};

// The steps in order; the last one repeats.
std::shared_ptr<llm::ScriptedProvider> Model(std::shared_ptr<Calls> seen, std::vector<Step> steps) {
  return std::make_shared<llm::ScriptedProvider>(
      "deepseek", [seen, steps](const Context& ctx, const llm::Request& req, const llm::EventFn& on) {
        size_t i;
        {
          absl::MutexLock lock(&seen->mu);
          // The index is taken and the request recorded under one lock, so overlapping calls still
          // get distinct steps.
          i = seen->requests.size();
          seen->requests.push_back(req);
          seen->ids.push_back(llm::CallFrom(ctx));
        }
        // Past the end, the last step repeats, so a single step can drive the loop all the way to
        // its call limit.
        return steps[std::min(i, steps.size() - 1)](ctx, req, on);
      });
}

// The tool messages of a request, as (call id, content).
std::vector<std::pair<std::string, std::string>> ToolAnswers(const llm::Request& req) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : req.Messages)
    if (m.Role == "tool") out.emplace_back(m.ToolCallID, m.Content);
  return out;
}

// Keeps "name ok" or "name failed" per tool. Planner calls run in parallel, so the list is locked
// and its order is not fixed.
class RecordingObserver : public Observer {
 public:
  void ObserveRun(std::string_view, int, const RunMeta&) override {}
  void ObserveSubscriber(int) override {}
  void ObserveTool(std::string_view tool, std::chrono::nanoseconds, bool failed) override {
    absl::MutexLock lock(&mu_);
    tools_.push_back(std::string(tool) + (failed ? " failed" : " ok"));
  }
  std::vector<std::string> tools() const {
    absl::MutexLock lock(&mu_);
    return tools_;
  }

 private:
  mutable absl::Mutex mu_;
  std::vector<std::string> tools_ ABSL_GUARDED_BY(mu_);
};

std::chrono::system_clock::time_point LocalMorning() {
  // 08:00 on the same day as in_.today, at UTC+8, the offset of kZone.
  const absl::Time t = absl::FromCivil(absl::CivilSecond(2026, 3, 10, 8, 0, 0), absl::FixedTimeZone(8 * 3600));
  return absl::ToChronoTime(t);
}

class GenerateTest : public ::testing::Test {
 protected:
  GenerateTest() {
    in_.request_id = "r1";
    in_.today = "2026-03-10";
    in_.timezone = std::string(kZone);
    // Logs go to the memory sink and tool timings to the recording observer, so both can be read
    // back.
    chat_.Logger = std::make_shared<log::Logger>(std::vector<std::shared_ptr<log::Sink>>{sink_});
    chat_.Observer = observer_;
  }

  // A current plan makes submit_plan be refused and shrinks the submit tools to two.
  void WithCurrentPlan() {
    engine::PlanState p;
    p.plan.id = "p1";
    p.plan.title = "跑步";
    in_.plan = p;
  }

  GenerateResult Run(std::vector<Step> steps, GenerateOptions options = {}, bool tools = true) {
    chat_.Provider = Model(seen_, std::move(steps));
    const toolEnv env = newToolEnv(in_, std::string(kZone), LocalMorning());
    llm::Request req;
    req.Messages = {llm::Message{.Role = "system", .Content = "系统"}, llm::Message{.Role = "user", .Content = "帮我排"}};
    req.MaxTokens = 4000;
    req.Web = true;
    // Without a plan this gives three submit tools and three planner tools, six in all;
    // tools=false sends none.
    if (tools) {
      req.Tools = submitSpecs(in_.plan.has_value());
      for (auto& s : plannerSpecs()) req.Tools.push_back(s);
    }
    // The loop adds a step number, starting at 1, to this identity for each model call.
    const Context ctx = llm::WithCall(Context::Background(), llm::CallInfo{.RequestID = "r1", .Attempt = 2});
    return GenerateWith(
        ctx, chat_, &env, [this](const llm::Event& e) { events_.push_back(e.Kind); },
        [this](std::string_view label) { progress_.emplace_back(label); }, req, options);
  }

  ChatInput in_;
  Chat chat_;
  std::shared_ptr<Calls> seen_ = std::make_shared<Calls>();
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::shared_ptr<RecordingObserver> observer_ = std::make_shared<RecordingObserver>();
  // Spans recorded during the run, such as agent.tool, are read back from here.
  trace::InMemoryRecorder spans_;
  std::vector<llm::EventKind> events_;
  std::vector<std::string> progress_;
};

TEST_F(GenerateTest, AnswerWithoutToolsEndsTheLoop) {
  const GenerateResult got = Run({Reply("  你好，今天想安排什么？\n")});
  // error holds a value on success. On failure, error() carries the Error whose text is printed.
  ASSERT_TRUE(got.error.has_value()) << got.error.error().text();
  // The reply is trimmed of surrounding whitespace.
  EXPECT_EQ(got.result.Content, "你好，今天想安排什么？");
  EXPECT_EQ(got.result.Provider, "deepseek");
  EXPECT_EQ(got.result.Model, "m1");
  EXPECT_EQ(seen_->count(), 1u);
  EXPECT_THAT(seen_->identities(), ElementsAre(llm::CallInfo{.RequestID = "r1", .Attempt = 2, .Step = 1}));
  const llm::Request sent = seen_->request(0);
  EXPECT_EQ(sent.Tools.size(), 6u);
  EXPECT_TRUE(sent.Web);
  EXPECT_EQ(sent.MaxTokens, 4000);
  EXPECT_THAT(events_, ElementsAre(llm::EventText));
}

TEST_F(GenerateTest, PlannerResultsKeepCallOrderThoughTheSecondFinishesFirst) {
  // The calendar tool blocks until the free-slot tool finishes, so this passes only if both run at
  // once. Their answers still go back in call order.
  absl::Notification second_done;
  std::atomic<int> order{0};
  int first_finished_as = 0, second_finished_as = 0;
  GenerateOptions options;
  options.tools = [&](const Context& ctx, std::string_view name, std::string_view args) {
    EXPECT_EQ(llm::CallFrom(ctx), (llm::CallInfo{.RequestID = "r1", .Attempt = 2, .Step = 1}));
    if (name == "query_calendar") {
      // Waits for the other call, which can only finish if it runs alongside.
      EXPECT_TRUE(second_done.WaitForNotificationWithTimeout(absl::Seconds(5)));
      first_finished_as = ++order;
      return R"({"blocks":[],"args":)" + std::string(args) + "}";
    }
    second_finished_as = ++order;
    second_done.Notify();
    return std::string(R"({"days":[]})");
  };
  const GenerateResult got = Run({Reply("先查一下日历。", {Call("c1", "query_calendar", R"({"from":"2026-03-10"})"),
                                                            Call("c2", "find_free_slots")}),
                                  Reply("周二晚上有空。")},
                                 options);
  ASSERT_TRUE(got.error.has_value()) << got.error.error().text();
  EXPECT_EQ(first_finished_as, 2);
  EXPECT_EQ(second_finished_as, 1);
  // The texts of successive calls are joined by a blank line.
  EXPECT_EQ(got.result.Content, "先查一下日历。\n\n周二晚上有空。");
  // Usage is summed over the two calls: 2 × (100, 10, 40, 60).
  EXPECT_EQ(got.result.Usage, (llm::Usage{.InputTokens = 200, .OutputTokens = 20, .CacheHitTokens = 80,
                                          .CacheMissTokens = 120}));
  // One Thinking label is emitted per model call.
  EXPECT_THAT(progress_, ElementsAre("Thinking", "Thinking"));
  EXPECT_THAT(seen_->identities(), ElementsAre(llm::CallInfo{.RequestID = "r1", .Attempt = 2, .Step = 1},
                                               llm::CallInfo{.RequestID = "r1", .Attempt = 2, .Step = 2}));

  const llm::Request second = seen_->request(1);
  // The messages are system, user, the assistant turn holding both calls, and one tool message per
  // call.
  ASSERT_EQ(second.Messages.size(), 5u);
  const llm::Message& assistant = second.Messages[2];
  EXPECT_EQ(assistant.Role, "assistant");
  EXPECT_EQ(assistant.Content, "先查一下日历。");
  EXPECT_EQ(assistant.ToolCalls.size(), 2u);
  EXPECT_THAT(ToolAnswers(second),
              ElementsAre(std::pair<std::string, std::string>{"c1", R"({"blocks":[],"args":{"from":"2026-03-10"}})"},
                          std::pair<std::string, std::string>{"c2", R"({"days":[]})"}));
}

TEST_F(GenerateTest, EveryPlannerCallIsLoggedTracedAndObserved) {
  // No tools option is set, so the environment's own tools answer. The find_free_slots arguments
  // are not JSON, so that call fails.
  const GenerateResult got =
      Run({Reply("", {Call("c1", "query_calendar", R"({"from":"2026-03-10","to":"2026-03-11"})"),
                      Call("c2", "find_free_slots", "not json")}),
           Reply("好了。")});
  ASSERT_TRUE(got.error.has_value());
  const std::vector<std::string> lines = sink_->lines();
  ASSERT_EQ(lines.size(), 2u);
  // There is one line per planner call. args_bytes is the raw argument length (39 for the query, 8
  // for "not json"), and result_bytes is the length of the answer fed back.
  static const RE2 line(
      R"(time=\S+ level=INFO msg=tool_call request_id=r1 attempt=2 step=1 tool=(\w+) args_bytes=(\d+) )"
      R"(result_bytes=(\d+) failed=(true|false) took_ms=\d+\n?)");
  std::string tool, failed;
  int args = 0, result = 0;
  bool saw_query = false, saw_free = false;
  for (const auto& l : lines) {
    ASSERT_TRUE(RE2::FullMatch(l, line, &tool, &args, &result, &failed)) << l;
    if (tool == "query_calendar") {
      saw_query = true;
      EXPECT_EQ(args, 39);
      EXPECT_EQ(failed, "false");
      EXPECT_EQ(result, static_cast<int>(ToolAnswers(seen_->request(1))[0].second.size()));
    } else {
      saw_free = true;
      EXPECT_EQ(tool, "find_free_slots");
      EXPECT_EQ(args, 8);
      EXPECT_EQ(failed, "true");
    }
  }
  EXPECT_TRUE(saw_query && saw_free);

  const auto spans = spans_.named("agent.tool");
  ASSERT_EQ(spans.size(), 2u);
  for (const auto& s : spans) {
    EXPECT_EQ(s.tracer, "tarvo/agent");
    const bool free = std::get<std::string>(*s.attribute("agent.tool")) == "find_free_slots";
    EXPECT_EQ(std::get<std::string>(*s.attribute("agent.request_id")), "r1");
    EXPECT_EQ(std::get<int64_t>(*s.attribute("agent.step")), 1);
    EXPECT_EQ(std::get<bool>(*s.attribute("agent.tool_failed")), free);
    EXPECT_NE(s.attribute("agent.tool_ms"), nullptr);
  }
  std::vector<std::string> observed = observer_->tools();
  // Sorted because the two parallel calls finish in no fixed order.
  std::sort(observed.begin(), observed.end());
  EXPECT_THAT(observed, ElementsAre("find_free_slots failed", "query_calendar ok"));
}

TEST_F(GenerateTest, UnknownToolsAndTheThirteenthPlannerCallAreRefused) {
  std::atomic<int> ran{0};
  GenerateOptions options;
  options.tools = [&](const Context&, std::string_view, std::string_view) {
    ++ran;
    return std::string(R"({"blocks":[]})");
  };
  // The first response holds one unknown tool and ten calendar calls; the second adds three more.
  // The unknown tool is refused without running or using budget, so calls 11 and 12 still run and
  // only the thirteenth gets the budget answer: 12 runs in all.
  std::vector<llm::ToolCall> calls = {Call("x", "web_search")};
  for (int i = 1; i <= 10; ++i) calls.push_back(Call("q" + std::to_string(i), "query_calendar"));
  std::vector<llm::ToolCall> more;
  for (int i = 11; i <= 13; ++i) more.push_back(Call("q" + std::to_string(i), "find_free_slots"));
  const GenerateResult got = Run({Reply("", calls), Reply("", more), Reply("查完了。")}, options);
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(ran.load(), 12);

  const auto first = ToolAnswers(seen_->request(1));
  ASSERT_EQ(first.size(), 11u);
  EXPECT_EQ(first[0].second, R"({"error":"没有这个工具"})");
  const auto second = ToolAnswers(seen_->request(2));
  // Eleven earlier answers plus three new ones, since each request carries the whole history.
  ASSERT_EQ(second.size(), 14u);
  EXPECT_EQ(second[11].second, R"({"blocks":[]})");
  EXPECT_EQ(second[12].second, R"({"blocks":[]})");
  EXPECT_EQ(second[13].first, "q13");
  EXPECT_EQ(second[13].second, kBudgetText);
}

TEST_F(GenerateTest, TheSeventhCallHasNoToolsAndTheClosingInstruction) {
  GenerateOptions options;
  options.tools = [](const Context&, std::string_view, std::string_view) { return std::string("{}"); };
  // The model asks for a tool every time, so the loop stops at its limit of seven calls: six with
  // tools, then one with neither tools nor web search.
  const GenerateResult got = Run({Reply("第一步", {Call("c", "query_calendar")})}, options);
  ASSERT_TRUE(got.error.has_value());
  ASSERT_EQ(seen_->count(), 7u);
  // 7 × 100 input tokens and 7 × 60 cache-miss tokens.
  EXPECT_EQ(got.result.Usage.InputTokens, 700);
  EXPECT_EQ(got.result.Usage.CacheMissTokens, 420);
  std::string want = "第一步";
  for (int i = 2; i <= 7; ++i) want += "\n\n第一步";
  EXPECT_EQ(got.result.Content, want);

  const llm::Request sixth = seen_->request(5);
  EXPECT_EQ(sixth.Tools.size(), 6u);
  EXPECT_TRUE(sixth.Web);
  EXPECT_EQ(sixth.Messages.back().Role, "tool");

  const llm::Request seventh = seen_->request(6);
  EXPECT_TRUE(seventh.Tools.empty());
  EXPECT_FALSE(seventh.Web);
  EXPECT_EQ(seventh.MaxTokens, 4000);
  // System and user, six pairs of assistant turn and tool answer, then the closing instruction.
  ASSERT_EQ(seventh.Messages.size(), 2u + 6 * 2 + 1);
  EXPECT_EQ(seventh.Messages.back().Role, "system");
  EXPECT_EQ(seventh.Messages.back().Content, kLastCallText);
  EXPECT_EQ(seen_->identities().back().Step, 7);
}

TEST_F(GenerateTest, AnAcceptedSubmissionEndsWithTheArtifactFenced) {
  // The first submission is checked on the spot. Once it is accepted the loop stops without
  // another model call, and the later ask_questions call gets no answer.
  const GenerateResult got = Run({Reply("每天晚上练一小时高数。", {Call("s1", "submit_plan", std::string(kPlanArgs)),
                                                                 Call("s2", "ask_questions", "{}")})});
  ASSERT_TRUE(got.error.has_value()) << got.error.error().text();
  EXPECT_EQ(seen_->count(), 1u) << "no answer goes back to the model";
  const std::string raw = submissionRaw("submit_plan", kPlanArgs).value();
  EXPECT_THAT(raw, HasSubstr(R"("type":"constraint_set")"));
  // The reply text, a blank line, and then the artifact built from the arguments, fenced as json.
  EXPECT_EQ(got.result.Content, "每天晚上练一小时高数。\n\n```json\n" + raw + "\n```");
}

TEST_F(GenerateTest, AFirstRejectionGoesBackAndASecondEndsTheAttempt) {
  WithCurrentPlan();
  const std::string second_args = R"({"plan_title":"高数复习二","horizon_days":2,"task_defs":[{"key":"m","title":"高数习题",)"
                                  R"("category":"study","duration_min":30,"frequency":{"type":"daily"}}],"constraints":[]})";
  // With a current plan, submit_plan is refused once, and the problem plus a hint go back as the
  // tool answer. The second submission is taken and ends the attempt with its artifact, even
  // though it has the same problem.
  const GenerateResult got = Run({Reply("方案如下。", {Call("s1", "submit_plan", std::string(kPlanArgs))}),
                                  Reply("改好了。", {Call("s2", "submit_plan", second_args)})});
  ASSERT_TRUE(got.error.has_value()) << got.error.error().text();
  ASSERT_EQ(seen_->count(), 2u);
  EXPECT_THAT(ToolAnswers(seen_->request(1)),
              ElementsAre(std::pair<std::string, std::string>{
                  "s1", R"({"accepted":false,"hint":"按问题修正后重新调用 submit_plan；正文与产物要一致",)"
                        R"("problem":"当前已有计划，应改用 patch。"})"}));
  EXPECT_EQ(got.result.Content,
            "方案如下。\n\n改好了。\n\n```json\n" + submissionRaw("submit_plan", second_args).value() + "\n```");
}

TEST_F(GenerateTest, OneSubmissionPerResponseAndBadArgumentsAnswered) {
  const GenerateResult got =
      Run({Reply("", {Call("s1", "submit_plan", "[1,2]"), Call("s2", "submit_plan", std::string(kPlanArgs)),
                      Call("s3", "propose_patch", "{}")}),
           Reply("那我先问问。")});
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.result.Content, "那我先问问。");
  EXPECT_THAT(
      ToolAnswers(seen_->request(1)),
      ElementsAre(std::pair<std::string, std::string>{"s1", R"({"accepted":false,"problem":"参数不是合法 JSON 对象"})"},
                  std::pair<std::string, std::string>{"s2", R"({"error":"一次只能提交一个产物"})"},
                  std::pair<std::string, std::string>{"s3", R"({"error":"一次只能提交一个产物"})"}));
}

TEST_F(GenerateTest, WithoutToolsOfferedToolCallsEndTheLoop) {
  // When no tools were offered, tool calls in the reply are ignored and the text is the answer.
  const GenerateResult got = Run({Reply("直接回答。", {Call("c", "query_calendar")})}, {}, false);
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.result.Content, "直接回答。");
  EXPECT_EQ(seen_->count(), 1u);
}

TEST_F(GenerateTest, AFailedCallReturnsItsErrorWithTheTextsSoFar) {
  // A failing model call ends the run with its error, keeping the text and usage of the calls
  // before it.
  const Error upstream("llm_http_502 (deepseek): bad gateway");
  const GenerateResult got =
      Run({Reply("先查一下。", {Call("c", "query_calendar", R"({"from":"2026-03-10","to":"2026-03-10"})")}),
           [&](const Context&, const llm::Request&, const llm::EventFn&) -> tarvo::Result<llm::Result> {
             return Fail(upstream);
           }});
  ASSERT_FALSE(got.error.has_value());
  EXPECT_TRUE(Is(got.error.error(), upstream));
  EXPECT_EQ(got.result.Content, "先查一下。");
  EXPECT_EQ(got.result.Usage.InputTokens, 100);
}

TEST_F(GenerateTest, AQuietStreamIsCutAndAThinkingOneIsNot) {
  GenerateOptions options;
  // With a 150 ms stall limit, a stream that goes quiet after one event is cut with a deadline
  // error, and its streamed half sentence is not kept.
  options.stall = 150ms;
  options.tools = [](const Context&, std::string_view, std::string_view) { return std::string("{}"); };
  const Step quiet = [](const Context& ctx, const llm::Request&, const llm::EventFn& on) -> tarvo::Result<llm::Result> {
    llm::emit(on, llm::Event{llm::EventText, "半句", {}});
    // Wait returns true once the context ends, which here is the stall cut.
    if (!ctx.Wait(10s)) return llm::Result{};
    return Fail(*ctx.Err());
  };
  const GenerateResult cut = Run({Reply("先查一下。", {Call("c", "query_calendar")}), quiet}, options);
  ASSERT_FALSE(cut.error.has_value());
  EXPECT_TRUE(Is(cut.error.error(), ErrDeadlineExceeded)) << cut.error.error().text();
  EXPECT_EQ(cut.result.Content, "先查一下。");

  // Thinking events count as activity, so a stream lasting 500 ms in all is never cut.
  const Step thinking = [](const Context& ctx, const llm::Request&,
                           const llm::EventFn& on) -> tarvo::Result<llm::Result> {
    // Ten thinking events 50 ms apart: longer than the limit all told, never quiet for it.
    for (int i = 0; i < 10; ++i) {
      if (ctx.Wait(50ms)) return Fail(*ctx.Err());
      llm::emit(on, llm::Event{llm::EventThinking, "", {}});
    }
    llm::emit(on, llm::Event{llm::EventText, "想好了。", {}});
    return llm::Result{.Content = "想好了。"};
  };
  // Fresh records, so the second run's counts start from zero.
  seen_ = std::make_shared<Calls>();
  events_.clear();
  const GenerateResult kept = Run({thinking}, options);
  ASSERT_TRUE(kept.error.has_value()) << kept.error.error().text();
  EXPECT_EQ(kept.result.Content, "想好了。");
  EXPECT_EQ(std::count(events_.begin(), events_.end(), llm::EventThinking), 10);
}

// ---------------------------------------------------------------------------
// Research.

struct ResearchCase {
  // ok and searched are the values expected in the log line.
  std::string name;
  tarvo::Result<llm::Result> answer;
  std::string want;
  bool ok;
  bool searched;
};

TEST(Research, AddsOnlyWhatWasFound) {
  const llm::Usage usage{.InputTokens = 300, .OutputTokens = 50};
  // 900 CJK characters of three UTF-8 bytes each. The answer is cut to 800 characters, which is
  // 2400 bytes.
  const std::string long_answer = [] {
    std::string s;
    for (int i = 0; i < 900; ++i) s += "字";
    return s;
  }();
  const std::string head =
      "【联网查到的资料】（本轮已替你联网检索，按这些事实规划；资料里没有的就按常识并说明未核实）\n";
  // The answer is trimmed and placed after the heading. searched is true only when the server
  // reports a web_search call. Whitespace alone or a failed call adds nothing and is not ok.
  const std::vector<ResearchCase> cases = {
      {"facts found", llm::Result{.Content = "  考试 6 月 14 日（来源：教育考试院）\n", .Usage = usage,
                                  .ServerToolCalls = R"([{"type":"web_search"}])"},
       head + "考试 6 月 14 日（来源：教育考试院）", true, true},
      {"empty answer", llm::Result{.Content = " \n ", .Usage = usage}, "", false, false},
      {"cut to 800 units", llm::Result{.Content = long_answer, .Usage = usage}, head + long_answer.substr(0, 800 * 3),
       true, false},
      {"call failed", Fail(Error("llm_http_500 (deepseek): oops")), "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<log::MemorySink>();
    trace::InMemoryRecorder spans;
    llm::Request sent;
    std::optional<Context::Clock::duration> left;
    Chat chat;
    chat.Logger = std::make_shared<log::Logger>(std::vector<std::shared_ptr<log::Sink>>{sink});
    // Captures the request and the time left before its deadline.
    chat.Provider = std::make_shared<llm::ScriptedProvider>(
        "deepseek", [&](const Context& ctx, const llm::Request& req, const llm::EventFn&) {
          sent = req;
          if (auto d = ctx.Deadline()) left = *d - Context::Clock::now();
          return c.answer;
        });
    ChatInput in;
    in.request_id = "r9";
    in.today = "2026-03-10";
    in.text = "帮我准备六月的考试";

    const ResearchResult got = chat.research(Context::Background(), in);
    EXPECT_EQ(got.text, c.want);
    // Usage is counted only when the call returned a result.
    EXPECT_EQ(got.usage, c.answer ? usage : llm::Usage{});

    ASSERT_EQ(sent.Messages.size(), 2u);
    EXPECT_EQ(sent.Messages[0].Role, "system");
    EXPECT_TRUE(sent.Messages[0].Content.starts_with("你是资料检索助手，为制定计划补充外部事实。"));
    EXPECT_EQ(sent.Messages[1].Content, "今天是 2026-03-10。用户的要求：帮我准备六月的考试");
    EXPECT_EQ(sent.MaxTokens, 1200);
    EXPECT_TRUE(sent.Light);
    EXPECT_TRUE(sent.Web);
    EXPECT_TRUE(sent.Tools.empty());
    ASSERT_TRUE(left.has_value());
    // The research call gets its own 30-second deadline.
    EXPECT_GT(*left, 29s);
    EXPECT_LE(*left, 30s);

    const auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(fmt::format("msg=agent_research request_id=r9 ok={} searched={} took_ms=", c.ok,
                                                c.searched)));
    const auto span = spans.named("agent.web_research");
    ASSERT_EQ(span.size(), 1u);
    EXPECT_EQ(std::get<std::string>(*span[0].attribute("agent.request_id")), "r9");
    EXPECT_EQ(std::get<bool>(*span[0].attribute("agent.research.ok")), c.ok);
  }
}

}  // namespace
}  // namespace tarvo::agent
