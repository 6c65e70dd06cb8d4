// The claim, limit and slot checks against small schedules in one zone:
// what the prose may and may not promise, and the exact sentences the model
// gets back.
#include "agent/internal/claims.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/calendar.h"

namespace tarvo::agent {
namespace {

using engine::Block;
using engine::TaskDef;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kZone = "Asia/Shanghai";

// 2025-03-03 is a Monday.
Block At(std::string key, std::string title, std::string day, std::string_view clock, int64_t minutes,
         std::string status = "") {
  // Reads "HH:MM" as minutes after local midnight, using the digits at positions 0, 1, 3 and 4;
  // position 2 is skipped without a check. For example, "18:30" gives 1*600 + 8*60 + 3*10 + 0 =
  // 1110. The clock must be at least five characters long.
  const int64_t start = (clock[0] - '0') * 600 + (clock[1] - '0') * 60 + (clock[3] - '0') * 10 + (clock[4] - '0');
  Block b;
  b.task_key = std::move(key);
  b.title = std::move(title);
  // The end uses the same day as the start and adds the length to the start minute, so "18:00" for
  // 60 gives minute 1140 on that day.
  b.start_utc = engine::UTCAt(day, start, kZone).value();
  b.end_utc = engine::UTCAt(day, start + minutes, kZone).value();
  // An empty status marks an ordinary block. The cases pass "cancelled" or "skipped" to show that
  // such blocks are left out of the claim checks.
  b.status = std::move(status);
  return b;
}

// The frequency is a (type, count) pair. Daily tasks get count 0 here, yet the "daily task counts
// seven a week" case shows they are still treated as seven a week.
TaskDef Def(std::string key, std::string title, std::string freq, int64_t count, int64_t minutes) {
  TaskDef d;
  d.key = std::move(key);
  d.title = std::move(title);
  d.frequency = {std::move(freq), count};
  d.duration_min = minutes;
  return d;
}

// want is the exact sentence checkClaims returns, or empty when nothing in the prose disagrees.
// reading_minutes replaces the reading task's length for the cases that need 90.
struct ClaimCase {
  std::string name;
  std::string prose;
  std::vector<Block> blocks;
  std::string want;
  int64_t reading_minutes = 60;
};

TEST(CheckClaims, Cases) {
  // Run blocks last 30 minutes, the same as the run definition, so only their clock or weekday can
  // clash with a claim.
  const auto run = [](std::string day, std::string_view clock, std::string status = "") {
    return At("run", "跑步", std::move(day), clock, 30, std::move(status));
  };
  // Gym blocks all start at 18:00 for 60 minutes, matching the definition, so gym cases exercise
  // weekdays alone. With 2025-03-03 a Monday, 03-04 is Tuesday, 03-06 Thursday, 03-07 Friday,
  // 03-08 Saturday and 03-09 Sunday.
  const auto gym = [](std::string day, std::string status = "") {
    return At("gym", "健身", std::move(day), "18:00", 60, std::move(status));
  };
  // Each case yields at most one sentence. Clauses are checked in order; within a clause the
  // weekly count comes before the length, and the length before the weekdays. A count is quoted as
  // written (三) beside the defined number (2), and 1小时半 reads as 90. Hedges, questions, two
  // titles, negations, one particular week or day, moved sessions and two clocks all claim
  // nothing.
  const std::vector<ClaimCase> cases = {
      {"weekly count quoted as written",
       "好的。跑步每周三次，循序渐进。",
       {},
       "「跑步」正文声称每周 三 次，任务定义为每周 2 次。"},
      {"weekly count agrees", "跑步每周安排 2 次", {}, ""},
      {"daily task counts seven a week", "阅读一周 7 次", {}, ""},
      {"hedged", "跑步每周至少三次", {}, ""},
      {"a question", "跑步每周三次吗？", {}, ""},
      {"two titles", "跑步和阅读每周三次", {}, ""},
      {"hour and a half against 60", "阅读每天1小时半", {}, "「阅读」正文声称每次 90 分钟，任务定义为 60 分钟。"},
      {"hour and a half against 90", "阅读每天1小时半", {}, "", 90},
      {"title inside the phrase, agreeing", "每天阅读60分钟", {}, ""},
      {"title inside the phrase, disagreeing",
       "每天阅读90分钟",
       {},
       "「阅读」正文声称每次 90 分钟，任务定义为 60 分钟。"},
      {"Chinese numerals", "阅读每次三十分钟", {}, "「阅读」正文声称每次 30 分钟，任务定义为 60 分钟。"},
      {"named weekdays, block on Saturday",
       "健身安排在周二、周四",
       {gym("2025-03-04"), gym("2025-03-08")},
       "「健身」正文声称只在周二、周四，预排却落在 2025-03-08（周六）。用户点名的星期要写进任务的 weekdays 字段。"},
      {"a cancelled block does not count",
       "健身安排在周二、周四",
       {gym("2025-03-04"), gym("2025-03-08", "cancelled")},
       ""},
      {"a range allows every day in it", "健身周一到周五", {gym("2025-03-04"), gym("2025-03-07")}, ""},
      {"a range named back as workdays",
       "健身周一到周五",
       {gym("2025-03-09")},
       "「健身」正文声称只在工作日，预排却落在 2025-03-09（周日）。用户点名的星期要写进任务的 weekdays 字段。"},
      {"negated weekdays claim nothing", "健身不在周末", {gym("2025-03-08")}, ""},
      {"a particular week claims nothing", "下周二健身", {gym("2025-03-08")}, ""},
      {"moving one session names no routine",
       "已把周二的跑步挪到周四",
       {run("2025-03-06", "07:00"), run("2025-03-08", "07:00")},
       ""},
      {"moving one session to a clock", "跑步挪到20:00", {run("2025-03-04", "07:00"), run("2025-03-06", "20:00")}, ""},
      {"at or after the clock", "晚上19:00后跑步", {run("2025-03-04", "19:00"), run("2025-03-06", "20:30")}, ""},
      {"before the clock of an 'after' claim",
       "晚上19:00后跑步",
       {run("2025-03-04", "19:00"), run("2025-03-06", "18:30")},
       "「跑步」正文声称 19:00后，预排起始为 18:30。"},
      {"exact clock, trailing space not quoted",
       "跑步 07:30 开始",
       {run("2025-03-04", "07:00")},
       "「跑步」正文声称 07:30，预排起始为 07:00。"},
      {"at or before", "跑步21：00前", {run("2025-03-04", "20:00")}, ""},
      {"one particular day", "明天19:00跑步", {run("2025-03-04", "07:00")}, ""},
      {"two clocks", "跑步19:00或20:00", {run("2025-03-04", "07:00")}, ""},
      {"skipped blocks do not count", "跑步19:00", {run("2025-03-04", "07:00", "skipped")}, ""},
      {"first clause first",
       "健身安排在周二、周四；跑步每周三次",
       {gym("2025-03-08")},
       "「健身」正文声称只在周二、周四，预排却落在 2025-03-08（周六）。用户点名的星期要写进任务的 weekdays 字段。"},
      {"count before length within a clause",
       "跑步每周三次每次45分钟",
       {},
       "「跑步」正文声称每周 三 次，任务定义为每周 2 次。"},
      {"length before weekdays within a clause",
       "跑步周六每次45分钟",
       {run("2025-03-04", "07:00")},
       "「跑步」正文声称每次 45 分钟，任务定义为 30 分钟。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The definitions are rebuilt for each case so that reading_minutes can differ. Run is twice a
    // week for 30, reading is daily, and gym is twice a week for 60.
    const std::vector<TaskDef> defs = {Def("run", "跑步", "weekly", 2, 30),
                                       Def("read", "阅读", "daily", 0, c.reading_minutes),
                                       Def("gym", "健身", "weekly", 2, 60)};
    EXPECT_EQ(checkClaims(c.prose, defs, c.blocks, kZone), c.want);
  }
}

TEST(CheckClaims, UnreadableBlocksAndEmptyTitlesAreSkipped) {
  Block broken = At("gym", "健身", "2025-03-08", "18:00", 60);
  // The start becomes text that cannot be read as a time, so the block has no weekday; the check
  // passes over it instead of reporting a Saturday.
  broken.start_utc = "周六晚上";
  // An untitled task would otherwise match every clause, and "每周一次" would clash with its count of
  // 9. The empty result shows that empty titles are not matched.
  std::vector<TaskDef> defs = {Def("gym", "健身", "weekly", 2, 60), Def("x", "", "weekly", 9, 5)};
  EXPECT_EQ(checkClaims("健身安排在周二。每周一次", defs, {broken}, kZone), "");
  // With a zone that does not resolve, a Saturday block under a Tuesday claim still yields no
  // sentence.
  EXPECT_EQ(checkClaims("健身安排在周二", defs, {At("gym", "健身", "2025-03-08", "18:00", 60)}, "Nowhere/Zone"), "");
}

TEST(ClaimedWeekdays, Cases) {
  // Weekdays come back in ascending order, 0 for Sunday through 6 for Saturday. Sunday ends a
  // range as the seventh day, so Friday to Sunday gives {0, 5, 6}, while the backwards range
  // Saturday to Tuesday keeps only its two ends. 工作日 adds Monday to Friday and 双休日 adds the
  // weekend. Counts, start days, this week, exceptions and rest days give nothing.
  const std::vector<std::pair<std::string, std::vector<int64_t>>> cases = {
      {"周一到周五", {1, 2, 3, 4, 5}},
      {"周五至周日", {0, 5, 6}},
      {"周六到周二", {2, 6}},
      {"周二、四、六", {2, 4, 6}},
      {"星期一和礼拜三", {1, 3}},
      {"周一-三", {1, 2, 3}},
      {"工作日晚上和周六", {1, 2, 3, 4, 5, 6}},
      {"双休日", {0, 6}},
      {"每周三次", {}},
      {"每周三天", {}},
      {"周三开始", {}},
      {"本周五", {}},
      {"除周三外", {}},
      {"周日休息", {}},
      {"没有星期", {}},
  };
  for (const auto& [clause, want] : cases) EXPECT_EQ(claimedWeekdays(clause), want) << clause;
}

TEST(ChineseNumber, Cases) {
  // Chinese numerals and ASCII digits are both read. Leading zeros are dropped, and a value that
  // is too long is capped at 999'999'999.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"十", 10},     {"十二", 12}, {"二十", 20},
      {"三十五", 35}, {"两", 2},    {"零", 0},
      {"45", 45},     {"007", 7},   {"99999999999999999999", 999'999'999},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(chineseNumber(text), want) << text;
}

TEST(VagueTasks, GoalAsTask) {
  // A task is flagged when its title is the goal that goalCore finds in the plan title ("我的考研计划"
  // gives 考研), it has no notes, and it runs 60 minutes.
  TaskDef goal = Def("k", "考研", "weekly", 5, 60);
  const std::string problem =
      "任务「考研」就是目标本身，不可执行：想清楚这个目标具体由哪些内容构成，"
      "拆成拿起来就能做、有量、有完成标准的任务（一次连续做的事算一个任务，步骤和量写进 notes 编号清单）。";
  EXPECT_EQ(vagueTasks("我的考研计划", {goal}), problem);
  // Without a plan title nothing is flagged.
  EXPECT_EQ(vagueTasks(std::nullopt, {goal}), "");
  // 计划表 is not taken as the goal of a plan called 计划.
  EXPECT_EQ(vagueTasks("计划", {Def("k", "计划表", "weekly", 5, 60)}), "");

  TaskDef with_notes = goal;
  with_notes.notes = "1. 英语真题 2 篇";
  EXPECT_EQ(vagueTasks("我的考研计划", {with_notes}), "");
  TaskDef blank_notes = goal;
  // Notes made only of whitespace count as none, so the task is flagged again.
  blank_notes.notes = " \n";
  EXPECT_EQ(vagueTasks("我的考研计划", {blank_notes}), problem);
  TaskDef short_one = goal;
  // At 30 minutes the same task is not flagged, so the length matters as well as the title.
  short_one.duration_min = 30;
  EXPECT_EQ(vagueTasks("我的考研计划", {short_one}), "");

  TaskDef second = Def("k2", "考研 安排", "weekly", 1, 40);
  // A title with more text after the goal also counts. All flagged titles go into one sentence, in
  // definition order, joined by 、.
  EXPECT_THAT(vagueTasks("考研", {goal, second}), ::testing::StartsWith("任务「考研」、「考研 安排」就是目标本身"));
  // goalCore strips the surrounding whitespace and the 我的 and 日程表 around the goal.
  EXPECT_EQ(goalCore("  我的 考研 日程表\t"), "考研");
}

TEST(DurationMinutes, WholeMinutesOrZero) {
  Block b;
  b.start_utc = "2025-03-04T11:00:00.000Z";
  // 11:00Z is 19:00 at +08:00, so the span is 89 minutes 59 seconds and rounds down to 89. Both
  // the Z form with fractions and the offset form are read.
  b.end_utc = "2025-03-04T20:29:59+08:00";
  EXPECT_EQ(durationMinutes(b), 89);
  b.end_utc = "infinite-future";
  EXPECT_EQ(durationMinutes(b), 0);
  // An end that does not parse gives 0, and so does a date and time without the T and a zone.
  b.end_utc = "2025-03-04 12:00";
  EXPECT_EQ(durationMinutes(b), 0);
}

TEST(CheckLimits, Cases) {
  const std::vector<TaskDef> defs = {Def("run", "跑步", "weekly", 3, 30), Def("read", "阅读", "daily", 0, 90)};
  engine::ConstraintPayload cap;
  cap.type = "daily_cap";
  cap.max_minutes = 150;
  // Day totals: 03-04 and 03-05 each hold 60 + 90 = 150. 03-06 holds only the 90-minute reading,
  // since the cancelled run and the keyless 120-minute meeting are not counted. If they were,
  // 03-06 would reach 210 and three days would be over.
  const std::vector<Block> busy_days = {
      At("run", "跑步", "2025-03-05", "07:00", 60),  At("read", "阅读", "2025-03-05", "20:00", 90),
      At("run", "跑步", "2025-03-04", "07:00", 60),  At("read", "阅读", "2025-03-04", "20:00", 90),
      At("read", "阅读", "2025-03-06", "20:00", 90), At("run", "跑步", "2025-03-06", "07:00", 60, "cancelled"),
      At("", "会议", "2025-03-06", "09:00", 120)};

  // A daily_cap looser than the user's limit is reported even when there are no blocks.
  EXPECT_EQ(checkLimits(120, std::nullopt, {cap}, defs, {}, kZone),
            "用户说每天最多 120 分钟，但方案的每日上限（daily_cap）写成了 150 分钟。把上限改成不超过 120；"
            "排不下就输出取舍问题卡，说明每天差多少、可以放宽哪一项，让用户选。");
  // Without a cap the blocks decide: two days reach 150 against 120, 30 over. The sentence names
  // 2025-03-04, although 2025-03-05 comes first in the list.
  EXPECT_EQ(
      checkLimits(120, std::nullopt, {}, defs, busy_days, kZone),
      "用户说每天最多 120 分钟，但按方案排出来 2025-03-04 共 150 分钟（超出 30 分钟，共 2 天超限）。"
      "加一条 daily_cap（max_minutes ≤ 120）或减少同一天叠加的任务；排不下就输出取舍问题卡说明差多少，不要自行放宽。");
  // A day total equal to the limit does not exceed it.
  EXPECT_EQ(checkLimits(150, std::nullopt, {cap}, defs, busy_days, kZone), "");

  // Only reading is named: its 90 minutes exceed 45 and it cannot be split, while the 30-minute
  // run fits.
  EXPECT_EQ(checkLimits(std::nullopt, 45, {}, defs, {}, kZone),
            "用户说单次最多 45 分钟，但任务「阅读」一次 90 分钟且不可拆分。把它拆成可拆分（splittable）或缩短到 45 "
            "分钟以内。");
  std::vector<TaskDef> splittable = defs;
  splittable[1].splittable = true;
  EXPECT_EQ(checkLimits(std::nullopt, 45, {}, splittable, {}, kZone), "");
  // Once reading can be split the definitions pass, but blocks are still measured: the run block
  // lasts 60 minutes although its definition says 30.
  EXPECT_EQ(checkLimits(std::nullopt, 45, {}, splittable, busy_days, kZone),
            "用户说单次最多 45 分钟，但「跑步」排了一整块 60 分钟。拆开或缩短。");
  // With no user limit nothing is checked, whatever the cap says.
  EXPECT_EQ(checkLimits(std::nullopt, std::nullopt, {cap}, defs, busy_days, kZone), "");
}

TEST(CheckSlots, WeeklyAndDatedSlots) {
  // 2025-03-11 is a Tuesday. Its run block is skipped, yet it still meets the Tuesday slot below.
  const std::vector<Block> blocks = {At("run", "跑步", "2025-03-11", "19:00", 30, "skipped"),
                                     At("read", "阅读", "2025-03-08", "09:30", 30)};
  const timeSlot tuesday{.weekday = 2, .date = "", .start = "19:00"};
  const timeSlot thursday{.weekday = 4, .date = "", .start = "19:00"};
  // This slot asks for 09:00 while the reading block starts at 09:30, so it stays unmet; the start
  // must match exactly.
  const timeSlot saturday{.weekday = std::nullopt, .date = "2025-03-08", .start = "09:00"};
  EXPECT_TRUE(slotMet(tuesday.weekday, tuesday.date, tuesday.start, blocks, kZone));
  EXPECT_FALSE(slotMet(thursday.weekday, thursday.date, thursday.start, blocks, kZone));
  EXPECT_TRUE(slotMet(std::nullopt, "2025-03-08", "09:30", blocks, kZone));
  EXPECT_FALSE(slotMet(std::nullopt, "2025-03-09", "09:30", blocks, kZone));
  // "7:00pm" is not read as 19:00, so the Tuesday block does not meet it.
  EXPECT_FALSE(slotMet(2, "", "7:00pm", blocks, kZone));

  EXPECT_EQ(checkSlots({tuesday}, blocks, kZone), "");
  // Unmet slots are listed in the order given, weekly ones by weekday name and dated ones by date,
  // joined by 、.
  EXPECT_EQ(checkSlots({tuesday, thursday, saturday}, blocks, kZone),
            "用户要求在「周四 19:00、2025-03-08 09:00」开始安排，但按方案排出来没有任何一块落在这些时间上。"
            "用户点名的钟点必须写进字段：每周固定的用 fixed_block（weekday + start/end）或 weekdays + preferred_period "
            "约束的 start/end；"
            "某一天做的一次性任务把 earliest_start 和 deadline 都写成那天（只写 deadline 只是上限，引擎会尽早排），"
            "再加同名 fixed_block（date + start/end）。时长与用户所说一致。");
}

TEST(PromptLines, SlotsAndLimits) {
  EXPECT_EQ(slotsLine({}), "");
  // Weekday 0 is written as 周日.
  EXPECT_EQ(slotsLine({{.weekday = 0, .date = "", .start = "08:00"},
                       {.weekday = std::nullopt, .date = "2025-03-08", .start = "09:00"}}),
            "【用户点名的安排时间】周日 08:00、2025-03-08 09:00：方案排出来必须有时间块从这些时间开始（系统会核对）。");
  const std::string tail =
      "。daily_cap 不得高于这个数；任务排不下时用取舍问题卡说明每天差多少分钟、可以放宽哪一项，由用户决定，"
      "不要自行调高上限或降低要求。正文承诺的「某天不叠加任务」等也必须与最终排程一致。";
  EXPECT_EQ(limitsLine(std::nullopt, std::nullopt), "");
  EXPECT_EQ(limitsLine(120, std::nullopt), "【用户的硬上限（系统会逐日核对）】每天总投入不超过 120 分钟" + tail);
  EXPECT_EQ(limitsLine(std::nullopt, 45), "【用户的硬上限（系统会逐日核对）】单次连续不超过 45 分钟" + tail);
  // Both limits are joined by ， ahead of the shared tail; with neither limit the line is empty.
  EXPECT_EQ(limitsLine(120, 45),
            "【用户的硬上限（系统会逐日核对）】每天总投入不超过 120 分钟，单次连续不超过 45 分钟" + tail);
}

}  // namespace
}  // namespace tarvo::agent
