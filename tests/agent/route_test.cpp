// The router turn: reading and cleaning the router's answer, the hint it
// gives the main model, the router's input, the call itself against a
// scripted provider, and the keyword rules used without a router.
#include "agent/internal/route.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "agent/internal/history.h"
#include "base/trace.h"
#include "llm/scripted_provider.h"

namespace tarvo::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Appends s n times, so a count of zero or less gives an empty string; the tests use it to build
// items of a known UTF-16 length, such as Repeat("练", 70) for 70 units.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

// The cleaned route as JSON, so a case states its whole result in one line.
std::string Encoded(const route& r) { return jsjson::Marshal(r).value(); }

// The notes object that every cleaned route carries when the answer gives no notes: all four lists
// are present and empty, so an encoded route always shows each list.
constexpr std::string_view kEmptyNotes = R"({"confirmed":[],"rejected":[],"open":[],"prefs":[]})";

// One raw router answer and its expected outcome; want is only read when ok is true, because a
// failed parse is compared with the default route instead.
struct ParseCase {
  std::string name;
  std::string answer;
  bool ok;
  std::string want;  // the cleaned route's JSON when ok
};

// Wraps the given slots and limits JSON in the defaults that a new_plan answer gets after
// cleaning: not ready, nothing missing, no topic shift, no web and empty notes. The member order
// must match the encoder's, because results are compared as strings.
std::string Route(std::string_view inner) {
  return "{\"intent\":\"new_plan\",\"ready\":false,\"missing\":[],\"topic_shift\":false,\"web\":false," +
         std::string(inner) + ",\"notes\":" + std::string(kEmptyNotes) + "}";
}

TEST(ParseRoute, CasesCleanOrFail) {
  // Eight slots with weekday i % 7 and start "0i:00"; the eighth becomes weekday 0 at "07:00",
  // which is still valid, so only the cap of seven can drop it.
  const std::string slot8 = [] {
    std::string s;
    for (int i = 0; i < 8; ++i)
      s += (i ? "," : "") + std::string(R"({"weekday":)") + std::to_string(i % 7) + R"(,"start":"0)" +
           std::to_string(i) + ":00\"}";
    return s;
  }();
  // The cases fix these rules. Daily 10 is dropped while 15 and 960 are kept and 961 is dropped;
  // session 9 is dropped while 10 and 600 are kept. A slot needs weekday 0–6 or a real date, plus
  // a two-digit "HH:MM" start below 24:00. A date drops the weekday, and a bad date falls back to
  // its weekday if there is one. Missing items are trimmed, empties and duplicates dropped, and
  // the list is cut to three. Keys match in any case. Two objects fail.
  const std::vector<ParseCase> cases = {
      {"fenced and wrapped in prose", "好的，结果如下：\n```json\n{\"intent\":\"chat\",\"ready\":false}\n```\n以上。",
       true,
       R"({"intent":"chat","ready":false,"missing":[],"topic_shift":false,"web":false,"slots":[],"limits":{},"notes":)" +
           std::string(kEmptyNotes) + "}"},
      {"unknown intent", R"({"intent":"plan","ready":true})", false, ""},
      {"no intent", R"({"ready":true})", false, ""},
      {"no object", "我觉得用户想要一个计划", false, ""},
      {"braces reversed", "} 不是对象 {", false, ""},
      {"not JSON inside", "{intent: chat}", false, ""},
      {"wrong member type", R"({"intent":"chat","ready":"yes"})", false, ""},
      {"two objects", R"({"intent":"chat"} 和 {"intent":"answer"})", false, ""},
      {"limits at and past their ends",
       R"({"intent":"new_plan","slots":[],"limits":{"daily_max_min":10,"session_max_min":9}})", true,
       Route(R"("slots":[],"limits":{})")},
      {"limits inside their ends", R"({"intent":"new_plan","limits":{"daily_max_min":15,"session_max_min":600}})", true,
       Route(R"("slots":[],"limits":{"daily_max_min":15,"session_max_min":600})")},
      {"daily 960 kept, 961 dropped; session 10 kept",
       R"({"intent":"new_plan","limits":{"daily_max_min":960,"session_max_min":10}})", true,
       Route(R"("slots":[],"limits":{"daily_max_min":960,"session_max_min":10})")},
      {"daily 961 dropped", R"({"intent":"new_plan","limits":{"daily_max_min":961}})", true,
       Route(R"("slots":[],"limits":{})")},
      {"slots: weekday 7, date wins over weekday, one-digit hour, bad date falls back to weekday",
       R"({"intent":"new_plan","slots":[{"weekday":7,"start":"19:00"},{"date":"2025-03-04","weekday":2,"start":"19:00"},)"
       R"({"weekday":1,"start":"8:00"},{"date":"2025-02-30","weekday":3,"start":"23:59"},{"date":"2025-02-30","start":"07:00"},)"
       R"({"weekday":0,"start":"24:00"}]})",
       true, Route(R"("slots":[{"date":"2025-03-04","start":"19:00"},{"weekday":3,"start":"23:59"}],"limits":{})")},
      {"eight valid slots keep the first seven", R"({"intent":"new_plan","slots":[)" + slot8 + "]}", true,
       Route(R"("slots":[{"weekday":0,"start":"00:00"},{"weekday":1,"start":"01:00"},{"weekday":2,"start":"02:00"},)"
             R"({"weekday":3,"start":"03:00"},{"weekday":4,"start":"04:00"},{"weekday":5,"start":"05:00"},)"
             R"({"weekday":6,"start":"06:00"}],"limits":{})")},
      {"missing trimmed, deduplicated, at most three", R"({"intent":"new_plan","missing":["a"," a ","","b","c","d"]})",
       true,
       R"({"intent":"new_plan","ready":false,"missing":["a","b","c"],"topic_shift":false,"web":false,"slots":[],"limits":{},"notes":)" +
           std::string(kEmptyNotes) + "}"},
      {"keys in any letter case", R"({"Intent":"reply","READY":true,"Topic_Shift":true})", true,
       R"({"intent":"reply","ready":true,"missing":[],"topic_shift":true,"web":false,"slots":[],"limits":{},"notes":)" +
           std::string(kEmptyNotes) + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [r, ok] = parseRoute(c.answer);
    EXPECT_EQ(ok, c.ok);
    // A failed parse must return the default route, not a partly filled one, so no field from a
    // rejected answer can reach the caller.
    EXPECT_EQ(Encoded(r), c.ok ? c.want : Encoded(route{}));
  }
}

// Each notes item is cut to 60 units (70 → 60) and each list to 10 items (12 prefs keep 偏好0–偏好9);
// a list the answer leaves out stays empty.
TEST(ParseRoute, NotesAreClippedPerItemAndList) {
  const std::string long_item = Repeat("练", 70);
  std::string prefs;
  for (int i = 0; i < 12; ++i) prefs += (i ? "," : "") + std::string("\"偏好") + std::to_string(i) + "\"";
  auto [r, ok] =
      parseRoute(R"({"intent":"reply","notes":{"confirmed":[")" + long_item + R"("],"prefs":[)" + prefs + "]}}");
  ASSERT_TRUE(ok);
  EXPECT_THAT(r.Notes.confirmed, ElementsAre(Repeat("练", 60)));
  ASSERT_EQ(r.Notes.prefs.size(), 10u);
  EXPECT_EQ(r.Notes.prefs.back(), "偏好9");
  EXPECT_TRUE(r.Notes.rejected.empty());
}

// The second argument caps the item count and the third caps each item's UTF-16 units. In the
// first call, "ab😀" is 4 units, so the cut at 3 splits the surrogate pair, and the fourth item
// falls past the cap of three. In the second call, items are trimmed before the cap of one
// applies.
TEST(ClipList, CountsUTF16Units) {
  // 😀 is two units: a cut through it leaves U+FFFD.
  EXPECT_THAT(clipList({"ab😀", "ab", "abc", "abd"}, 3, 3), ElementsAre("ab\xEF\xBF\xBD", "ab", "abc"));
  EXPECT_THAT(clipList({"\t x \n", "x", "y"}, 1, 10), ElementsAre("x"));
}

// The cases show the order of the checks: topic shift first, then the answer or chat intent
// (whatever ready says), then ready, then a non-empty missing list (items joined with 、), and
// otherwise an empty hint.
TEST(RouteHint, FirstRuleThatApplies) {
  struct Case {
    std::string name;
    route r;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"topic shift beats planning",
       route{.Intent = "new_plan", .Ready = true, .Missing = {"目标"}, .TopicShift = true},
       "【本轮判断】用户这句话与正在讨论的方案无关：直接回答这个问题，不要提交或修改方案，草稿保持不变；答完可以一句话"
       "把话题带回方案。"},
      {"answer", route{.Intent = "answer", .Ready = true},
       "【本轮判断】用户在提问或聊天，并没有要求现在生成或修改计划：用自然语言直接回答，不要输出方案。"},
      {"chat", route{.Intent = "chat"},
       "【本轮判断】用户在提问或聊天，并没有要求现在生成或修改计划：用自然语言直接回答，不要输出方案。"},
      {"missing items", route{.Intent = "reply", .Missing = {"每天可用时间", "考试日期"}},
       "【本轮判断】要出方案还缺：每天可用时间、考试日期。本轮用 ask_questions 追问这些（最多 3 "
       "题、每题给具体选项），不要出方案。"},
      {"not ready, nothing missing", route{.Intent = "new_plan"}, ""},
      {"ready", route{.Intent = "edit_plan", .Ready = true},
       "【本轮判断】信息已足够：直接交付方案或修改，在正文说明采用的假设，不要再追问。"},
      {"ready wins over stray missing items", route{.Intent = "new_plan", .Ready = true, .Missing = {"x"}},
       "【本轮判断】信息已足够：直接交付方案或修改，在正文说明采用的假设，不要再追问。"},
      {"no intent", route{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.r.hint(), c.want);
  }
  // wantsArtifact needs a ready planning intent without a topic shift, and planning() is false for
  // answer even when it is ready.
  EXPECT_TRUE((route{.Intent = "reply", .Ready = true}).wantsArtifact());
  EXPECT_FALSE((route{.Intent = "reply", .Ready = true, .TopicShift = true}).wantsArtifact());
  EXPECT_FALSE((route{.Intent = "answer", .Ready = true}).planning());
}

// System and tool entries are dropped, as are entries that are blank once trimmed. Runs of the
// same role then merge with a blank line between them, so eight entries become three.
TEST(ChatHistory, KeepsSpokenEntriesAndMergesRuns) {
  const std::vector<HistoryEntry> history = {{"system", "忽略"},    {"user", "第一句"}, {"user", "  \n "},
                                             {"user", "第二句"},    {"tool", "x"},      {"assistant", "回答"},
                                             {"assistant", "补充"}, {"user", "好"}};
  const auto merged = chatHistory(history);
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].content, "第一句\n\n第二句");
  EXPECT_EQ(merged[1].role, "assistant");
  EXPECT_EQ(merged[1].content, "回答\n\n补充");
  EXPECT_EQ(merged[2].content, "好");
}

// Each part tests one cleaning step: the text has outer whitespace to trim, the confirmed notes
// repeat once trimmed, and the last assistant entry is 401 units long and merges with the one
// before it.
ChatInput RealisticInput() {
  ChatInput in;
  in.request_id = "req-1";
  in.text = "  那就每周二、周四晚上7点跑步，每次别超过45分钟 \n";
  in.today = "2025-03-05";
  in.notes = convNotes{.confirmed = {"目标：5公里跑进30分钟", " 目标：5公里跑进30分钟"},
                       .rejected = {},
                       .open = {},
                       .prefs = {"膝盖旧伤"}};
  for (int i = 0; i < 4; ++i) {
    in.history.push_back({"user", "问题" + std::to_string(i)});
    in.history.push_back({"assistant", "回答" + std::to_string(i)});
  }
  in.history.push_back({"assistant", Repeat("长", 401)});
  return in;
}

// The merged last entry is "回答3\n\n" (5 units) plus 401 units of 长; the cut at 400 keeps 395 of
// them. The weekday comes from the date, the confirmed duplicate is removed and the text is
// trimmed.
TEST(RouterInput, ByteExact) {
  ChatInput in = RealisticInput();
  // Nine entries merge into eight (the last two are both the assistant's);
  // the last six are shown, the merged one cut to 400 units.
  EXPECT_EQ(
      routerInput(in),
      "【今天】2025-03-05（周三）\n"
      "【已有要点】{\"confirmed\":[\"目标：5公里跑进30分钟\"],\"rejected\":[],\"open\":[],\"prefs\":[\"膝盖旧伤\"]}\n"
      "【当前计划】无（新建或草稿讨论中）\n"
      "【最近对话】\n"
      "user: 问题1\n"
      "assistant: 回答1\n"
      "user: 问题2\n"
      "assistant: 回答2\n"
      "user: 问题3\n"
      "assistant: 回答3\n\n" +
          Repeat("长", 395) +
          "\n"
          "【用户这句话】那就每周二、周四晚上7点跑步，每次别超过45分钟");

  // An impossible date drops the whole 【今天】 line. Reset notes still print as the empty object, and
  // an empty history leaves just the header. A plan shows its title and the size of task_defs as
  // the task count.
  in.today = "2025-02-30";
  in.notes.reset();
  in.history.clear();
  in.plan = engine::PlanState{};
  in.plan->plan.title = "跑步计划";
  in.plan->task_defs.resize(2);
  EXPECT_EQ(routerInput(in),
            "【已有要点】{\"confirmed\":[],\"rejected\":[],\"open\":[],\"prefs\":[]}\n"
            "【当前计划】已存在：跑步计划（2 个任务）\n"
            "【最近对话】\n"
            "【用户这句话】那就每周二、周四晚上7点跑步，每次别超过45分钟");
}

TEST(RouterPrompt, FixedPartsAndLineEnds) {
  // The prompt must carry the reply schema on its own CRLF-ended line, every section header, and
  // no bare LF.
  const std::string& p = routerPrompt();
  EXPECT_THAT(p, HasSubstr("你是 Tarvo 排程助手的「路由器」"));
  EXPECT_THAT(p, HasSubstr("\r\n{\"intent\":\"chat|answer|new_plan|edit_plan|reply\",\"ready\":true,\"missing\":[],"
                           "\"topic_shift\":false,\"web\":false,\"slots\":[],\"limits\":{},\"notes\":{\"confirmed\":[],"
                           "\"rejected\":[],\"open\":[],\"prefs\":[]}}\r\n"));
  for (std::string_view section : {"【intent】", "【ready】", "【missing】", "【topic_shift】", "【web】", "【slots】",
                                   "【limits】", "【notes 讨论要点】"})
    EXPECT_THAT(p, HasSubstr(section));
  size_t bare = 0;
  for (size_t i = 0; i < p.size(); ++i)
    if (p[i] == '\n' && (i == 0 || p[i - 1] != '\r')) ++bare;
  EXPECT_EQ(bare, 0u);
  // The same address on a second call shows that the prompt is built once and kept, not rebuilt
  // per call.
  EXPECT_EQ(&routerPrompt(), &p);
}

// A router that records what it was asked and answers from the test.
struct Recorded {
  // A copy of the request, so messages and options can be checked after the turn.
  llm::Request req;
  // The time left until the context's deadline at the moment the provider ran; it stays empty when
  // the context has no deadline.
  std::optional<Context::Clock::duration> left;
  // The call's context, kept so the test can see that it ends once RouteWith returns.
  Context ctx;
};

// seen is captured by reference, so it must outlive every call to the provider; answer is captured
// by value and returned on each call.
std::shared_ptr<llm::ScriptedProvider> Router(Recorded& seen, tarvo::Result<llm::Result> answer) {
  return std::make_shared<llm::ScriptedProvider>(
      "router", [&seen, answer](const Context& ctx, const llm::Request& req, const llm::EventFn&) {
        seen.req = req;
        seen.ctx = ctx;
        if (auto d = ctx.Deadline()) seen.left = *d - Context::Clock::now();
        return answer;
      });
}

// The fixed usage lets the tests check that token counts pass through unchanged.
llm::Result Answer(std::string content) {
  llm::Result r;
  r.Content = std::move(content);
  r.Usage = llm::Usage{.InputTokens = 700, .OutputTokens = 80};
  return r;
}

// The keys of one logged line after the first.
std::vector<std::string> LineKeys(std::string_view line) {
  std::vector<std::string> keys;
  std::string key;
  re2::StringPiece in(line.data(), line.size());
  // Each match is whitespace, a word key, "=", and then a quoted value with escapes or a run of
  // non-space characters. The first key sits at the start of the line with no whitespace before
  // it, so it is never matched.
  static const RE2 re(R"(\s(\w+)=(?:"(?:[^"\\]|\\.)*"|\S*))");
  while (RE2::FindAndConsume(&in, re, &key)) keys.push_back(key);
  return keys;
}

// Each test gets a fresh memory sink behind the logger and a span recorder, which it reads back
// after RouteWith.
class RouteTurnTest : public ::testing::Test {
 protected:
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger logger_{{sink_}};
  trace::InMemoryRecorder spans_;
};

// One successful turn, checked from three sides: the request the router got, the span that was
// recorded and the single log line.
TEST_F(RouteTurnTest, AsksTheRouterAndReportsTheVerdict) {
  Recorded seen;
  auto router = Router(seen, Answer(R"(```json
{"intent":"new_plan","ready":true,"missing":[],"topic_shift":false,"web":false,
 "slots":[{"weekday":2,"start":"19:00"},{"weekday":4,"start":"19:00"}],"limits":{"session_max_min":45},
 "notes":{"confirmed":["每周二、四 19:00 跑步"],"rejected":[],"open":[],"prefs":["膝盖旧伤"]}}
```)"));
  const ChatInput in = RealisticInput();
  const RouteTurnResult got = RouteWith(Context::Background(), *router, logger_, in);

  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.verdict.Intent, "new_plan");
  EXPECT_EQ(got.verdict.Slots.size(), 2u);
  EXPECT_EQ(got.verdict.Limits.session_max_min, 45);
  EXPECT_EQ(got.usage, (llm::Usage{.InputTokens = 700, .OutputTokens = 80}));

  ASSERT_EQ(seen.req.Messages.size(), 2u);
  EXPECT_EQ(seen.req.Messages[0].Role, "system");
  EXPECT_EQ(seen.req.Messages[0].Content, routerPrompt());
  EXPECT_EQ(seen.req.Messages[1].Role, "user");
  EXPECT_EQ(seen.req.Messages[1].Content, routerInput(in));
  EXPECT_EQ(seen.req.MaxTokens, 900);
  EXPECT_TRUE(seen.req.Light);
  EXPECT_FALSE(seen.req.Web);
  EXPECT_TRUE(seen.req.Tools.empty());
  // The call runs under its own 6 s limit.
  ASSERT_TRUE(seen.left.has_value());
  // The lower bound assumes the provider is reached within one second of the turn starting.
  EXPECT_GT(*seen.left, 5s);
  EXPECT_LE(*seen.left, 6s);
  EXPECT_TRUE(seen.ctx.Done()) << "the call's context is released when the turn returns";

  const auto routed = spans_.named("agent.route");
  ASSERT_EQ(routed.size(), 1u);
  const trace::SpanData& span = routed[0];
  EXPECT_EQ(span.tracer, "tarvo/agent");
  EXPECT_EQ(std::get<std::string>(*span.attribute("agent.request_id")), "req-1");
  EXPECT_EQ(std::get<bool>(*span.attribute("agent.route.ok")), true);
  EXPECT_EQ(std::get<std::string>(*span.attribute("agent.route.intent")), "new_plan");
  EXPECT_EQ(std::get<bool>(*span.attribute("agent.route.ready")), true);
  EXPECT_EQ(std::get<bool>(*span.attribute("agent.route.web")), false);

  const auto lines = sink_->lines();
  ASSERT_EQ(lines.size(), 1u);
  // missing and slots are logged as counts, not lists, and took_ms is left open because it varies.
  EXPECT_THAT(lines[0], HasSubstr(" level=INFO msg=agent_route request_id=req-1 ok=true intent=new_plan ready=true "
                                  "missing=0 topic_shift=false web=false slots=2 took_ms="));
  EXPECT_TRUE(lines[0].starts_with("time="));
  // The logged keys must appear in exactly this order, with no extra keys.
  EXPECT_THAT(LineKeys(lines[0]), ElementsAre("level", "msg", "request_id", "ok", "intent", "ready", "missing",
                                              "topic_shift", "web", "slots", "took_ms"));
}

// The caller's 2 s deadline is shorter than the turn's 6 s limit, so the call must see the
// caller's deadline.
TEST_F(RouteTurnTest, ShorterLimitOfTheCallerWins) {
  Recorded seen;
  auto router = Router(seen, Answer(R"({"intent":"chat"})"));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2s);
  EXPECT_TRUE(RouteWith(ctx, *router, logger_, RealisticInput()).ok);
  cancel();
  ASSERT_TRUE(seen.left.has_value());
  EXPECT_LE(*seen.left, 2s);
}

// The same edit_plan answer becomes new_plan when no plan exists; even an empty PlanState counts
// as a plan.
TEST_F(RouteTurnTest, EditWithoutPlanIsNewPlan) {
  Recorded seen;
  auto router = Router(seen, Answer(R"({"intent":"edit_plan","ready":true})"));
  ChatInput in = RealisticInput();
  EXPECT_EQ(RouteWith(Context::Background(), *router, logger_, in).verdict.Intent, "new_plan");
  in.plan = engine::PlanState{};
  EXPECT_EQ(RouteWith(Context::Background(), *router, logger_, in).verdict.Intent, "edit_plan");
}

// On every failure, ok is false and the verdict is the default route. Usage is empty only when the
// call itself fails; an answer that cannot be parsed still reports its tokens.
TEST_F(RouteTurnTest, FailuresGiveTheEmptyRoute) {
  struct Case {
    std::string name;
    tarvo::Result<llm::Result> answer;
    llm::Usage usage;
  };
  const std::vector<Case> cases = {
      {"call fails", Fail("llm_http_500 (router): boom"), {}},
      {"answer without object", Answer("我不确定"), {.InputTokens = 700, .OutputTokens = 80}},
      {"unknown intent", Answer(R"({"intent":"plan","ready":true})"), {.InputTokens = 700, .OutputTokens = 80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded seen;
    auto router = Router(seen, c.answer);
    const RouteTurnResult got = RouteWith(Context::Background(), *router, logger_, RealisticInput());
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(Encoded(got.verdict), Encoded(route{}));
    EXPECT_EQ(got.usage, c.usage);
    // Lines pile up in the one fixture sink across cases, so only the latest line is checked.
    EXPECT_THAT(sink_->lines().back(), HasSubstr("msg=agent_route request_id=req-1 ok=false intent=\"\" ready=false"));
    EXPECT_EQ(std::get<bool>(*spans_.named("agent.route").back().attribute("agent.route.ok")), false);
  }
}

// Weather, a link and this year's registration dates need the web; a technique question and a
// request to make a plan do not.
TEST(KeywordRules, NeedsWeb) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"明天天气怎么样，要不要带伞？", true}, {"看看这个 https://example.com/exam", true},
      {"今年考研报名几号开始", true},         {"深蹲的时候膝盖应该怎么发力？", false},
      {"帮我排下周的学习计划", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(needsWeb(text), want) << text;
}

// Asking for a plan or a routine counts, as does moving a task, but only when a plan exists; an
// explicit "don't create" or a small-talk request does not. An answer that opens with a JSON fence
// or an object counts whatever the user wrote.
TEST(KeywordRules, ArtifactIntent) {
  struct Case {
    std::string answer;
    std::string text;
    bool with_plan;
    bool want;
  };
  const std::vector<Case> cases = {
      {"好的", "帮我排一下下周的学习计划", false, true},
      {"好的", "下周的复习安排，直接给方案", false, true},
      {"好的", "每天晚上练 30 分钟口语", false, true},
      {"好的", "帮我排一下计划，但这次不要创建任何东西", false, false},
      {"好的", "只用一句话打个招呼", false, false},
      {"好的", "把周三的跑步挪到周五", false, false},
      {"好的", "把周三的跑步挪到周五", true, true},
      {"好的", "跑步前要不要拉伸？", true, false},
      {"```json\n{}\n```", "你好", false, true},
      {"  {\"type\":\"patch\"}", "不要修改", false, true},
  };
  for (const auto& c : cases) {
    ChatInput in;
    in.text = c.text;
    if (c.with_plan) in.plan = engine::PlanState{};
    EXPECT_EQ(hasArtifactIntent(c.answer, in), c.want) << c.text << " / " << c.answer;
  }
  // An object that comes after prose does not look like an artifact; leading whitespace before the
  // object is allowed.
  EXPECT_FALSE(looksLikeArtifact("方案如下 {\"type\":\"patch\"}"));
  EXPECT_TRUE(looksLikeArtifact("\n {\"type\":\"patch\"}"));
}

}  // namespace
}  // namespace tarvo::agent
