// The account a solve gives: violations, compromises, unplaced work,
// feasibility and statistics.
#include <gtest/gtest.h>

#include "engine/plan_fixture.h"
#include "engine/solve.h"

namespace tarvo::engine {
namespace {

using testing::Kept;
using testing::kDaily;
using testing::kOnce;
using testing::MustSolve;
using testing::PerWeek;
using testing::PlanJson;
using testing::Reasons;
using testing::Rule;
using testing::Task;
using V = std::vector<std::string>;

// Marshals only the unplaced list, so a test can compare it as one JSON string. The value() call
// assumes marshalling succeeds.
std::string Unplaced(const SolveOutput& out) { return jsjson::Marshal(out.unplaced).value(); }

// With zero days every list is still written, as an empty array rather than left out. The expected
// JSON names only the one-off task: the daily and per-week tasks show up neither as violations nor
// as unplaced. With nothing placed, feasibility is UNKNOWN and solve_ms is 0.
TEST(Diagnostics, EmptyHorizonWritesEveryListAndReportsOnlyTheOneOff) {
  PlanJson p{.days = 0,
             .tasks = "[" + Task("once", 45, kOnce) + "," + Task("daily", 30, kDaily) + "," +
                      Task("weekly", 30, PerWeek(3)) + "]"};
  EXPECT_EQ(jsjson::Marshal(MustSolve(p)).value(),
            R"({"blocks":[],"violations":[{"task_key":"once","reason":"「once」还有 1 次（共 45 分钟）放不下：)"
            R"(可用时段不足或每日上限已满","suggestion":"增加每日可用时段，或降低频次"}],"compromises":[],)"
            R"("feasibility":"UNKNOWN","unplaced":[{"task_key":"once","title":"once","target_minutes":45,)"
            R"("placed_minutes":0,"missing_minutes":45,"reason":"「once」还有 1 次（共 45 分钟）放不下：)"
            R"(可用时段不足或每日上限已满"}],"stats":{"placed":0,"unplaced":1,"solve_ms":0}})");
}

// Missing a preferred period is a compromise, not a violation, so the plan stays FEASIBLE. The
// compromise points at the placed block by its id.
TEST(Diagnostics, OnlyACompromiseIsStillFeasible) {
  PlanJson p{.tasks = "[" + Task("t", 90, kOnce, R"("preferred_period":"night")") + "]"};
  SolveOutput out = MustSolve(p);
  EXPECT_EQ(Reasons(out.compromises), V{"「t」未落在偏好的夜间时段"});
  EXPECT_EQ(out.compromises[0].block_id, out.blocks.at(0).id);
  EXPECT_EQ(out.compromises[0].task_key, "t");
  EXPECT_TRUE(out.violations.empty());
  EXPECT_EQ(out.feasibility, "FEASIBLE");
  EXPECT_EQ(out.stats.placed, 1);
}

// Task a's earliest start falls after its deadline. Task b is limited to weekdays 0 and 6, and the
// five-day horizon holds neither. Each gets its own reason and suggestion, in task order. These
// violations alone make the plan INFEASIBLE.
TEST(Diagnostics, TasksWithNoAllowedDay) {
  PlanJson p{.days = 5,
             .tasks = "[" + Task("a", 30, kDaily, R"("earliest_start":"2025-03-06","deadline":"2025-03-04")") + "," +
                      Task("b", 30, kDaily, R"("weekdays":[0,6])") + "]"};
  SolveOutput out = MustSolve(p);
  EXPECT_EQ(Reasons(out.violations),
            (V{"「a」的日期范围为空（最早开始晚于截止日）", "「b」只排在周六、周日，但计划周期里没有符合的日期"}));
  EXPECT_EQ(out.violations[0].suggestion, "检查任务的最早开始与截止日期");
  EXPECT_EQ(out.violations[1].suggestion, "延长计划周期，或调整任务的星期");
  EXPECT_TRUE(out.unplaced.empty());  // their target is 0
  EXPECT_EQ(out.feasibility, "INFEASIBLE");
}

TEST(Diagnostics, Dependencies) {
  // An unknown key.
  PlanJson p{.tasks = "[" + Task("b", 30, kOnce, R"("depends_on":["b","ghost","nobody"])") + "]"};
  SolveOutput out = MustSolve(p);
  EXPECT_EQ(Reasons(out.violations), V{"「b」依赖了不存在的任务「ghost、nobody」"});
  EXPECT_EQ(out.violations[0].suggestion, "删除或更正 depends_on 中的任务 key");
  // A task held back by an unknown key is listed as unplaced, with all its minutes missing and the
  // violation's reason.
  EXPECT_EQ(Unplaced(out), R"([{"task_key":"b","title":"b","target_minutes":30,"placed_minutes":0,)"
                           R"("missing_minutes":30,"reason":"「b」依赖了不存在的任务「ghost、nobody」"}])");
  EXPECT_EQ(out.feasibility, "INFEASIBLE");

  // A dependency that cannot be placed in full holds its dependant back.
  p.tasks = "[" + Task("b", 30, kOnce, R"("depends_on":["a"])") + "," + Task("a", 1000, kOnce) + "]";
  out = MustSolve(p);
  EXPECT_EQ(Reasons(out.violations),
            (V{"「a」还有 1 次（共 1000 分钟）放不下：可用时段不足或每日上限已满", "「b」的前置任务「a」尚未排完"}));
  // The shortfall alone gives UNKNOWN. A single pinned block turns the same violations into
  // PARTIAL.
  EXPECT_EQ(out.feasibility, "UNKNOWN");  // no block at all
  p.pinned = "[" + Kept("k", "会", "2025-03-03", "22:00", "22:30") + "]";
  EXPECT_EQ(MustSolve(p).feasibility, "PARTIAL");

  // A cycle: the task whose walk closes it is cyclic, the other waits on it.
  p.pinned = "[]";
  p.tasks =
      "[" + Task("a", 40, kOnce, R"("depends_on":["b"])") + "," + Task("b", 30, kOnce, R"("depends_on":["a"])") + "]";
  out = MustSolve(p);
  // Unlike the shortfall above, the cycle gives INFEASIBLE with no block placed. Only a is named
  // as cyclic; b is reported as waiting on a.
  EXPECT_EQ(Reasons(out.violations), (V{"「a」存在循环依赖，无法安排", "「b」的前置任务「a」尚未排完"}));
  EXPECT_EQ(out.violations[0].suggestion, "移除依赖环中的一条依赖后重试");
  EXPECT_EQ(Unplaced(out), R"([{"task_key":"a","title":"a","target_minutes":40,"placed_minutes":0,)"
                           R"("missing_minutes":40,"reason":"「a」存在循环依赖，无法安排"},)"
                           R"({"task_key":"b","title":"b","target_minutes":30,"placed_minutes":0,)"
                           R"("missing_minutes":30,"reason":"「b」的前置任务「a」尚未排完"}])");
  EXPECT_EQ(out.feasibility, "INFEASIBLE");
}

// A hard no_same_day mutex between a daily task and a one-off over two days means the one-off
// takes a day on which the daily task cannot run.
TEST(Diagnostics, DailyTaskAgainstAHardSameDayMutex) {
  PlanJson p{.days = 2,
             .tasks = "[" + Task("eat", 30, kDaily, R"("title":"吃饭")") + "," + Task("fast", 30, kOnce) + "]",
             .constraints = "[" +
                            Rule("m", R"("type":"mutex","subjects":{"kind":"task","values":["fast","eat"]},)"
                                      R"("mode":"no_same_day","strength":"hard")") +
                            "]"};
  SolveOutput out = MustSolve(p);
  ASSERT_FALSE(out.violations.empty());
  // The reason uses the daily task's title, while task_key stays "eat" and constraint_id names the
  // mutex rule.
  EXPECT_EQ(out.violations[0].reason,
            "「吃饭」是每日任务，但与「fast」设置了硬性同日互斥：对方至少占用一天，当天放不下每日任务");
  EXPECT_EQ(out.violations[0].task_key, "eat");
  EXPECT_EQ(out.violations[0].constraint_id, "m");
  // The daily task reports nothing more for the day it loses.
  for (size_t i = 1; i < out.violations.size(); ++i) EXPECT_NE(out.violations[i].task_key, "eat");
  EXPECT_EQ(out.feasibility, "INFEASIBLE");
}

// Two caps apply to the same category. The 30-minute cap is below the 60-minute duration, so both
// daily occurrences fail, 2 × 60 = 120 minutes. The violation names cap1, the cap that blocks, not
// the looser cap2.
TEST(Diagnostics, StillMissingNamesTheDailyCap) {
  PlanJson p{.days = 2,
             .tasks = "[" + Task("t", 60, kDaily) + "]",
             .constraints = "[" + Rule("cap1", R"("type":"daily_cap","category":"study","max_minutes":30)") + "," +
                            Rule("cap2", R"("type":"daily_cap","category":"study","max_minutes":600)") + "]"};
  SolveOutput out = MustSolve(p);
  EXPECT_EQ(Reasons(out.violations), V{"「t」还有 2 次（共 120 分钟）放不下：可用时段不足或每日上限已满"});
  EXPECT_EQ(out.violations[0].constraint_id, "cap1");
  EXPECT_EQ(out.violations[0].suggestion, "放宽「study」每日上限，或缩短单次时长");
  EXPECT_EQ(out.feasibility, "UNKNOWN");
}

// The fixed 09:00–09:20 block counts as the one occurrence, so placed_minutes is 20 and
// missing_minutes is 60 − 20 = 40. With no violation behind it, the unplaced entry falls back to
// the general reason, and the plan stays FEASIBLE.
TEST(Diagnostics, UnplacedMinutesCountKeptBlocksAndFallBackToAGeneralReason) {
  // A fixed appointment stands in for its task's one occurrence but is
  // shorter than the task.
  PlanJson p{.tasks = "[" + Task("t", 60, kOnce) + "]",
             .constraints = "[" +
                            Rule("f", R"("type":"fixed_block","title":"t","category":"study","date":"2025-03-03",)"
                                      R"("start":"09:00","end":"09:20")") +
                            "]",
             .pinned = "[" + Kept("old", "t", "2025-03-03", "12:00", "12:10", R"("origin":"engine")") + "]"};
  SolveOutput out = MustSolve(p);
  EXPECT_TRUE(out.violations.empty());
  EXPECT_EQ(Unplaced(out), R"([{"task_key":"t","title":"t","target_minutes":60,"placed_minutes":20,)"
                           R"("missing_minutes":40,"reason":"可用时段不足"}])");
  // The stats count the kept block of origin "engine" as placed.
  EXPECT_EQ(out.stats.placed, 1);  // the kept block of origin "engine"
  EXPECT_EQ(out.stats.unplaced, 1);
  EXPECT_EQ(out.feasibility, "FEASIBLE");
}

}  // namespace
}  // namespace tarvo::engine
