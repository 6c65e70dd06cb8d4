/*
 * Drives Solve end to end through the fixture's JSON builders and checks its placements as local
 * "day from-to title" lines, along with its compromises, violations, feasibility labels and error
 * texts. The cases cover where occurrences start, how zone offset changes map to UTC, repeatable
 * output, skipping today when time runs out, splitting, which task wins a single free hour, mutex
 * rules, fixed and kept blocks, and invalid input. Plans are in Asia/Shanghai from Monday
 * 2025-03-03 unless a case changes that.
 */
#include "engine/solve.h"

#include <gtest/gtest.h>

#include "engine/plan_fixture.h"

namespace tarvo::engine {
namespace {

using testing::Busy;
using testing::Kept;
using testing::kDaily;
using testing::kOnce;
using testing::Local;
using testing::MustSolve;
using testing::PerWeek;
using testing::PlanJson;
using testing::Reasons;
using testing::Rule;
using testing::Task;
using V = std::vector<std::string>;

// With nothing else in the way, a task lands at 07:00 on each day it is wanted. per_week 3 over 7
// days takes the first three days, and weekdays [6,0] picks Saturday the 8th and Sunday the 9th. A
// count of 0 over 10 days still places one in the trailing 3-day chunk, on the 10th.
TEST(Solve, PlacesOccurrencesAtTheCheapestStart) {
  struct Case {
    const char* name;
    PlanJson plan;
    V want;
  } cases[] = {
      {"three a week on the first three days",
       {.days = 7, .tasks = "[" + Task("run", 60, PerWeek(3)) + "]"},
       {"2025-03-03 07:00-08:00 run", "2025-03-04 07:00-08:00 run", "2025-03-05 07:00-08:00 run"}},
      {"daily",
       {.days = 3, .tasks = "[" + Task("read", 30, kDaily) + "]"},
       {"2025-03-03 07:00-07:30 read", "2025-03-04 07:00-07:30 read", "2025-03-05 07:00-07:30 read"}},
      {"the preferred period's start is a candidate",
       {.tasks = "[" + Task("walk", 45, kOnce, R"("preferred_period":"evening")") + "]"},
       {"2025-03-03 18:00-18:45 walk"}},
      {"a count of 0 still wants one in a short last chunk",
       {.days = 10, .tasks = "[" + Task("x", 60, PerWeek(0)) + "]"},
       {"2025-03-10 07:00-08:00 x"}},
      {"now is rounded up to five minutes",
       {.tasks = "[" + Task("read", 30, kOnce) + "]", .now = "2025-03-03T10:02:00+08:00"},
       {"2025-03-03 10:05-10:35 read"}},
      {"weekdays restrict the days",
       {.days = 7, .tasks = "[" + Task("gym", 60, PerWeek(2), R"("weekdays":[6,0])") + "]"},
       {"2025-03-08 07:00-08:00 gym", "2025-03-09 07:00-08:00 gym"}},
      {"earliest start and deadline bound the days",
       {.days = 7,
        .tasks = "[" + Task("a", 60, kDaily, R"("earliest_start":"2025-03-05","deadline":"2025-03-06")") + "]"},
       {"2025-03-05 07:00-08:00 a", "2025-03-06 07:00-08:00 a"}},
      {"an active window cut to the quiet hours",
       {.tasks = "[" + Task("late", 60, kOnce) + "]",
        .constraints = "[" + Rule("w", R"("type":"active_window","start":"22:00","end":"02:00")", "ai") + "]"},
       {"2025-03-03 22:00-23:00 late"}},
      {"a user's active window over midnight is not cut",
       {.tasks = "[" + Task("late", 90, kOnce) + "]",
        .constraints = "[" + Rule("w", R"("type":"active_window","start":"22:00","end":"02:00")") + "]"},
       {"2025-03-03 22:00-23:30 late"}},
      {"a buffer keeps new blocks away from kept ones and delays dependants",
       {.tasks = "[" + Task("b", 30, kOnce, R"("depends_on":["a"])") + "," + Task("a", 60, kOnce) + "]",
        .constraints = "[" + Rule("gap", R"("type":"buffer","minutes":30)") + "]",
        .pinned = "[" + Kept("k", "会", "2025-03-03", "09:00", "09:15") + "]"},
       {"2025-03-03 07:00-08:00 a", "2025-03-03 09:00-09:15 会", "2025-03-03 09:45-10:15 b"}},
      {"a custom preferred start binds, quiet hours allowed",
       {.tasks = "[" + Task("dawn", 30, kOnce) + "]",
        .constraints = "[" +
                       Rule("p", R"("type":"preferred_period","task_key":"dawn","period":"morning",)"
                                 R"("start":"05:30","end":"06:30","include_quiet":true)") +
                       "]"},
       {"2025-03-03 05:30-06:00 dawn"}},
  };
  // Every case must also be FEASIBLE; the violation reasons are printed to explain a failure.
  for (const auto& c : cases) {
    // In the buffer case a is placed first, though listed second, because b depends on it. a plus
    // 30 gives 08:30, but 08:30–09:00 ends less than 30 minutes before the kept 09:00 block, so b
    // waits until 09:15 plus 30, which is 09:45. The ai window still fits 22:00–23:00, and the
    // user's same window fits 90 minutes, up to 23:30.
    const SolveOutput out = MustSolve(c.plan);
    EXPECT_EQ(Local(out), c.want) << c.name;
    EXPECT_EQ(out.feasibility, "FEASIBLE") << c.name << ": " << ::testing::PrintToString(Reasons(out.violations));
  }
}

// For each zone and start, the four daily blocks must match UTCAt for 420 and 450 minutes past
// local midnight (07:00–07:30), on both sides of each offset change named in the cases.
TEST(Solve, BlockInstantsFollowTheZoneAcrossOffsetChanges) {
  struct Case {
    const char* zone;
    const char* start;
  } cases[] = {
      {"America/New_York", "2025-03-08"},  // spring forward on the 9th
      {"America/New_York", "2025-11-01"},  // fall back on the 2nd
      {"Europe/London", "2025-03-29"},    {"Asia/Kolkata", "2025-03-01"},
      {"Asia/Shanghai", "1899-06-01"},  // local mean time: an offset with seconds
      {"Asia/Shanghai", "1900-12-30"},  // the change from it
  };
  for (const auto& c : cases) {
    // The zone and start are set on the decoded input, because PlanJson always writes kZone.
    SolveInput in = testing::Input(PlanJson{.days = 4, .tasks = "[" + Task("t", 30, kDaily) + "]"});
    in.timezone = c.zone;
    in.horizon_start = c.start;
    const SolveOutput out = Solve(in).value();
    const auto days = DayList(c.start, 4, c.zone).value();
    ASSERT_EQ(out.blocks.size(), days.size()) << c.zone;
    for (size_t i = 0; i < days.size(); ++i) {
      EXPECT_EQ(out.blocks[i].start_utc, UTCAt(days[i], 420, c.zone).value()) << c.zone << " " << days[i];
      EXPECT_EQ(out.blocks[i].end_utc, UTCAt(days[i], 450, c.zone).value()) << c.zone << " " << days[i];
    }
  }
}

// Two solves of one input must marshal to the same bytes. The find check keeps an empty block list
// from passing trivially.
TEST(Solve, SameInputGivesByteIdenticalOutput) {
  PlanJson p{.days = 14,
             .tasks = "[" + Task("a", 50, PerWeek(3), R"("splittable":true,"priority":"high")") + "," +
                      Task("b", 90, kDaily, R"("preferred_period":"afternoon")") + "," +
                      Task("c", 120, kOnce, R"("depends_on":["a"])") + "]",
             .constraints = "[" + Busy("lunch", "2025-03-04", "12:00", "13:30") + "," +
                            Rule("cap", R"("type":"daily_cap","category":"study","max_minutes":200)") + "]",
             .pinned = "[" + Kept("k1", "会", "2025-03-05", "09:00", "10:00") + "]",
             .now = "2025-03-03T09:00:00+08:00"};
  const SolveInput in = testing::Input(p);
  const std::string first = jsjson::Marshal(Solve(in).value()).value();
  EXPECT_EQ(jsjson::Marshal(Solve(in).value()).value(), first);
  EXPECT_NE(first.find("\"blocks\":[{"), std::string::npos);
}

// At 21:30 a 120-minute daily task no longer fits today, so today is skipped with a compromise,
// not a violation, and the two later days carry it.
TEST(Solve, LateInTheDayADailyTaskSkipsToday) {
  PlanJson p{.start = "2025-03-03",
             .days = 3,
             .tasks = "[" + Task("long", 120, kDaily) + "]",
             .now = "2025-03-03T21:30:00+08:00"};
  SolveOutput out = MustSolve(p);
  EXPECT_EQ(Local(out), (V{"2025-03-04 07:00-09:00 long", "2025-03-05 07:00-09:00 long"}));
  EXPECT_EQ(Reasons(out.compromises), V{"今天剩余时段已放不下「long」，今天先跳过"});
  EXPECT_TRUE(out.violations.empty());
  EXPECT_TRUE(out.unplaced.empty());  // the target is 240 minutes and both are placed

  // At 22:30 the compromise instead names the elapsed-time window as taking the whole day, and the
  // plan stays FEASIBLE.
  p.now = "2025-03-03T22:30:00+08:00";
  out = MustSolve(p);
  EXPECT_EQ(Local(out).size(), 2u);
  EXPECT_EQ(Reasons(out.compromises), V{"2025-03-03 全天被「今天已过去的时间」占用，当天不安排任务"});
  EXPECT_TRUE(out.violations.empty());
  EXPECT_EQ(out.feasibility, "FEASIBLE");

  // A stale elapsed-time window from the caller is replaced, not added to.
  p.now = "2025-03-03T21:30:00+08:00";
  // A busy window named like the engine's own elapsed-time window yields the same single
  // compromise as without it.
  p.constraints = "[" + Busy("now-past", "2025-03-03", "00:00", "23:55", "今天已过去的时间") + "]";
  EXPECT_EQ(Reasons(MustSolve(p).compromises), V{"今天剩余时段已放不下「long」，今天先跳过"});
}

TEST(Solve, SplittableTasks) {
  // Free 07:00–08:00 and 20:00–23:00: whole at 20:00 (score 1 200) beats a
  // piece at 07:00 (score 5 420).
  PlanJson whole{.tasks = "[" + Task("s", 120, kOnce, R"("splittable":true)") + "]",
                 .constraints = "[" + Busy("b", "2025-03-03", "08:00", "20:00") + "]"};
  EXPECT_EQ(Local(MustSolve(whole)), V{"2025-03-03 20:00-22:00 s"});

  // Free 07:00–08:00 and 12:00–13:00: 60 minutes, then the rest on the same day.
  PlanJson same_day{.tasks = "[" + Task("s", 90, kOnce, R"("splittable":true)") + "]",
                    .constraints = "[" + Busy("b1", "2025-03-03", "08:00", "12:00") + "," +
                                   Busy("b2", "2025-03-03", "13:00", "23:00") + "]"};
  // Of 90 minutes, 60 fill 07:00–08:00 and the remaining 30 take the next free slot on the same
  // day, 12:00.
  SolveOutput out = MustSolve(same_day);
  EXPECT_EQ(Local(out), (V{"2025-03-03 07:00-08:00 s", "2025-03-03 12:00-12:30 s"}));
  EXPECT_EQ(out.feasibility, "FEASIBLE");

  // No room for the rest on the first day: a one-off goes on to the next
  // day, a daily task reports what is left.
  PlanJson next_day{.days = 2,
                    .tasks = "[" + Task("s", 90, kOnce, R"("splittable":true)") + "]",
                    .constraints = "[" + Busy("b1", "2025-03-03", "08:00", "23:00") + "]"};
  // The once task moves its last 30 minutes to day two. The daily task places its own full 90 on
  // day two, so day one's 30 left over become a violation and the plan is PARTIAL.
  EXPECT_EQ(Local(MustSolve(next_day)), (V{"2025-03-03 07:00-08:00 s", "2025-03-04 07:00-07:30 s"}));
  next_day.tasks = "[" + Task("s", 90, kDaily, R"("splittable":true)") + "]";
  out = MustSolve(next_day);
  EXPECT_EQ(Local(out), (V{"2025-03-03 07:00-08:00 s", "2025-03-04 07:00-08:30 s"}));
  EXPECT_EQ(Reasons(out.violations), V{"「s」拆分后仍有 30 分钟无法落位（当天剩余时段放不下）"});
  EXPECT_EQ(out.violations[0].suggestion, "放宽每日上限或增加可用时段");
  EXPECT_EQ(out.feasibility, "PARTIAL");

  // On today, what does not fit is a compromise rather than a violation.
  next_day.now = "2025-03-03T06:00:00+08:00";
  // With now on day one the shortfall is today's, so it is a compromise and no violation remains.
  out = MustSolve(next_day);
  EXPECT_TRUE(out.violations.empty());
  EXPECT_EQ(Reasons(out.compromises), V{"今天剩余时段放不下「s」剩余的 30 分钟，已安排能放下的部分"});

  // A daily cap bounds each piece of a splittable task.
  PlanJson capped{.tasks = "[" + Task("s", 90, kOnce, R"("splittable":true)") + "]",
                  .constraints = "[" + Rule("cap", R"("type":"daily_cap","category":"study","max_minutes":40)") + "]"};
  // The 40-minute study cap allows one 40-minute piece, and 90 - 40 = 50 minutes are reported
  // unplaced; one day leaves no room for more.
  out = MustSolve(capped);
  EXPECT_EQ(Local(out), V{"2025-03-03 07:00-07:40 s"});
  EXPECT_EQ(Reasons(out.violations), V{"「s」拆分后仍有 50 分钟无法落位"});
}

// Busy 08:00–23:00 leaves only 07:00–08:00, so exactly one of the two 60-minute tasks is placed.
// The order is deadline, then priority, then lower sort order, then key. With no priority, or an
// unknown one such as urgent, the rest tie and input order decides, so b beats a high-priority a.
TEST(Solve, TaskOrderDecidesWhoGetsTheOnlyFreeHour) {
  struct Case {
    const char* name;
    std::string first, second;
    const char* winner;
  } cases[] = {
      {"a deadline first", Task("b", 60, kOnce), Task("a", 60, kOnce, R"("deadline":"2025-03-03")"), "a"},
      {"then priority", Task("b", 60, kOnce, R"("priority":"low")"), Task("a", 60, kOnce, R"("priority":"high")"), "a"},
      {"then sort order", Task("a", 60, kOnce, R"("priority":"mid","sort_order":2)"),
       Task("b", 60, kOnce, R"("priority":"mid","sort_order":1)"), "b"},
      {"then the key", Task("b", 60, kOnce, R"("priority":"mid")"), Task("a", 60, kOnce, R"("priority":"mid")"), "a"},
      {"no priority ties the rest: input order", Task("b", 60, kOnce), Task("a", 60, kOnce), "b"},
      {"an unknown priority ties the rest: input order", Task("b", 60, kOnce, R"("priority":"urgent")"),
       Task("a", 60, kOnce, R"("priority":"high")"), "b"},
  };
  for (const auto& c : cases) {
    PlanJson p{.tasks = "[" + c.first + "," + c.second + "]",
               .constraints = "[" + Busy("b", "2025-03-03", "08:00", "23:00") + "]"};
    const SolveOutput out = MustSolve(p);
    ASSERT_EQ(out.blocks.size(), 1u) << c.name;
    EXPECT_EQ(out.blocks[0].task_key, c.winner) << c.name << " " << ::testing::PrintToString(Local(out));
  }
}

// Index 1 is the rest block, since the kept work block at 07:00 is listed first.
TEST(Solve, MutexRules) {
  // A kept work block 07:00–09:00 and room for rest only up to 10:00.
  auto plan = [](const std::string& strength, const std::string& free_until) {
    return PlanJson{
        .tasks = "[" + Task("rest", 60, kOnce, R"("category":"rest")") + "]",
        .constraints = "[" +
                       Rule("m", R"("type":"mutex","subjects":{"kind":"category","values":["work","rest"]},)"
                                 R"("mode":"no_adjacent","strength":")" +
                                     strength + R"(")") +
                       "," + Busy("b", "2025-03-03", free_until, "23:00") + "]",
        .pinned = "[" + Kept("k", "工作", "2025-03-03", "07:00", "09:00", R"("category":"work")") + "]"};
  };
  // With room to spare the mutex gap is kept.
  EXPECT_EQ(Local(MustSolve(plan("soft", "12:00")))[1], "2025-03-03 09:15-10:15 rest");
  // With free time until 12:00, both strengths leave a 15-minute gap after the work block ends at
  // 09:00.
  EXPECT_EQ(Local(MustSolve(plan("hard", "12:00")))[1], "2025-03-03 09:15-10:15 rest");
  // Without, a soft rule gives way at a cost; a hard one does not.
  SolveOutput out = MustSolve(plan("soft", "10:00"));
  // With busy from 10:00, only 09:00–10:00 fits. The soft rule yields, with a compromise naming m
  // and the rest block.
  EXPECT_EQ(Local(out)[1], "2025-03-03 09:00-10:00 rest");
  ASSERT_EQ(out.compromises.size(), 1u);
  EXPECT_EQ(out.compromises[0].reason, "「rest」与互斥任务同日相邻或共存（软约束妥协）");
  EXPECT_EQ(out.compromises[0].constraint_id, "m");
  EXPECT_EQ(out.compromises[0].block_id, out.blocks[1].id);
  // The hard rule leaves only the kept block and reports rest's one 60-minute occurrence as a
  // violation.
  out = MustSolve(plan("hard", "10:00"));
  EXPECT_EQ(out.blocks.size(), 1u);
  EXPECT_EQ(Reasons(out.violations), V{"「rest」还有 1 次（共 60 分钟）放不下：可用时段不足或每日上限已满"});

  // Same-day mutex between tasks: the second goes to another day.
  PlanJson same_day{
      .days = 2,
      .tasks = "[" + Task("a", 60, kOnce, R"("sort_order":1)") + "," + Task("b", 60, kOnce, R"("sort_order":2)") + "]",
      .constraints = "[" +
                     Rule("m", R"("type":"mutex","subjects":{"kind":"task","values":["a","b"]},)"
                               R"("mode":"no_same_day","strength":"hard")") +
                     "]"};
  // The hard no_same_day mutex sends b, sort order 2, to the second day at 07:00.
  EXPECT_EQ(Local(MustSolve(same_day)), (V{"2025-03-03 07:00-08:00 a", "2025-03-04 07:00-08:00 b"}));
}

TEST(Solve, FixedBlocks) {
  const std::string tasks = "[" + Task("看牙", 60, kOnce) + "," + Task("a", 30, kOnce, R"("title":"复诊")") + "," +
                            Task("b", 30, kOnce, R"("title":"复诊")") + "]";
  auto fixed = [](const std::string& id, const std::string& title, const std::string& when) {
    return Rule(id, R"("type":"fixed_block","title":")" + title + R"(","category":"life",)" + when);
  };
  PlanJson p{.days = 2,
             .tasks = tasks,
             .constraints = "[" + fixed("f1", " 看牙 ", R"("date":"2025-03-04","start":"10:00","end":"11:00")") + "," +
                            fixed("f2", "复诊", R"("weekday":1,"start":"07:00","end":"07:30")") + "," +
                            Busy("w", "2025-03-04", "10:30", "12:00", "开会") + "]"};
  // f2 recurs on weekday 1, which in this two-day horizon is only Monday the 3rd.
  SolveOutput out = MustSolve(p);
  // A title two tasks share links to neither: those two are still placed.
  EXPECT_EQ(Local(out), (V{"2025-03-03 07:00-07:30 复诊", "2025-03-03 07:30-08:00 复诊", "2025-03-03 08:00-08:30 复诊",
                           "2025-03-04 10:00-11:00  看牙 "}));
  // f2's title is shared by tasks a and b, so the fixed block links to neither, and both are
  // placed after it at 07:30 and 08:00.
  EXPECT_EQ(out.blocks[0].task_key, "");
  EXPECT_EQ(out.blocks[0].origin, "fixed");
  // The appointment links to its one task, which then needs no occurrence.
  const Block& dentist = out.blocks[3];
  // f1's space-padded title still links to the task of that title, which therefore gets no block
  // of its own. The block keeps its title as written.
  EXPECT_EQ(dentist.task_key, "看牙");
  EXPECT_EQ(dentist.origin, "fixed");
  EXPECT_TRUE(dentist.pinned);
  EXPECT_EQ(dentist.priority, "high");
  // The busy window 10:30–12:00 overlaps f1's 10:00–11:00. Against a busy window this is a
  // violation under PARTIAL.
  EXPECT_EQ(Reasons(out.violations), V{"2025-03-04「 看牙 」与「开会」冲突"});
  EXPECT_EQ(out.violations[0].constraint_id, "f1");
  EXPECT_EQ(out.violations[0].task_key, "看牙");
  EXPECT_EQ(out.violations[0].suggestion, "请先确认调整哪项安排，不能同时执行");
  EXPECT_EQ(out.feasibility, "PARTIAL");
  EXPECT_TRUE(out.unplaced.empty());

  // A fixed block in the past is not made; one that overlaps a kept block
  // is made and reported.
  p.now = "2025-03-03T08:00:00+08:00";
  p.constraints = "[" + fixed("f2", "复诊", R"("weekday":1,"start":"07:00","end":"07:30")") + "," +
                  fixed("f3", "早会", R"("date":"2025-03-04","start":"09:00","end":"10:00")") + "]";
  p.pinned = "[" + Kept("k", "体检", "2025-03-04", "09:30", "11:00") + "]";
  p.tasks = "[]";
  // At 08:00, f2's 07:00 start has passed, so it is skipped with a compromise. f3 at 09:00–10:00
  // overlaps the kept 09:30–11:00 block, which gives a violation with no constraint id and makes
  // the plan INFEASIBLE.
  out = MustSolve(p);
  EXPECT_EQ(Reasons(out.compromises), V{"2025-03-03「复诊」开始时间已过去，未新增固定安排"});
  EXPECT_EQ(Reasons(out.violations), V{"「体检」与「早会」时间重叠（2025-03-04）"});
  EXPECT_EQ(out.violations[0].constraint_id, "");
  EXPECT_EQ(out.violations[0].suggestion, "调整其中一个事件的时间，固定事件不会被自动移动");
  EXPECT_EQ(out.feasibility, "INFEASIBLE");
}

TEST(Solve, KeptBlocks) {
  const std::string a = Kept("eng-1", "会", "2025-03-03", "09:00", "10:00");
  const std::string b = Kept("k2", "课", "2025-03-03", "09:30", "11:00");
  const std::string outside = Kept("k3", "旧", "2025-03-01", "09:00", "10:00");
  PlanJson p{.tasks = "[" + Task("t", 30, kOnce) + "]", .pinned = "[" + a + "," + b + "," + outside + "]"};
  // k3 on March 1 lies before the horizon and is left out of the output. k2 overlaps eng-1 from
  // 09:30 to 10:00, a violation that makes the plan INFEASIBLE.
  SolveOutput out = MustSolve(p);
  EXPECT_EQ(Local(out), (V{"2025-03-03 07:00-07:30 t", "2025-03-03 09:00-10:00 会", "2025-03-03 09:30-11:00 课"}));
  EXPECT_EQ(out.blocks[0].id, "eng-2");  // a kept block holds eng-1
  EXPECT_EQ(Reasons(out.violations), V{"「课」与「会」时间重叠（2025-03-03）"});
  EXPECT_EQ(out.feasibility, "INFEASIBLE");

  // Linked blocks may overlap.
  p.pinned = "[" + a + "," + Kept("k2", "课", "2025-03-03", "09:30", "11:00", R"("parallel_with":["eng-1"])") + "]";
  // parallel_with on k2 naming eng-1 clears the overlap violation.
  out = MustSolve(p);
  EXPECT_TRUE(out.violations.empty());
  EXPECT_EQ(out.feasibility, "FEASIBLE");

  // A kept occurrence counts towards its task.
  p.pinned = "[" + Kept("k", "t", "2025-03-03", "15:00", "15:30", R"("task_key":"t")") + "]";
  // A kept block with task_key t fulfils the once task, so no new block is made.
  EXPECT_EQ(Local(MustSolve(p)), V{"2025-03-03 15:00-15:30 t"});

  // A day taken by kept blocks without a task gets nothing.
  p.days = 2;
  p.pinned = "[" + Kept("trip", "出差", "2025-03-03", "06:00", "23:30") + "]";
  // 06:00–23:30 leaves no room on the 3rd, which gets a compromise, and t goes to the 4th at
  // 07:00.
  out = MustSolve(p);
  EXPECT_EQ(Local(out), (V{"2025-03-03 06:00-23:30 出差", "2025-03-04 07:00-07:30 t"}));
  EXPECT_EQ(Reasons(out.compromises), V{"2025-03-03 全天被「出差」占用，当天不安排任务"});
}

// A kept block that runs past midnight holds the rest of its start day: no
// occurrence goes over its late part, and those minutes count against the
// daily cap of its category instead of being given back.
TEST(Solve, KeptBlockPastMidnightHoldsTheRestOfItsDay) {
  const auto zone = internal::LoadZone(testing::kZone);
  PlanJson p{.tasks = "[" + Task("t", 60, kOnce) + "]",
             .constraints = "[" + Rule("late", R"("type":"active_window","start":"22:00","end":"24:00")") + "]",
             .pinned = "[" + Kept("night", "夜班", "2025-03-03", "22:00", "23:00") + "]"};
  SolveInput in = Input(p);
  // The end moves to 01:00 on the 4th, which Kept cannot express since both ends share one day.
  // 23:00–24:00 of the active window is then free on the clock, yet t is not placed there.
  in.pinned_blocks[0].end_utc = internal::UTCInstantAt("2025-03-04", 60, zone);
  auto out = Solve(in);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(Local(*out), V{"2025-03-03 22:00-01:00 夜班"});

  p.constraints = "[" + Rule("cap", R"("type":"daily_cap","category":"study","max_minutes":90)") + "]";
  p.pinned = "[" + Kept("class", "晚课", "2025-03-03", "23:00", "24:00") + "]";
  in = Input(p);
  // The kept 23:00–24:00 block is study, so its 60 minutes count against the 90-minute cap and
  // leave 30, too few for the 60-minute study task.
  in.pinned_blocks[0].category = "study";
  out = Solve(in);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(Local(*out), V{"2025-03-03 23:00-00:00 晚课"});
}

TEST(Solve, InvalidInputIsAnErrorNotACrash) {
  struct Case {
    const char* name;
    std::function<void(PlanJson&)> edit;
    std::string want;
  };
  // Each edit starts from a valid one-task daily plan, so the edited field is the only bad value,
  // and its message follows the shared prefix.
  const std::vector<Case> cases = {
      {"horizon start", [](PlanJson& p) { p.start = "03/03/2025"; }, R"(invalid date "03/03/2025")"},
      {"kept block instant",
       [](PlanJson& p) {
         p.pinned = R"([{"id":"k","title":"x","category":"x","start_utc":"2025-03-03T08:00Z",)"
                    R"("end_utc":"2025-03-03T09:00:00Z","pinned":true,"origin":"manual"}])";
       },
       R"(invalid timestamp "2025-03-03T08:00Z")"},
      {"clock", [](PlanJson& p) { p.constraints = "[" + Busy("b", "2025-03-03", "7h", "09:00") + "]"; },
       R"(invalid HH:mm "7h")"},
      {"period name", [](PlanJson& p) { p.tasks = "[" + Task("t", 30, kOnce, R"("preferred_period":"noon")") + "]"; },
       R"(unknown period "noon")"},
      {"duration", [](PlanJson& p) { p.tasks = "[" + Task("t", 2000000000, kOnce) + "]"; },
       "duration_min 2000000000 out of range"},
  };
  for (const auto& c : cases) {
    PlanJson p{.tasks = "[" + Task("t", 30, kDaily) + "]"};
    c.edit(p);
    auto out = Solve(testing::Input(p));
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_TRUE(Is(out.error(), ErrInvalidInput)) << c.name;
    EXPECT_EQ(out.error().text(), "engine: invalid input: " + c.want) << c.name;
  }
  // Empty, Local, path-like and file names are all refused as unknown zones, quoted in the
  // message. Unlike the reschedule window test, an empty zone has no Shanghai fallback here.
  for (std::string z : {"Mars/Base", "", "Local", "../../etc/passwd", "/etc/localtime", "file:/etc/passwd"}) {
    // PlanJson{} alone is a valid plan, so only the zone makes it fail.
    SolveInput in = testing::Input(PlanJson{});
    in.timezone = z;
    auto out = Solve(in);
    ASSERT_FALSE(out.has_value()) << z;
    EXPECT_EQ(out.error().text(), "engine: invalid input: unknown time zone " + quote(z));
  }
}

}  // namespace
}  // namespace tarvo::engine
