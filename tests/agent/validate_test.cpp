/*
 * Tests how a model's JSON artifact is checked against a request, and the helpers around that
 * check. Each case builds a ChatInput holding today's date, the Shanghai zone, another plan with
 * evening blocks, one shared block and, in some cases, a saved current plan. checkArtifact then
 * returns one of four outcomes: a problem text, a validated payload with its preview and blocks, a
 * patch, or a conflict question card. Further cases cover conflictCard, preferenceNotes,
 * artifactProse and trimSentence, and the preview_schedule tool run through plannerTools. The
 * clock is fixed at 08:00 local time on today's date.
 */
#include "agent/internal/validate.h"

#include <absl/time/time.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/internal/planner_tools.h"
#include "engine/calendar.h"

namespace tarvo::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kZone = "Asia/Shanghai";
constexpr std::string_view kToday = "2026-03-10";  // a Tuesday
constexpr std::string_view kCurrentId = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kOtherId = "22222222-2222-4222-8222-222222222222";

// Worked example: At for 15:00 on the 11th gives 07:00 UTC that day, since Shanghai is eight hours
// ahead.
std::string At(std::string_view day, int hour, int minute = 0) {
  return engine::UTCAt(day, hour * 60 + minute, kZone).value();
}

// Whole-hour study blocks with origin "engine"; task_key stays empty unless the block belongs to a
// task.
engine::Block MakeBlock(std::string id, std::string title, std::string_view day, int from_hour, int to_hour,
                        std::string task_key = "") {
  engine::Block b;
  b.id = std::move(id);
  b.title = std::move(title);
  b.task_key = std::move(task_key);
  b.category = "study";
  b.start_utc = At(day, from_hour);
  b.end_utc = At(day, to_hour);
  b.origin = "engine";
  return b;
}

// A daily mid-priority study task; preferred_period stays empty unless given.
engine::TaskDef MakeTask(std::string key, std::string title, int64_t minutes, std::string period = "") {
  engine::TaskDef t;
  t.key = std::move(key);
  t.title = std::move(title);
  t.category = "study";
  t.duration_min = minutes;
  t.frequency.type = "daily";
  t.priority = "mid";
  t.preferred_period = std::move(period);
  return t;
}

// A 14-day active plan starting today in Shanghai, with the given blocks and no task defs.
engine::PlanState MakePlan(std::string_view id, std::string title, std::vector<engine::Block> blocks) {
  engine::PlanState p;
  p.plan.id = std::string(id);
  p.plan.title = std::move(title);
  p.plan.horizon_start = std::string(kToday);
  p.plan.horizon_days = 14;
  p.plan.timezone = std::string(kZone);
  p.plan.status = "active";
  p.blocks = std::move(blocks);
  return p;
}

// A request with no current plan, another plan with evening blocks on the
// 11th to 13th, and one shared block.
ChatInput BaseRequest() {
  ChatInput in;
  in.today = std::string(kToday);
  in.timezone = std::string(kZone);
  in.plans.push_back(MakePlan(kOtherId, "健身",
                              {MakeBlock("o1", "力量训练", "2026-03-11", 19, 20), MakeBlock("o2", "力量训练", "2026-03-12", 19, 20),
                               MakeBlock("o3", "力量训练", "2026-03-13", 19, 20)}));
  // The shared dentist slot, 15:00–16:00 on the 11th, which the new-plan test expects every block
  // to avoid.
  in.shared_blocks.push_back(MakeBlock("s1", "牙医", "2026-03-11", 15, 16));
  return in;
}

// The same with a current plan holding one block of its task "read".
ChatInput WithCurrentPlan() {
  ChatInput in = BaseRequest();
  engine::PlanState cur = MakePlan(kCurrentId, "阅读", {MakeBlock("c1", "读书", "2026-03-11", 9, 10, "read")});
  cur.task_defs.push_back(MakeTask("read", "读书", 60));
  // The current plan is set as plan and also appended to plans beside the 健身 plan.
  in.plan = cur;
  in.plans.push_back(cur);
  return in;
}

std::chrono::system_clock::time_point Now() {
  absl::Time t;
  std::string err;
  // Now is 08:00 on the 10th in Shanghai; this relies on At producing RFC 3339 text that absl can
  // parse.
  EXPECT_TRUE(absl::ParseTime(absl::RFC3339_full, At(kToday, 8), &t, &err)) << err;
  return absl::ToChronoTime(t);
}

Validation Check(const ChatInput& in, std::string_view json, std::string_view prose = "") {
  // The prose goes to checkArtifact as its own argument, while the turn context's prose stays
  // empty.
  return checkArtifact(json, prose, kZone, turnContext{.in = in, .prose = "", .now = Now()});
}

std::string SetJSON(std::string_view tasks, std::string_view constraints = "") {
  // Doubled braces are literal braces in fmt; tasks and constraints are spliced into their arrays,
  // so several entries need commas between them. The set covers three days starting on the 11th.
  return fmt::format(R"({{"type":"constraint_set","plan_title":"英语学习","horizon_start":"2026-03-11","horizon_days":3,)"
                     R"("task_defs":[{}],"constraints":[{}],"clarifications_needed":[]}})",
                     tasks, constraints);
}

constexpr std::string_view kReadingTask =
    R"({"key":"words","title":"背单词","category":"study","duration_min":30,"frequency":{"type":"daily"},"notes":"每天 50 个"})";

std::string PatchJSON(std::string_view ops, std::string_view summary = "调整") {
  // summary is spliced unescaped, so it must hold no quote.
  return fmt::format(R"({{"type":"patch","summary":"{}","ops":[{}]}})", summary, ops);
}

TEST(CheckArtifact, DecodingErrorBecomesTheContractProblem) {
  // A set missing required fields fails decoding; the decoder's message sits inside the brackets,
  // and no kind is set.
  const Validation v = Check(BaseRequest(), R"({"type":"constraint_set","plan_title":"x"})");
  EXPECT_THAT(v.problem, StartsWith("字段不符合契约（"));
  EXPECT_THAT(v.problem, HasSubstr("）：核对字段名、类型和枚举，frequency 是对象，ops 每项用 op 字段。"));
  EXPECT_TRUE(v.kind.empty());
}

TEST(CheckArtifact, NewPlanIsSolvedBesideTheOtherPlans) {
  const Validation v = Check(BaseRequest(), SetJSON(kReadingTask));
  ASSERT_EQ(v.problem, "");
  EXPECT_EQ(v.kind, "constraint_set");
  const auto* ok = std::get_if<validated>(&v.payload);
  ASSERT_NE(ok, nullptr);
  ASSERT_TRUE(ok->preview.has_value());
  EXPECT_EQ(ok->preview->feasibility, "FEASIBLE");
  EXPECT_TRUE(ok->preview->notes.empty());
  // Three blocks, one daily task over the three-day horizon.
  ASSERT_EQ(ok->blocks.size(), 3u);
  // The shared dentist appointment 15:00–16:00 on the 11th is busy time.
  for (const engine::Block& b : ok->blocks)
    EXPECT_FALSE(b.start_utc < At("2026-03-11", 16) && b.end_utc > At("2026-03-11", 15)) << b.start_utc;
}

TEST(CheckArtifact, NewPlanWhileAPlanExistsIsRefusedWhateverItHolds) {
  // The refusal text names only the existing plan, nothing inside the set.
  EXPECT_EQ(Check(WithCurrentPlan(), SetJSON(kReadingTask)).problem, "当前已有计划，应改用 patch。");
}

TEST(CheckArtifact, NewPlanThatCannotHoldItsHardRulesAsksForATradeOff) {
  const std::string tasks = std::string(kReadingTask) +
                            R"(,{"key":"talk","title":"口语","category":"study","duration_min":30,"frequency":{"type":"daily"},"notes":"跟读"})";
  const std::string mutex =
      R"({"type":"mutex","subjects":{"kind":"task","values":["words","talk"]},"mode":"no_same_day","strength":"hard"})";
  // Two daily tasks under a hard no_same_day mutex cannot both be placed on any day.
  EXPECT_EQ(Check(BaseRequest(), SetJSON(tasks, mutex)).problem, "任务与硬约束不可同时满足，请输出取舍问题卡。");
}

TEST(CheckArtifact, ProseThatContradictsTheTasksIsAProblem) {
  // The prose says 60 minutes while the task says 30.
  const Validation v = Check(BaseRequest(), SetJSON(kReadingTask), "背单词每次60分钟。");
  EXPECT_THAT(v.problem, HasSubstr("「背单词」正文声称每次 60 分钟"));
}

TEST(CheckArtifact, FixedBlockOverAnotherPlanOnThreeDaysGivesOneLineAndFourOptions) {
  const std::string fixed =
      R"({"type":"fixed_block","title":"晚课","category":"study","weekday":3,"start":"19:00","end":"20:00"},)"
      R"({"type":"fixed_block","title":"晚课","category":"study","weekday":4,"start":"19:00","end":"20:00"},)"
      R"({"type":"fixed_block","title":"晚课","category":"study","weekday":5,"start":"19:30","end":"20:30"})";
  // Three evening classes overlap the 健身 blocks on three days; every overlap has the same pair of
  // titles, so the one question line names only the first day, with four options.
  const Validation v = Check(BaseRequest(), SetJSON(kReadingTask, fixed));
  ASSERT_EQ(v.problem, "");
  EXPECT_EQ(v.kind, "question_card");
  const auto* card = std::get_if<questionCard>(&v.payload);
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->title, "需要先解决时间冲突");
  ASSERT_EQ(card->questions.size(), 1u);
  EXPECT_EQ(card->questions[0].text, "2026-03-11 19:00–20:00「晚课」和「力量训练」时间重叠，怎么处理？");
  EXPECT_THAT(*card->questions[0].options,
              ElementsAre("先调整已有安排", "修改新安排的时间", "暂不添加新安排", "这两件可以同时进行"));
}

TEST(ConflictCard, LinesAndOptionsFollowTheDistinctPairs) {
  auto conflict = [](std::string proposed, std::string existing, int day) {
    const std::string date = fmt::format("2026-03-{:02d}", day);
    engine::ScheduleConflict c;
    c.proposed = MakeBlock("p", std::move(proposed), date, 9, 10);
    c.existing = MakeBlock("e", std::move(existing), date, 9, 10);
    c.start_utc = At(date, 9);
    c.end_utc = At(date, 10);
    return c;
  };
  // The repeated A/B pair on the 12th is folded into its first occurrence, leaving two lines; two
  // distinct pairs get three options instead of the four offered for one pair.
  const questionCard two = conflictCard({conflict("A", "B", 11), conflict("A", "B", 12), conflict("A", "C", 13)}, kZone);
  EXPECT_EQ(two.questions[0].text,
            "2026-03-11 09:00–10:00「A」和「B」、2026-03-13 09:00–10:00「A」和「C」时间重叠，怎么处理？");
  EXPECT_EQ(two.questions[0].options->size(), 3u);

  std::vector<engine::ScheduleConflict> five;
  // Five distinct pairs: only the first three appear in the text.
  for (int i = 0; i < 5; ++i) five.push_back(conflict("新" + std::to_string(i), "旧", 11 + i));
  const std::string text = conflictCard(five, kZone).questions[0].text;
  EXPECT_THAT(text, HasSubstr("「新2」"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("「新3」")));
}

TEST(CheckArtifact, PatchThatChangesNothingIsPassedThroughEmpty) {
  const ChatInput in = WithCurrentPlan();
  // Moving c1 to the slot it already holds, 09:00–10:00 on the 11th, leaves nothing to apply;
  // format has no arguments here and only turns the doubled braces into single ones.
  const std::string op = fmt::format(R"({{"op":"move_block","id":"c1","start_local":"2026-03-11 09:00","end_local":"2026-03-11 10:00"}})");
  const Validation v = Check(in, PatchJSON(op));
  EXPECT_EQ(v.problem, "");
  EXPECT_EQ(v.kind, "patch");
  const auto* p = std::get_if<patch>(&v.payload);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->ops.empty());
}

TEST(CheckArtifact, DeletePlanMustStandAlone) {
  const ChatInput in = WithCurrentPlan();
  // delete_plan together with another op is refused; on its own it passes with no preview and no
  // blocks; it is refused when there is no saved plan and when the plan id is unknown.
  EXPECT_EQ(Check(in, PatchJSON(R"({"op":"delete_plan"},{"op":"remove_block","id":"c1"})")).problem,
            "delete_plan 必须单独输出：删除整个计划时不要再附带其他 op。");
  const Validation lone = Check(in, PatchJSON(R"({"op":"delete_plan"})"));
  ASSERT_EQ(lone.problem, "");
  const auto* ok = std::get_if<validated>(&lone.payload);
  ASSERT_NE(ok, nullptr);
  EXPECT_FALSE(ok->preview.has_value());
  EXPECT_TRUE(ok->blocks.empty());
  EXPECT_EQ(Check(BaseRequest(), PatchJSON(R"({"op":"delete_plan"})")).problem, "当前没有已保存的计划可以删除。");
  EXPECT_EQ(Check(in, PatchJSON(R"({"op":"delete_plan","plan_id":"33333333-3333-4333-8333-333333333333"})")).problem,
            "patch 引用了不存在的计划 ID。");
}

TEST(CheckArtifact, CalendarEntriesWithoutAPlan) {
  const std::string add =
      R"({"op":"add_block","plan_id":"calendar","value":{"title":"体检","category":"life","start_local":"2026-03-12 08:00","end_local":"2026-03-12 09:00"}})";
  const Validation v = Check(BaseRequest(), PatchJSON(add));
  ASSERT_EQ(v.problem, "");
  const auto* ok = std::get_if<validated>(&v.payload);
  ASSERT_NE(ok, nullptr);
  // The op keeps its calendar plan_id even though the request has no saved plan.
  EXPECT_EQ(std::get<patch>(ok->payload).ops.at(0).plan_id, "calendar");

  std::string no_plan_id = add;
  // Without the plan_id the same op is turned back toward a constraint_set.
  no_plan_id.erase(no_plan_id.find(R"("plan_id":"calendar",)"), std::string_view(R"("plan_id":"calendar",)").size());
  EXPECT_THAT(Check(BaseRequest(), PatchJSON(no_plan_id)).problem, StartsWith("当前没有已保存计划：新计划应输出 constraint_set"));

  // Over another plan's block it is a conflict, checked from the block's day.
  const std::string clash =
      R"({"op":"add_block","plan_id":"calendar","value":{"title":"聚餐","category":"life","start_local":"2026-03-12 19:00","end_local":"2026-03-12 21:00"}})";
  // 19:00–21:00 on the 12th covers the 19:00–20:00 力量训练 block o2.
  EXPECT_EQ(Check(BaseRequest(), PatchJSON(clash)).kind, "question_card");
}

TEST(CheckArtifact, OperationOnAnotherPlansBlockGoesToThatPlan) {
  // o2 belongs to the 健身 plan, not to the current one.
  const Validation v = Check(WithCurrentPlan(), PatchJSON(R"({"op":"remove_block","id":"o2"})"));
  EXPECT_EQ(v.problem, "");
  EXPECT_EQ(v.kind, "patch");
  // The current plan was not a target: no blocks of it come back.
  EXPECT_TRUE(std::get<validated>(v.payload).blocks.empty());
}

TEST(CheckArtifact, UnknownReferencesCannotBeApplied) {
  EXPECT_EQ(Check(WithCurrentPlan(), PatchJSON(R"({"op":"remove_block","id":"nope"})")).problem,
            "修改无法应用。请使用上下文中存在的任务 key、约束或日程 ID。");
  // An unknown block id and a task op aimed at the calendar each give their own fixed problem
  // text.
  EXPECT_EQ(Check(WithCurrentPlan(), PatchJSON(R"({"op":"add_task_def","plan_id":"calendar","value":{"key":"x","title":"x","category":"study","duration_min":30,"frequency":{"type":"daily"}}})")).problem,
            "plan_id:\"calendar\" 只能用于 add_block / update_block / move_block / remove_block。");
}

TEST(PreferenceNotes, SixtyPercentInsideThePeriodIsEnough) {
  // A morning task with one 100-minute block, inside_minutes of which fall before noon.
  engine::TaskDef t = MakeTask("read", "读书", 60, "morning");
  auto note_for = [&](int inside_minutes) {
    // 100 minutes in all, inside_minutes of them before noon.
    engine::Block b = MakeBlock("b", "读书", "2026-03-11", 0, 0, "read");
    const int64_t start = 12 * 60 - inside_minutes;
    b.start_utc = engine::UTCAt("2026-03-11", start, kZone).value();
    b.end_utc = engine::UTCAt("2026-03-11", start + 100, kZone).value();
    return preferenceNotes({t}, {b}, kZone);
  };
  // Worked numbers: 40 gives 11:20–13:00, 40% inside, below 60%, so a note; 60 gives 11:00–12:40,
  // exactly 60% inside, so no note.
  EXPECT_THAT(note_for(40),
              ElementsAre("「读书」实际主要在 03-11 11:20–13:00，与你要求的时段不符（可在方案卡里调整可安排时段后重新生成）"));
  EXPECT_TRUE(note_for(60).empty());
}

TEST(ArtifactProse, StandsInForMissingProse) {
  patch p;
  p.summary = "把周三的阅读挪到周四。 ";
  // The summary loses its trailing space and ends with one full stop; a summary of only a space
  // and a full stop gives the default wording.
  EXPECT_EQ(artifactProse(p), "调整建议：把周三的阅读挪到周四。请确认后应用。");
  p.summary = " 。";
  EXPECT_EQ(artifactProse(p), "调整建议：按本轮要求调整日程。请确认后应用。");
  questionCard card;
  card.questions = {question{.text = "每天几点有空？", .options = std::nullopt},
                    question{.text = "周末呢？", .options = std::nullopt}};
  // Card questions are joined with a full-width semicolon after their own punctuation.
  EXPECT_EQ(artifactProse(card), "需要先确认：每天几点有空？；周末呢？");
  EXPECT_EQ(artifactProse(validated{.payload = constraintSet{}, .preview = std::nullopt, .blocks = {}}), "方案已生成，请在方案卡核对实际排程后确认。");
  EXPECT_EQ(artifactProse(std::monostate{}), "");
  // Surrounding whitespace and every trailing !, ！ and 。 are stripped.
  EXPECT_EQ(trimSentence("  好的！!。\n"), "好的");
}

// The trial run the model may ask for before submitting.
class PreviewSchedule : public ::testing::Test {
 protected:
  // Each call builds fresh tools with the request, the zone and the fixed Now, and returns the
  // tool's JSON answer as text.
  std::string Preview(const ChatInput& in, std::string_view args) {
    plannerTools tools;
    tools.request = in;
    tools.zone = std::string(kZone);
    tools.now = Now();
    return tools.run("preview_schedule", args);
  }
};

TEST_F(PreviewSchedule, AnswersEveryOutcome) {
  // Without an artifact object, whether it is missing or an array, the tool answers with an error.
  EXPECT_EQ(Preview(BaseRequest(), R"({"draft":{}})"), R"({"error":"缺少 artifact 对象"})");
  EXPECT_EQ(Preview(BaseRequest(), R"({"artifact":[1]})"), R"({"error":"缺少 artifact 对象"})");

  // Without a type and without ops it is taken as a new plan.
  std::string draft = SetJSON(kReadingTask);
  draft.erase(draft.find(R"("type":"constraint_set",)"), std::string_view(R"("type":"constraint_set",)").size());
  // Keys in the answers come out sorted; the daily task lands once on each of the three days at
  // 07:00.
  EXPECT_EQ(Preview(BaseRequest(), fmt::format(R"({{"artifact":{}}})", draft)),
            R"({"feasibility":"FEASIBLE","ok":true,"tasks":[{"first":"2026-03-11 07:00","last":"2026-03-13 07:00","times":3,"title":"背单词"}]})");

  // The same refusal as checkArtifact gives, wrapped with ok set to false.
  EXPECT_EQ(Preview(WithCurrentPlan(), fmt::format(R"({{"artifact":{}}})", SetJSON(kReadingTask))),
            R"({"ok":false,"problem":"当前已有计划，应改用 patch。"})");

  const std::string no_move = R"({"op":"move_block","id":"c1","start_local":"2026-03-11 09:00","end_local":"2026-03-11 10:00"})";
  // A move that changes nothing gives a note instead of a schedule.
  EXPECT_EQ(Preview(WithCurrentPlan(), fmt::format(R"({{"artifact":{}}})", PatchJSON(no_move))),
            R"({"note":"没有需要排程的改动","ok":true})");

  const std::string clash = R"({"op":"move_block","id":"c1","start_local":"2026-03-11 19:00","end_local":"2026-03-11 20:00"})";
  // Moving 读书 to 19:00 on the 11th hits the 力量训练 block, so the answer carries the conflict line
  // and a hint.
  EXPECT_EQ(Preview(WithCurrentPlan(), fmt::format(R"({{"artifact":{}}})", PatchJSON(clash))),
            R"({"conflicts":["2026-03-11 19:00–20:00「读书」和「力量训练」时间重叠，怎么处理？"],)"
            R"("hint":"与已有日程冲突：改时段，或提交问题卡让用户选择","ok":false})");
}

}  // namespace
}  // namespace tarvo::agent
