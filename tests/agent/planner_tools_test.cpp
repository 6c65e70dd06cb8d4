/*
 * These tests drive plannerTools by tool name with JSON argument strings and compare the exact
 * JSON text that comes back. The cases cover error replies built with toolError, query_calendar
 * listing blocks from the current plan, the other plans and the shared calendar, and
 * find_free_slots building per-day free ranges around a fixed now. Further cases check TaskCounts
 * grouping blocks by task key. The helpers write every time as a local day and clock in kZone and
 * turn it into the UTC string that blocks and the tools' clock use. Each test builds a fresh tools
 * object or copies a base one, so request data and now never leak between cases.
 */
#include "agent/internal/planner_tools.h"

#include <absl/time/time.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/calendar.h"

namespace tarvo::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kZone = "Asia/Shanghai";

// The UTC instant of a local "YYYY-MM-DD" day and "HH:MM" clock in kZone.
std::string At(std::string_view day, std::string_view clock) {
  // "10:01" gives 10 * 60 + 1 = 601 minutes. The clock must be two-digit "HH:MM", and value() is
  // taken unchecked, so the day must be one UTCAt accepts.
  const int64_t minute = std::stoi(std::string(clock.substr(0, 2))) * 60 + std::stoi(std::string(clock.substr(3, 2)));
  return engine::UTCAt(day, minute, kZone).value();
}

engine::Block MakeBlock(std::string id, std::string title, std::string_view day, std::string_view start,
                        std::string_view end, std::string_view end_day = {}) {
  engine::Block b;
  b.id = std::move(id);
  b.title = std::move(title);
  b.start_utc = At(day, start);
  // end_day lets a block run past midnight, for example 22:00 on one day to 01:00 on the next.
  b.end_utc = At(end_day.empty() ? day : end_day, end);
  return b;
}

engine::PlanState MakePlan(std::string id, std::string title, std::vector<engine::Block> blocks) {
  engine::PlanState p;
  p.plan.id = std::move(id);
  p.plan.title = std::move(title);
  p.blocks = std::move(blocks);
  return p;
}

// Tools whose clock reads the local time hh:mm on 2026-03-10 (a Tuesday).
plannerTools Tools(std::string_view clock = "10:01") {
  plannerTools t;
  t.zone = std::string(kZone);
  absl::Time now;
  std::string err;
  // At yields an RFC 3339 instant that is parsed back into absl::Time. A bad clock fails the test,
  // but a tools object is still returned.
  EXPECT_TRUE(absl::ParseTime(absl::RFC3339_full, At("2026-03-10", clock), &now, &err)) << err;
  t.now = absl::ToChronoTime(now);
  return t;
}

std::string FreeArgs(std::string_view from, std::string_view to, int duration, std::string_view extra = "") {
  // Doubled braces are literal in fmt, and extra is pasted right after duration_min, so it must
  // start with a comma. (60, "") gives {"from":…,"to":…,"duration_min":60}.
  return fmt::format(R"({{"from":"{}","to":"{}","duration_min":{}{}}})", from, to, duration, extra);
}

TEST(PlannerToolsTest, HandlesOnlyItsTools) {
  // Matching is exact, so a differently cased name is not handled, and run answers an unknown name
  // with unknown_tool.
  EXPECT_TRUE(plannerTools::handles("query_calendar"));
  EXPECT_TRUE(plannerTools::handles("find_free_slots"));
  EXPECT_TRUE(plannerTools::handles("preview_schedule"));
  EXPECT_FALSE(plannerTools::handles("submit_plan"));
  EXPECT_FALSE(plannerTools::handles("Query_Calendar"));
  EXPECT_EQ(Tools().run("web_search", "{}"), R"({"error":"unknown_tool"})");
}

TEST(PlannerToolsTest, ToolErrorIsOneMember) {
  EXPECT_EQ(toolError("to 早于 from"), R"({"error":"to 早于 from"})");
  // The message becomes the one "error" member, with its quotes escaped.
  EXPECT_EQ(toolError(R"(a "quoted" word)"), R"({"error":"a \"quoted\" word"})");
}

struct ArgsCase {
  std::string_view tool;
  std::string args;
  std::string_view error;
};

// The cases show the order of checks. JSON shape comes first: not an object, wrong types, trailing
// text, a fractional or overflowing duration, a non-string window. Then come date format (missing,
// unpadded, 2026-02-29 in a non-leap year, a time suffix), then date order, then span. Then
// duration must be in 5–480, and a missing one counts as out of range. Last, the window must hold
// the duration, and an end before the start is not wrapped past midnight.
TEST(PlannerToolsTest, RefusesBadArguments) {
  // 03-01 through 04-01 is 32 days counting both ends, one over the limit.
  const std::string too_long = "一次最多查 31 天，请分段查询";
  const std::vector<ArgsCase> cases = {
      {"query_calendar", "", "参数不是合法 JSON"},
      {"query_calendar", "not json", "参数不是合法 JSON"},
      {"query_calendar", "null", "参数不是合法 JSON"},
      {"query_calendar", R"(["2026-03-01","2026-03-02"])", "参数不是合法 JSON"},
      {"query_calendar", R"({"from":20260301,"to":"2026-03-02"})", "参数不是合法 JSON"},
      {"query_calendar", R"({"from":"2026-03-01","to":"2026-03-02"} trailing)", "参数不是合法 JSON"},
      {"query_calendar", R"({"from":"2026-03-01"})", "日期格式应为 YYYY-MM-DD"},
      {"query_calendar", R"({"from":"2026-3-01","to":"2026-03-02"})", "日期格式应为 YYYY-MM-DD"},
      {"query_calendar", R"({"from":"2026-02-29","to":"2026-03-02"})", "日期格式应为 YYYY-MM-DD"},
      {"query_calendar", R"({"from":"2026-03-01","to":"2026-03-02T00:00"})", "日期格式应为 YYYY-MM-DD"},
      {"query_calendar", R"({"from":"2026-03-02","to":"2026-03-01"})", "to 早于 from"},
      {"query_calendar", R"({"from":"2026-03-01","to":"2026-04-01"})", too_long},
      {"query_calendar", R"({"from":"0001-01-01","to":"9999-12-31"})", too_long},
      {"find_free_slots", R"({"from":"2026-03-01","to":"2026-04-01","duration_min":60})", too_long},
      {"find_free_slots", R"({"from":"2026-03-02","to":"2026-03-01","duration_min":60})", "to 早于 from"},
      {"find_free_slots", R"({"from":"x","to":"2026-03-01","duration_min":999})", "日期格式应为 YYYY-MM-DD"},
      {"find_free_slots", FreeArgs("2026-03-11", "2026-03-11", 4), "duration_min 应在 5–480 之间"},
      {"find_free_slots", FreeArgs("2026-03-11", "2026-03-11", 481), "duration_min 应在 5–480 之间"},
      {"find_free_slots", R"({"from":"2026-03-11","to":"2026-03-11"})", "duration_min 应在 5–480 之间"},
      {"find_free_slots", R"({"from":"2026-03-11","to":"2026-03-11","duration_min":"60"})", "参数不是合法 JSON"},
      {"find_free_slots", R"({"from":"2026-03-11","to":"2026-03-11","duration_min":60.5})", "参数不是合法 JSON"},
      {"find_free_slots", R"({"from":"2026-03-11","to":"2026-03-11","duration_min":1e30})", "参数不是合法 JSON"},
      {"find_free_slots", R"({"from":"2026-03-11","to":"2026-03-11","duration_min":99999999999999999999})",
       "参数不是合法 JSON"},
      {"find_free_slots", FreeArgs("2026-03-11", "2026-03-11", 60, R"(,"window_start":7)"), "参数不是合法 JSON"},
      {"find_free_slots", FreeArgs("2026-03-11", "2026-03-11", 45, R"(,"window_start":"20:00","window_end":"20:30")"),
       "时间窗比所需时长还短"},
      {"find_free_slots", FreeArgs("2026-03-11", "2026-03-11", 30, R"(,"window_start":"22:00","window_end":"06:00")"),
       "时间窗比所需时长还短"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tools().run(c.tool, c.args), toolError(c.error)) << c.tool << " " << c.args;
  }
}

TEST(PlannerToolsTest, AcceptsThirtyOneDaysCountingBothEnds) {
  // 03-01 through 03-31 is exactly 31 days, so it passes. An empty calendar still gives an empty
  // array and truncated false, and unknown keys such as "extra" are ignored.
  EXPECT_EQ(Tools().run("query_calendar", R"({"from":"2026-03-01","to":"2026-03-31"})"),
            R"({"blocks":[],"truncated":false})");
  // Keys match without regard to case, like every record we read.
  EXPECT_EQ(Tools().run("query_calendar", R"({"FROM":"2026-03-01","To":"2026-03-31","extra":[1]})"),
            R"({"blocks":[],"truncated":false})");
}

// Cancelled and skipped blocks are left out, while done keeps a status member, which only appears
// when set. c5 falls outside the range. The plans entry with the current plan's id is not listed,
// so dup never shows. The current plan gets the suffixed label, and shared blocks get the
// shared-calendar label. f1 appears under its start date with end 01:00. Rows are ordered by date
// and start across all sources, and keys come out in alphabetical order.
TEST(PlannerToolsTest, ListsEntriesWithTheirPlanInDateAndClockOrder) {
  plannerTools t = Tools();
  engine::Block done = MakeBlock("c2", "背单词", "2026-03-11", "08:00", "08:30");
  done.status = "done";
  engine::Block cancelled = MakeBlock("c3", "取消的课", "2026-03-11", "09:00", "10:00");
  cancelled.status = "cancelled";
  engine::Block skipped = MakeBlock("c4", "跳过的课", "2026-03-11", "09:00", "10:00");
  skipped.status = "skipped";
  t.request.plan = MakePlan("p1", "考研", {MakeBlock("c1", "数学", "2026-03-11", "14:00", "16:00"), done, cancelled,
                                           skipped, MakeBlock("c5", "月外", "2026-04-02", "14:00", "16:00")});
  t.request.plans = {MakePlan("p1", "考研（旧副本）", {MakeBlock("dup", "重复", "2026-03-11", "07:00", "08:00")}),
                     MakePlan("p2", "健身", {MakeBlock("f1", "跑步", "2026-03-10", "22:00", "01:00", "2026-03-11")})};
  t.request.shared_blocks = {MakeBlock("s1", "牙医", "2026-03-11", "10:00", "11:00")};

  EXPECT_EQ(t.run("query_calendar", R"({"from":"2026-03-10","to":"2026-03-11"})"),
            R"({"blocks":[)"
            R"({"date":"2026-03-10","end":"01:00","id":"f1","plan":"健身","start":"22:00","title":"跑步"},)"
            R"({"date":"2026-03-11","end":"08:30","id":"c2","plan":"考研（当前计划）","start":"08:00","status":"done","title":"背单词"},)"
            R"({"date":"2026-03-11","end":"11:00","id":"s1","plan":"公共日历","start":"10:00","title":"牙医"},)"
            R"({"date":"2026-03-11","end":"16:00","id":"c1","plan":"考研（当前计划）","start":"14:00","title":"数学"}],)"
            R"("truncated":false})");
}

TEST(PlannerToolsTest, CutsTheListAt120Rows) {
  plannerTools t = Tools();
  // 130 blocks over ten days, written latest first.
  for (int i = 129; i >= 0; --i) {
    // i / 13 maps i = 0…129 to days 11…20, and i % 13 maps it to hours 07…19. So b119 is day 20 at
    // 09:00 and b120 is day 20 at 10:00, the first row past the 120-row cap. Because the blocks
    // are inserted in reverse, the output order proves sorting.
    const std::string day = fmt::format("2026-03-{:02d}", 11 + i / 13);
    const std::string clock = fmt::format("{:02d}:00", 7 + i % 13);
    // "07:00".substr(0, 3) + "30" gives the end "07:30".
    t.request.shared_blocks.push_back(MakeBlock(fmt::format("b{}", i), "块", day, clock, clock.substr(0, 3) + "30"));
  }
  const std::string out = t.run("query_calendar", R"({"from":"2026-03-01","to":"2026-03-31"})");
  EXPECT_THAT(out, HasSubstr(R"("truncated":true)"));
  EXPECT_THAT(out, HasSubstr(R"({"date":"2026-03-11","end":"07:30","id":"b0",)"));
  EXPECT_THAT(out, HasSubstr(R"("id":"b119",)"));
  EXPECT_THAT(out, Not(HasSubstr(R"("id":"b120",)")));
  // Rows of one day in clock order: b1 (08:00) comes right after b0 (07:00).
  EXPECT_LT(out.find(R"("id":"b0")"), out.find(R"("id":"b1")"));
  // b12 (day 11, 19:00) comes before b13 (day 12, 07:00), so the date order holds across days.
  EXPECT_LT(out.find(R"("id":"b12")"), out.find(R"("id":"b13")"));
}

struct FreeCase {
  std::string_view name;
  std::string_view clock;  // local time of the current instant on 2026-03-10
  std::string args;
  std::string want;
};

TEST(PlannerToolsTest, FindsFreeSlots) {
  plannerTools base = Tools();
  // The cancelled block would fill the whole default window on the 12th, so a free 12th shows it
  // is ignored.
  engine::Block cancelled = MakeBlock("x", "取消", "2026-03-12", "07:00", "23:00");
  cancelled.status = "cancelled";
  base.request.plan = MakePlan("p1", "考研", {MakeBlock("c1", "数学", "2026-03-11", "09:00", "10:00"), cancelled});
  base.request.plans = {MakePlan("p2", "健身", {MakeBlock("f1", "夜跑", "2026-03-13", "22:00", "01:00", "2026-03-14")})};
  // s1 spans 06:00–23:30 and covers the default 07:00–23:00 window of the 15th, while s2 cuts the
  // 10th at 12:00–12:30.
  base.request.shared_blocks = {MakeBlock("s1", "出差", "2026-03-15", "06:00", "23:30"),
                                MakeBlock("s2", "午会", "2026-03-10", "12:00", "12:30")};

  // Traces: at now 10:01, today's free time starts at the next quarter, 10:15, while 09:00 already
  // sits on a quarter and stays. At 22:50 the next quarter, 23:00, leaves no room, giving null. In
  // the short-gap case, 08:00–09:00 is 60 minutes, under 90, so it is dropped. The malformed
  // clocks "7:00" and "24:00" fall back to 07:00 and 23:00. A day with no room gives null, but a
  // range of only past days gives an empty array.
  const std::vector<FreeCase> cases = {
      {"one busy hour", "10:01", FreeArgs("2026-03-11", "2026-03-11", 60),
       R"({"days":[{"date":"2026-03-11","free":["07:00–09:00","10:00–23:00"],"weekday":"周三"}],)"
       R"("duration_min":60,"window":"07:00–23:00"})"},
      {"a cancelled block is not busy", "10:01", FreeArgs("2026-03-12", "2026-03-12", 60),
       R"({"days":[{"date":"2026-03-12","free":["07:00–23:00"],"weekday":"周四"}],)"
       R"("duration_min":60,"window":"07:00–23:00"})"},
      {"past days left out, today from the next quarter", "10:01", FreeArgs("2026-03-08", "2026-03-10", 30),
       R"({"days":[{"date":"2026-03-10","free":["10:15–12:00","12:30–23:00"],"weekday":"周二"}],)"
       R"("duration_min":30,"window":"07:00–23:00"})"},
      {"on the quarter today starts now", "09:00", FreeArgs("2026-03-10", "2026-03-10", 30),
       R"({"days":[{"date":"2026-03-10","free":["09:00–12:00","12:30–23:00"],"weekday":"周二"}],)"
       R"("duration_min":30,"window":"07:00–23:00"})"},
      {"a window of today starts at the next quarter", "10:01",
       FreeArgs("2026-03-10", "2026-03-10", 15, R"(,"window_start":"10:00","window_end":"11:00")"),
       R"({"days":[{"date":"2026-03-10","free":["10:15–11:00"],"weekday":"周二"}],)"
       R"("duration_min":15,"window":"10:00–11:00"})"},
      {"a block past midnight keeps only its start day", "10:01",
       FreeArgs("2026-03-13", "2026-03-14", 60, R"(,"window_end":"23:59")"),
       R"({"days":[{"date":"2026-03-13","free":["07:00–22:00"],"weekday":"周五"},)"
       R"({"date":"2026-03-14","free":["07:00–23:59"],"weekday":"周六"}],)"
       R"("duration_min":60,"window":"07:00–23:59"})"},
      {"a full day has null", "10:01", FreeArgs("2026-03-15", "2026-03-15", 5),
       R"({"days":[{"date":"2026-03-15","free":null,"weekday":"周日"}],"duration_min":5,"window":"07:00–23:00"})"},
      {"too late today", "22:50", FreeArgs("2026-03-10", "2026-03-10", 5),
       R"({"days":[{"date":"2026-03-10","free":null,"weekday":"周二"}],"duration_min":5,"window":"07:00–23:00"})"},
      {"a short gap is not listed", "10:01",
       FreeArgs("2026-03-11", "2026-03-11", 90, R"(,"window_start":"08:00","window_end":"12:00")"),
       R"({"days":[{"date":"2026-03-11","free":["10:00–12:00"],"weekday":"周三"}],)"
       R"("duration_min":90,"window":"08:00–12:00"})"},
      {"malformed clocks fall back", "10:01",
       FreeArgs("2026-03-12", "2026-03-12", 60, R"(,"window_start":"7:00","window_end":"24:00")"),
       R"({"days":[{"date":"2026-03-12","free":["07:00–23:00"],"weekday":"周四"}],)"
       R"("duration_min":60,"window":"07:00–23:00"})"},
      {"every past day gives an empty list", "10:01", FreeArgs("2026-03-01", "2026-03-09", 60),
       R"({"days":[],"duration_min":60,"window":"07:00–23:00"})"},
  };
  for (const auto& c : cases) {
    // Copying base per case keeps each case's now from reaching the next one.
    plannerTools t = base;
    t.now = Tools(c.clock).now;
    EXPECT_EQ(t.run("find_free_slots", c.args), c.want) << c.name;
  }
}

TEST(PlannerToolsTest, CountsTasksInOrderOfTheirFirstBlock) {
  auto task = [](std::string key, std::string title, std::string_view day, std::string_view start) {
    engine::Block b = MakeBlock("id-" + key, std::move(title), day, start, "23:00");
    b.task_key = std::move(key);
    return b;
  };
  const std::vector<engine::Block> blocks = {
      task("math", "数学", "2026-03-12", "09:00"), task("run", "跑步", "2026-03-11", "07:00"),
      task("math", "数学", "2026-03-11", "08:00"), task("", "牙医", "2026-03-10", "08:00"),
      task("math", "数学（改名）", "2026-03-13", "09:30")};
  // The empty task key (the 10th) is not counted. Tasks come out by their earliest block, run at
  // 07:00 before math at 08:00, whatever the input order. times counts the blocks, and first and
  // last are local "YYYY-MM-DD HH:MM". The renamed later math block does not change its title.
  std::string json = jsjson::Marshal(TaskCounts(blocks, kZone)).value();
  EXPECT_EQ(json, R"([{"first":"2026-03-11 07:00","last":"2026-03-11 07:00","times":1,"title":"跑步"},)"
                  R"({"first":"2026-03-11 08:00","last":"2026-03-13 09:30","times":3,"title":"数学"}])");

  engine::Block unreadable;
  unreadable.task_key = "x";
  unreadable.title = "坏";
  unreadable.start_utc = "soon";
  // A start that cannot be read still counts once, but first and last are left out.
  EXPECT_EQ(jsjson::Marshal(TaskCounts({unreadable}, kZone)).value(), R"([{"times":1,"title":"坏"}])");
}

}  // namespace
}  // namespace tarvo::agent
