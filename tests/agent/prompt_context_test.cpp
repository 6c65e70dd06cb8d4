/*
 * Tests the agent's prompt assembly: normalizeInput repairs a ChatInput and returns the zone to
 * use, and buildUserMessage turns the request, the instant of the turn and that zone into one user
 * message. Each helper the message is built from (week anchors, weekday and task summaries,
 * constraint text, block lines, dated availability, holiday lines, related plans, shared blocks,
 * notes) is checked on its own with small hand-made plans and blocks. Stored fixtures go through
 * the same two calls, in the same order, and are compared byte for byte with golden text files.
 * The small helpers near the top build instants, plans and blocks and split messages into lines
 * for counting.
 */
#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agent/internal/labels.h"
#include "agent/internal/prompt.h"
#include "agent/prompt_fixture.h"
#include "engine/calendar.h"
#include "testing/result.h"

namespace tarvo::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Ends with a slash, so a fixture name plus an extension is appended straight to it.
const std::string kData = PromptDataDir();

// On a parse failure the test is marked failed and the epoch is returned, so later checks fail
// instead of crashing.
Instant At(std::string_view rfc3339) {
  absl::Time t;
  std::string err;
  EXPECT_TRUE(absl::ParseTime(absl::RFC3339_full, std::string(rfc3339), &t, &err)) << err;
  return absl::ToChronoTime(t);
}

// Keeps empty fields: "a;;b" split on ";" gives "a", "" and "b", a trailing separator adds a final
// empty string, and empty text gives one empty string.
std::vector<std::string> Split(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  for (size_t at = 0;;) {
    const size_t next = text.find(sep, at);
    // For a found separator the length is next - at; otherwise the rest of the text is taken.
    out.emplace_back(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + sep.size();
  }
}

std::vector<std::string> Lines(std::string_view text) { return Split(text, "\n"); }

// How many lines of the message start with prefix.
size_t CountPrefix(std::string_view text, std::string_view prefix) {
  size_t n = 0;
  // starts_with yields a bool, which adds 0 or 1 to the count.
  for (const std::string& l : Lines(text)) n += l.starts_with(prefix);
  return n;
}

// Times stay raw strings with no checking, so tests can feed malformed ones on purpose.
engine::Block MakeBlock(std::string id, std::string title, std::string start, std::string end) {
  engine::Block b;
  b.id = std::move(id);
  b.title = std::move(title);
  b.start_utc = std::move(start);
  b.end_utc = std::move(end);
  return b;
}

// Status is always "active" and the zone defaults to Asia/Shanghai, the zone most cases use.
engine::PlanState MakePlan(std::string id, std::string title, std::string start, int64_t days,
                           std::string zone = "Asia/Shanghai") {
  engine::PlanState s;
  s.plan.id = std::move(id);
  s.plan.title = std::move(title);
  s.plan.horizon_start = std::move(start);
  s.plan.horizon_days = days;
  s.plan.timezone = std::move(zone);
  s.plan.status = "active";
  return s;
}

// The message for a stored request, normalised as the turn does.
std::string MessageFor(const std::string& name) {
  // The name is given without extension; the loader adds ".json".
  Result<LoadedPrompt> fx = LoadPromptFixture(name);
  EXPECT_OK(fx);
  // An empty message here makes the golden test stop at its emptiness assertion.
  if (!fx) return {};
  // normalizeInput rewrites the request in place and returns the zone, which buildUserMessage then
  // needs; calling them in the other order would build from unrepaired input.
  const std::string zone = normalizeInput(fx->request, fx->now);
  return buildUserMessage(fx->now, zone, fx->request);
}

// Golden files: TARVO_UPDATE_GOLDEN=1 rewrites them; otherwise any
// difference fails.
class PromptGolden : public ::testing::TestWithParam<std::string> {};

TEST_P(PromptGolden, WholeMessageMatchesAndIsStable) {
  // Built twice so that any dependence on hidden state or ordering shows up as a mismatch.
  const std::string got = MessageFor(GetParam());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got, MessageFor(GetParam()));
  const std::string path = kData + GetParam() + ".txt";
  // Only the exact value "1" rewrites; any other value compares.
  if (const char* u = std::getenv("TARVO_UPDATE_GOLDEN"); u && std::string_view(u) == "1") {
    // The file gets one trailing newline, which the comparison below adds back.
    std::ofstream(path, std::ios::binary) << got << "\n";
    // Skipped rather than passed, so a rewriting run never looks like a verified one.
    GTEST_SKIP() << "rewrote " << path;
  }
  std::ifstream f(path, std::ios::binary);
  ASSERT_TRUE(f.good()) << path << " is missing; run with TARVO_UPDATE_GOLDEN=1 and read it";
  // Compares against the whole file read in binary, so line endings must match exactly.
  EXPECT_EQ(got + "\n", ReadWholeFile(path));
}

// Each name needs both a .json fixture and a .txt golden file in the data directory.
INSTANTIATE_TEST_SUITE_P(Scenarios, PromptGolden, ::testing::Values("current_plan", "related_plans", "no_blocks"));

TEST(PromptContext, RealisticRequestKeepsItsLimits) {
  const std::string m = MessageFor("current_plan");
  // 75 blocks: the first 60 listed, then the count.
  EXPECT_EQ(CountPrefix(m, "- eng-"), 60u);
  EXPECT_THAT(m, HasSubstr("\n- …共 75 个时间块，仅列前 60 个\n"));
  // Eight plans: the first six considered, three described.
  EXPECT_EQ(CountPrefix(m, "- 计划「"), 3u);
  // This marker must be absent, so nothing past the cuts reaches the message.
  EXPECT_THAT(m, Not(HasSubstr("不该出现")));
  // Seven overlaps: six lines and the rest counted.
  EXPECT_EQ(CountPrefix(m, "- 2026-"), 6u);
  EXPECT_THAT(m, HasSubstr("\n- …另有 1 处重叠\n"));
  EXPECT_THAT(m, HasSubstr("计划期内法定节假日：2026-10-01 国庆、2026-10-02 国庆假期、"));
  EXPECT_THAT(m, HasSubstr("\n计划期内调休上班：2026-10-10。\n"));
  // The timezone mismatch line appears because the fixture's plan zone differs from the request's
  // zone.
  EXPECT_THAT(m, HasSubstr("现在相差 -12.0 小时"));
}

// A valid request zone wins; otherwise a valid plan zone; otherwise Asia/Shanghai. Unknown names,
// path-like strings and over-long names (65 and 70 characters here) are all rejected.
TEST(PromptContext, NormalizeChoosesTheZone) {
  struct Case {
    std::string request_zone;
    std::optional<std::string> plan_zone;
    std::string want;
  } cases[] = {
      {"", "Europe/Berlin", "Europe/Berlin"},
      {"", std::nullopt, "Asia/Shanghai"},
      {"America/New_York", "Europe/Berlin", "America/New_York"},
      {"Mars/Olympus", "Europe/Berlin", "Europe/Berlin"},
      {"../../etc/passwd", std::nullopt, "Asia/Shanghai"},
      {std::string(65, 'A'), "Asia/Tokyo", "Asia/Tokyo"},
      {"", std::string(70, 'B'), "Asia/Shanghai"},
  };
  for (const Case& c : cases) {
    ChatInput in;
    in.timezone = c.request_zone;
    if (c.plan_zone) in.plan = MakePlan("p", "计划", "2026-03-02", 7, *c.plan_zone);
    EXPECT_EQ(normalizeInput(in, At("2026-03-02T00:00:00Z")), c.want) << c.request_zone;
    // The chosen zone is also written back into the request.
    EXPECT_EQ(in.timezone, c.want);
  }
}

// An impossible date is replaced by today in the chosen zone, and the lists are cut: plans to the
// first six, shared blocks to the first 60, history to the last 80.
TEST(PromptContext, NormalizeFixesTodayAndCutsLists) {
  ChatInput in;
  in.timezone = "Asia/Shanghai";
  in.today = "2026-02-30";
  in.plans.resize(8);
  in.shared_blocks.resize(70);
  for (int i = 0; i < 100; ++i) in.history.push_back({"user", std::to_string(i)});
  // 17:00Z plus eight hours is 01:00 on 2026-03-02 in Shanghai, so the date comes from the local
  // day, not the UTC one.
  normalizeInput(in, At("2026-03-01T17:00:00Z"));  // already the 2nd in Shanghai
  EXPECT_EQ(in.today, "2026-03-02");
  EXPECT_EQ(in.plans.size(), 6u);
  EXPECT_EQ(in.shared_blocks.size(), 60u);
  ASSERT_EQ(in.history.size(), 80u);
  // 100 entries minus the last 80 kept leaves entries 20 through 99.
  EXPECT_EQ(in.history.front().content, "20");
  EXPECT_EQ(in.history.back().content, "99");

  in.today = "2026-03-05";  // a real date stays, whatever the clock says
  normalizeInput(in, At("2026-03-01T17:00:00Z"));
  EXPECT_EQ(in.today, "2026-03-05");
}

// Weeks run Monday to Sunday, so Sunday 2026-03-08 still anchors to Monday 2026-03-02, and a week
// starting 2026-12-28 reaches into 2027.
TEST(PromptContext, WeekAnchors) {
  struct Case {
    std::string today;
    std::string head;
    std::string anchors;
  } cases[] = {
      {"2026-03-08", "今天是 2026-03-08（周日，Asia/Shanghai）。",
       "周锚点：本周一 2026-03-02、本周六 2026-03-07、本周日 2026-03-08；下周一 2026-03-09、下周六 2026-03-14、下周日 "
       "2026-03-15。"},
      {"2026-03-04", "今天是 2026-03-04（周三，Asia/Shanghai）。",
       "周锚点：本周一 2026-03-02、本周六 2026-03-07、本周日 2026-03-08；下周一 2026-03-09、下周六 2026-03-14、下周日 "
       "2026-03-15。"},
      {"2026-12-28", "今天是 2026-12-28（周一，Asia/Shanghai）。",
       "周锚点：本周一 2026-12-28、本周六 2027-01-02、本周日 2027-01-03；下周一 2027-01-04、下周六 2027-01-09、下周日 "
       "2027-01-10。"},
  };
  for (const Case& c : cases) {
    ChatInput in;
    in.today = c.today;
    in.text = "你好";
    // The heading follows in.today, not the clock; the clock only gives the third line, where
    // 02:03:04Z becomes 10:03:04 in Shanghai.
    const std::string m = buildUserMessage(At("2026-03-04T02:03:04Z"), "Asia/Shanghai", in);
    const std::vector<std::string> lines = Lines(m);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], c.head);
    EXPECT_TRUE(lines[1].starts_with(c.anchors)) << lines[1];
    EXPECT_EQ(lines[2], "当前本地时间：10:03:04。新安排只能从现在之后开始，不能把过去的时段当作可用空档。");
  }
}

// Days use 0 for Sunday through 6 for Saturday. Output lists Monday first and Sunday last ({0,1}
// gives Monday then Sunday), names exactly {0,6}, exactly {1..5} and all seven with one word each,
// and gives "" for no days.
TEST(PromptContext, WeekdaysText) {
  struct Case {
    std::vector<int64_t> days;
    std::string want;
  } cases[] = {
      {{0, 6}, "周末"},          {{6, 0}, "周末"},     {{5, 4, 3, 2, 1}, "工作日"}, {{1, 3, 5}, "周一、周三、周五"},
      {{0, 1, 2, 3, 4, 5, 6}, "每天"}, {{0, 1}, "周一、周日"}, {{6}, "周六"},      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(weekdaysText(c.days), c.want);
}

// When a per_week count equals the number of listed days, as with 3 and {5,3,1}, the count is
// dropped and the days themselves become the schedule; otherwise the days follow in parentheses.
// Splittable tasks get an extra suffix.
TEST(PromptContext, TaskSummary) {
  auto task = [](std::string type, int64_t count, std::vector<int64_t> days, bool split = false) {
    engine::TaskDef t;
    t.frequency = {std::move(type), count};
    t.weekdays = std::move(days);
    t.duration_min = 45;
    t.splittable = split;
    return t;
  };
  struct Case {
    engine::TaskDef t;
    std::string want;
  } cases[] = {
      {task("once", 0, {}), "一次性 · 45 分钟"},
      {task("daily", 0, {}, true), "每天 · 45 分钟 · 可拆分"},
      {task("per_week", 3, {}), "每周 3 次 · 45 分钟"},
      {task("once", 0, {6}), "一次性（周六） · 45 分钟"},
      {task("per_week", 2, {1, 3, 5}), "每周 2 次（周一、周三、周五） · 45 分钟"},
      {task("per_week", 3, {5, 3, 1}), "每周一、周三、周五 · 45 分钟"},
      {task("daily", 0, {1, 2, 3, 4, 5}), "每个工作日 · 45 分钟"},
      {task("per_week", 2, {0, 6}), "每个周末 · 45 分钟"},
      {task("daily", 0, {0, 1, 2, 3, 4, 5, 6}), "每天 · 45 分钟"},
  };
  for (const Case& c : cases) EXPECT_EQ(taskSummary(c.t), c.want);
}

TEST(PromptContext, ConstraintText) {
  auto payload = [](std::string_view json) {
    // A payload that fails to decode becomes the default one after failing the test.
    Result<engine::ConstraintPayload> p = jsjson::Decode<engine::ConstraintPayload>(json);
    EXPECT_OK(p);
    return p.value_or(engine::ConstraintPayload{});
  };
  struct Case {
    std::string json;
    std::string want;
  } cases[] = {
      {R"({"type":"busy_window","weekday":3,"start":"18:00","end":"19:00","label":"晚课"})", "每周三 18:00–19:00 忙碌（晚课）"},
      {R"({"type":"busy_window","date":"2026-10-02","start":"08:00","end":"12:00"})", "2026-10-02 08:00–12:00 忙碌"},
      {R"({"type":"fixed_block","weekday":0,"start":"14:00","end":"16:00","title":"读书会"})", "每周日 14:00–16:00 固定「读书会」"},
      {R"({"type":"active_window","start":"07:00","end":"22:30","weekdays":[1,2]})", "可安排时段 07:00–22:30（周一、周二）"},
      {R"({"type":"active_window","start":"07:00","end":"22:30"})", "可安排时段 07:00–22:30，每天"},
      {R"({"type":"preferred_period","task_key":"math","period":"morning","start":"07:00"})", "math 偏好早晨（07:00–…）"},
      {R"({"type":"preferred_period","category":"reading","period":"night"})", "阅读 偏好夜间"},
      {R"({"type":"preferred_period","category":"hobby","period":"evening","end":"21:00"})", "hobby 偏好傍晚（…–21:00）"},
      {R"({"type":"daily_cap","category":"study","max_minutes":400})", "学习每天不超过 6.7 小时"},
      {R"({"type":"daily_cap","category":"fitness","max_minutes":120})", "健身每天不超过 2 小时"},
      {R"({"type":"buffer","minutes":15})", "任务之间至少间隔 15 分钟"},
      {R"({"type":"deadline","date":"2026-10-12","label":"交稿"})", "2026-10-12 交稿（截止）"},
      {R"({"type":"mutex","subjects":{"kind":"task","values":["a","b"]},"mode":"no_same_day","strength":"hard"})",
       "a 与 b 不在同一天（硬性）"},
      {R"({"type":"mutex","subjects":{"kind":"category","values":["study","fitness"]},"mode":"no_adjacent"})",
       "学习 与 健身 不连续安排（软性）"},
      {R"({"type":"mutex"})", " 与  不连续安排（软性）"},
      {R"({"type":"quiet_hours"})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(constraintText(payload(c.json)), c.want) << c.json;
}

// Of ten busy windows, the one at index 1 is disabled and the one at index 2 is retyped to buffer,
// so eight remain, in input order, each prefixed by its id.
TEST(PromptContext, WindowsTakeEnabledTimeWindowsOnly) {
  std::vector<engine::Constraint> cs;
  for (int i = 0; i < 10; ++i) {
    engine::Constraint c;
    c.id = "w" + std::to_string(i);
    c.enabled = i != 1;
    c.payload.type = i == 2 ? "buffer" : "busy_window";
    c.payload.weekday = 1;
    c.payload.start = "12:00";
    c.payload.end = "13:00";
    cs.push_back(c);
  }
  const std::vector<std::string> w = windows(cs);
  ASSERT_EQ(w.size(), 8u);
  EXPECT_EQ(w[0], "w0｜每周一 12:00–13:00 忙碌");
  EXPECT_EQ(w[1], "w3｜每周一 12:00–13:00 忙碌");
  EXPECT_EQ(w[7], "w9｜每周一 12:00–13:00 忙碌");
}

TEST(PromptContext, BlockLine) {
  engine::Block b = MakeBlock("b1", "跑步", "2026-03-02T22:30:00.000Z", "2026-03-03T00:15:00.000Z");
  // 22:30Z is 06:30 the next day in Shanghai, so the date shown is the local one.
  EXPECT_EQ(blockLine("Asia/Shanghai", 40, b), "- b1｜跑步｜2026-03-03 06:30–08:15");
  b.parallel_with = {"b2", "b3"};
  // The limit of 40 counts characters, not UTF-8 bytes: 30 ASCII plus the first 10 CJK characters
  // fill it and the last five are cut.
  b.notes = std::string(30, 'x') + "一二三四五六七八九十一二三四五";  // 45 units
  EXPECT_EQ(blockLine("Asia/Shanghai", 40, b),
            "- b1｜跑步｜2026-03-03 06:30–08:15｜与 b2,b3 同时进行｜备注：" + std::string(30, 'x') + "一二三四五六七八九十");
}

// Free time is reckoned inside 07:00–23:00 local for each day; a day left with less than an hour
// becomes whole-day unavailable, as 2026-03-03 does with 50 minutes.
TEST(PromptContext, DatedAvailability) {
  const std::string zone = "Asia/Shanghai";
  std::vector<engine::Block> blocks = {
      // 2026-03-02 local: 08:00–12:00 and 13:00–22:10 leave 07:00–08:00 and 22:10–23:00 (110 min)
      MakeBlock("a", "上班", "2026-03-02T00:00:00.000Z", "2026-03-02T04:00:00.000Z"),
      MakeBlock("b", "加班", "2026-03-02T05:00:00.000Z", "2026-03-02T14:10:00.000Z"),
      // 2026-03-03 local: 07:50–23:00 leaves 50 minutes
      MakeBlock("c", "值班", "2026-03-02T23:50:00.000Z", "2026-03-03T15:00:00.000Z"),
      // 2026-03-04 22:00 to 2026-03-05 09:00 local crosses midnight
      MakeBlock("d", "夜车", "2026-03-04T14:00:00.000Z", "2026-03-05T01:00:00.000Z"),
  };
  // unavailable_date blocks its whole day even though the block itself lasts one hour.
  blocks.push_back(MakeBlock("e", "出游", "2026-03-06T02:00:00.000Z", "2026-03-06T03:00:00.000Z"));
  blocks.back().unavailable_date = "2026-03-06";
  // An unreadable start drops the block, so 2026-03-07 shows the full window.
  blocks.push_back(MakeBlock("bad", "坏块", "yesterday", "2026-03-07T03:00:00.000Z"));
  // Block d (22:00 to 09:00 local) is split over two days, ending 2026-03-04 at 22:00 and opening
  // 2026-03-05 at 09:00.
  EXPECT_EQ(datedAvailability(blocks, "2026-03-02", 6, zone),
            "2026-03-02：07:00–08:00、12:00–13:00、22:10–23:00；"
            "2026-03-03：全天不可安排（白天剩余不足1小时）；"
            "2026-03-04：07:00–22:00；"
            "2026-03-05：09:00–23:00；"
            "2026-03-06：全天不可安排（白天剩余不足1小时）；"
            "2026-03-07：07:00–23:00");
  // A bad start day or zero days yields an empty string.
  EXPECT_EQ(datedAvailability(blocks, "not a day", 6, zone), "");
  EXPECT_EQ(datedAvailability(blocks, "2026-03-02", 0, zone), "");
  // Never more than a year of dates.
  const std::vector<std::string> year = Split(datedAvailability({}, "2026-01-01", 1000, zone), "；");
  // 1000 requested days are cut to 365 entries joined by the full-width separator.
  EXPECT_EQ(year.size(), 365u);
}

TEST(PromptContext, HolidayLines) {
  // 2026-09-28 plus 15 days runs through 2026-10-12, covering the holiday week and the make-up
  // workday after it.
  EXPECT_THAT(holidayLines("2026-09-28", 15, "Asia/Shanghai"),
              ElementsAre("计划期内法定节假日：2026-10-01 国庆、2026-10-02 国庆假期、2026-10-03 国庆假期、2026-10-04 "
                          "国庆假期、2026-10-05 国庆假期、2026-10-06 国庆假期、2026-10-07 国庆假期。",
                          "计划期内调休上班：2026-10-10。"));
  EXPECT_THAT(holidayLines("2026-03-02", 28, "Asia/Shanghai"), ElementsAre("计划期内没有法定节假日与调休。"));
  // The same table applies whatever the zone; 2026-02-10 plus five days reaches the make-up day on
  // 2026-02-14.
  EXPECT_THAT(holidayLines("2026-02-10", 5, "America/New_York"), ElementsAre("计划期内调休上班：2026-02-14。"));
  // Only the first 60 days count: 2026-03-01 + 60 days ends on 2026-04-29.
  EXPECT_THAT(holidayLines("2026-03-01", 400, "Asia/Shanghai"),
              ElementsAre("计划期内法定节假日：2026-04-04 清明、2026-04-05 清明、2026-04-06 清明假期。"));
  // An unreadable start gives the same "none" line as an empty period.
  EXPECT_THAT(holidayLines("garbage", 10, "Asia/Shanghai"), ElementsAre("计划期内没有法定节假日与调休。"));
}

// The table sizes are fixed here, so adding or removing a year's entries changes these counts.
TEST(PromptContext, HolidayTableIsWhole) {
  const HolidayTable& t = Holidays();
  EXPECT_EQ(t.holidays.size(), 58u);
  EXPECT_EQ(t.makeup.size(), 11u);
  for (const std::string& d : t.makeup) {
    // A make-up day is a weekend day that is worked, never a holiday itself.
    ASSERT_OK_AND_ASSIGN(std::vector<std::string> days, engine::DayList(d, 1, "UTC"));
    EXPECT_EQ(days, std::vector<std::string>{d});
    absl::CivilDay day;
    ASSERT_TRUE(absl::ParseCivilTime(d, &day)) << d;
    const absl::Weekday w = absl::GetWeekday(day);
    EXPECT_TRUE(w == absl::Weekday::saturday || w == absl::Weekday::sunday) << d;
    EXPECT_FALSE(t.holidays.contains(d)) << d;
  }
  for (const auto& [d, name] : t.holidays) {
    absl::CivilDay day;
    // Formatting the parsed day back must give the same key, so only zero-padded YYYY-MM-DD keys
    // pass.
    EXPECT_TRUE(absl::ParseCivilTime(d, &day) && absl::FormatCivilTime(day) == d) << d;
    EXPECT_FALSE(name.empty());
  }
  EXPECT_EQ(t.holidays.at("2026-02-16"), "除夕");
  EXPECT_EQ(t.holidays.at("2027-09-15"), "中秋");
}

// The difference is the plan zone's offset minus the user's: in January New York (UTC-5) minus
// Shanghai (UTC+8) gives -13.0, and Kolkata (UTC+5:30) minus UTC gives +5.5.
TEST(PromptContext, TimezoneMismatchLine) {
  const Instant jan = At("2026-01-15T12:00:00Z");
  const std::string line = timezoneMismatchLine("America/New_York", "Asia/Shanghai", jan);
  EXPECT_THAT(line, HasSubstr("按计划时区 America/New_York 的钟面求解，用户当前时区是 Asia/Shanghai（现在相差 -13.0 小时）"));
  EXPECT_THAT(line, HasSubstr("把 timezone 改成 Asia/Shanghai，并在正文告诉用户「已按你当前所在时区重排」。不要自己加减小时数。"));
  EXPECT_THAT(timezoneMismatchLine("Asia/Kolkata", "UTC", jan), HasSubstr("（现在相差 +5.5 小时）"));
  // Equal zones, an empty plan zone or an unknown plan zone all produce no line.
  EXPECT_EQ(timezoneMismatchLine("Asia/Shanghai", "Asia/Shanghai", jan), "");
  EXPECT_EQ(timezoneMismatchLine("", "Asia/Shanghai", jan), "");
  EXPECT_EQ(timezoneMismatchLine("Nowhere/City", "Asia/Shanghai", jan), "");
}

// With the current plan covering 2026-03-02 through 2026-03-15, the plan without an id and the
// current plan itself are skipped. "later" misses the horizon and has no tasks, so it is dropped;
// "later2" and "touch" also miss it but have tasks, so they are kept without blocks; "over" shares
// the horizon and keeps all its blocks. Results follow input order.
TEST(PromptContext, RelatedPlansBySharedHorizon) {
  ChatInput in;
  in.plan = MakePlan("cur", "当前", "2026-03-02", 14);
  in.plan->blocks = {MakeBlock("c1", "写作", "2026-03-03T01:00:00.000Z", "2026-03-03T02:00:00.000Z")};
  engine::PlanState later = MakePlan("later", "五月", "2026-05-01", 10);  // horizons miss
  later.blocks = {MakeBlock("l1", "五月课", "2026-05-02T01:00:00.000Z", "2026-05-02T02:00:00.000Z")};
  engine::PlanState later_with_task = later;
  later_with_task.plan.id = "later2";
  later_with_task.task_defs.emplace_back().key = "k";
  engine::PlanState touching = MakePlan("touch", "紧接着", "2026-03-16", 3);  // starts the day after
  touching.task_defs.emplace_back().key = "t";
  touching.blocks = {MakeBlock("t1", "t", "2026-03-16T01:00:00.000Z", "2026-03-16T02:00:00.000Z")};
  engine::PlanState over = MakePlan("over", "重叠", "2026-03-01", 7);
  over.blocks = {MakeBlock("o1", "跑步", "2026-03-03T01:30:00.000Z", "2026-03-03T03:00:00.000Z"),
                 MakeBlock("o2", "取消的跑步", "2026-03-03T01:00:00.000Z", "2026-03-03T02:00:00.000Z")};
  over.blocks[1].status = "cancelled";
  engine::PlanState no_id = over;
  no_id.plan.id = "";
  in.plans = {no_id, *in.plan, later, later_with_task, touching, over};

  const RelatedPlans r = relatedPlans(in);
  ASSERT_EQ(r.plans.size(), 3u);
  EXPECT_EQ(r.plans[0].plan.id, "later2");
  EXPECT_TRUE(r.plans[0].blocks.empty());
  EXPECT_EQ(r.plans[1].plan.id, "touch");
  EXPECT_TRUE(r.plans[1].blocks.empty());
  EXPECT_EQ(r.plans[2].plan.id, "over");
  EXPECT_EQ(r.plans[2].blocks.size(), 2u);
  // The cancelled run takes no time; the current plan is side a.
  ASSERT_EQ(r.overlaps.size(), 1u);
  EXPECT_EQ(r.overlaps[0].a.planId, "cur");
  EXPECT_EQ(r.overlaps[0].b.block->id, "o1");
  // c1 runs 01:00–02:00Z and o1 01:30–03:00Z, sharing 30 minutes; the cancelled o2 is left out of
  // the overlaps.
  EXPECT_EQ(r.overlaps[0].overlap_min, 30);

  // Without a current plan every plan with an id counts, blocks and all.
  in.plan.reset();
  const RelatedPlans all = relatedPlans(in);
  ASSERT_EQ(all.plans.size(), 3u);
  EXPECT_EQ(all.plans[0].plan.id, "cur");
  EXPECT_EQ(all.plans[1].plan.id, "later");
  EXPECT_EQ(all.plans[1].blocks.size(), 1u);
  EXPECT_TRUE(all.overlaps.empty());
}

TEST(PromptContext, OverlapLinesNameTheOverlapItself) {
  ChatInput in;
  in.today = "2026-03-02";
  in.text = "看看";
  in.plan = MakePlan("cur", "当前", "2026-03-02", 7);
  in.plan->blocks = {MakeBlock("c1", "写作", "2026-03-03T01:00:00.000Z", "2026-03-03T03:00:00.000Z")};
  engine::PlanState other = MakePlan("o", "健身", "2026-03-02", 7);
  other.blocks = {MakeBlock("o1", "跑步", "2026-03-03T02:15:00.000Z", "2026-03-03T04:00:00.000Z")};
  in.plans = {other};
  // c1 (01:00–03:00Z) and o1 (02:15–04:00Z) share 02:15–03:00Z, shown as 10:15–11:00 in Shanghai
  // with 45 minutes.
  const std::string m = buildUserMessage(At("2026-03-02T01:00:00Z"), "Asia/Shanghai", in);
  EXPECT_THAT(m, HasSubstr("\n【共享日历：跨计划时间重叠】（来自用户的其他计划，仅供提醒，不要自行修改）\n"
                           "- 2026-03-03 10:15–11:00：当前「写作」×「跑步」（健身），重叠 45 分钟\n"
                           "若与用户当前请求相关，"));
}

// Without a plan the window spans local days today through today+29 in the request zone: 07:00 on
// the 10th counts, 23:00 on the 9th does not, 15:00 on day 29 counts, 01:00 on day 30 does not,
// and an unreadable block is dropped.
TEST(PromptContext, SharedWindowFollowsLocalDays) {
  ChatInput in;
  in.today = "2026-03-10";
  in.timezone = "Asia/Shanghai";
  in.shared_blocks = {
      MakeBlock("early", "早班车", "2026-03-09T23:00:00.000Z", "2026-03-09T23:40:00.000Z"),   // 07:00 today
      MakeBlock("yday", "昨晚", "2026-03-09T15:00:00.000Z", "2026-03-09T15:30:00.000Z"),     // 23:00 yesterday
      MakeBlock("d29", "第 29 天", "2026-04-08T07:00:00.000Z", "2026-04-08T08:00:00.000Z"),  // today + 29
      MakeBlock("d30", "第 30 天", "2026-04-08T17:00:00.000Z", "2026-04-08T18:00:00.000Z"),  // 01:00 on today + 30
      MakeBlock("d31", "第 31 天", "2026-04-10T07:00:00.000Z", "2026-04-10T08:00:00.000Z"),
      MakeBlock("bad", "坏块", "2026-03-11", "2026-03-11"),
  };
  auto ids = [](const std::vector<engine::Block>& bs) {
    std::vector<std::string> out;
    for (const engine::Block& b : bs) out.push_back(b.id);
    return out;
  };
  EXPECT_THAT(ids(sharedForPrompt(in)), ElementsAre("early", "d29"));

  // With a current plan the window ends with its horizon, in the user's days.
  in.timezone = "America/New_York";
  // The horizon ends on 2026-03-11 in New York days, so 00:30Z on the 12th (20:30 on the 11th in
  // New York) is kept while 08:00 on the 12th is not.
  in.plan = MakePlan("p", "计划", "2026-03-09", 3);  // up to 2026-03-11 inclusive
  in.shared_blocks = {
      MakeBlock("last-evening", "晚课", "2026-03-12T00:30:00.000Z", "2026-03-12T01:30:00.000Z"),  // 20:30 on the 11th
      MakeBlock("after", "次日早上", "2026-03-12T12:00:00.000Z", "2026-03-12T13:00:00.000Z"),
  };
  EXPECT_THAT(ids(sharedForPrompt(in)), ElementsAre("last-evening"));
}

TEST(PromptContext, NotesBlock) {
  // Missing notes and notes with every list empty both give no section.
  EXPECT_EQ(notesBlock(std::nullopt), "");
  EXPECT_EQ(notesBlock(convNotes{}), "");
  convNotes n;
  n.confirmed = {"每天 1 小时", "周末休息"};
  n.open = {"几点开始"};
  n.prefs = {"早起"};
  // Items within a section are joined with the full-width semicolon and sections by newlines.
  EXPECT_EQ(notesBlock(n),
            "【讨论要点】本次对话已经定下来的内容，必须遵守，不要重复询问已确认的项：\n"
            "已确认：每天 1 小时；周末休息\n待定：几点开始\n用户偏好与情况：早起");
}

TEST(PromptContext, SortedBlocksIsStable) {
  std::vector<engine::Block> bs = {MakeBlock("b", "", "2026-03-02T02:00:00.000Z", ""),
                                   MakeBlock("a1", "", "2026-03-02T01:00:00.000Z", ""),
                                   MakeBlock("a2", "", "2026-03-02T01:00:00.000Z", "")};
  // Sorting is by start and stable, so a1 stays ahead of a2 at the same start; a sorted copy comes
  // back and the input keeps its order.
  const std::vector<engine::Block> s = sortedBlocks(bs);
  EXPECT_EQ(s[0].id, "a1");
  EXPECT_EQ(s[1].id, "a2");
  EXPECT_EQ(s[2].id, "b");
  EXPECT_EQ(bs[0].id, "b");
}

// Every field is malformed, yet both the raw and the normalised input must still build a full
// message.
TEST(PromptContext, GarbageNeverBreaksTheMessage) {
  ChatInput in;
  in.text = "帮我排";
  in.today = "2026-13-45";
  in.timezone = "Not/AZone";
  engine::PlanState p = MakePlan("p", "坏计划", "someday", -5, "Mars/Base");
  engine::TaskDef& bad = p.task_defs.emplace_back();
  bad.key = "k";
  bad.duration_min = -3;
  bad.frequency = {"sometimes", -1};
  bad.weekdays = {9, -2, 0};
  engine::Constraint c;
  c.id = "c";
  c.enabled = true;
  c.payload.type = "busy_window";
  c.payload.weekday = 42;
  c.payload.start = "25:99";
  p.constraints.push_back(c);
  p.blocks = {MakeBlock("x", "坏块", "2026-02-30T25:61:00Z", "nope"),
              MakeBlock("y", "好块", "2026-03-03T01:00:00.000Z", "2026-03-03T02:00:00.000Z")};
  p.blocks[0].unavailable_date = "whenever";
  engine::PlanState q = MakePlan("q", "另一个", "2026-03-01", 1'000'000'000, "");
  q.blocks = {MakeBlock("z", "零长", "+99999-01-01T00:00:00Z", "2026-03-03T01:30:00.000Z"),
              MakeBlock("w", "重叠", "2026-03-03T01:30:00.000Z", "2026-03-03T03:00:00.000Z")};
  in.plan = p;
  in.plans = {q};
  in.shared_blocks = {MakeBlock("s", "", "", "")};
  in.habits = "\xff\xfe 半个字符";
  in.notes.emplace().confirmed = {""};

  // Unnormalised: the zone does not load and reads as UTC.
  const std::string raw = buildUserMessage(At("2026-03-02T00:00:00Z"), "Not/AZone", in);
  EXPECT_THAT(raw, HasSubstr("今天是 2026-03-02（周一，UTC）。"));
  EXPECT_THAT(raw, HasSubstr("计划期内没有法定节假日与调休。"));
  // The readable blocks still overlap.
  EXPECT_THAT(raw, HasSubstr("当前「好块」×「重叠」（另一个），重叠 30 分钟"));
  EXPECT_TRUE(raw.ends_with("\nuser: 帮我排"));

  const Instant now = At("2026-03-02T00:00:00Z");
  // The request zone and the plan zone are both invalid, so the default Asia/Shanghai is chosen.
  const std::string zone = normalizeInput(in, now);
  EXPECT_EQ(zone, "Asia/Shanghai");
  const std::string m = buildUserMessage(now, zone, in);
  EXPECT_THAT(m, HasSubstr("今天是 2026-03-02（周一，Asia/Shanghai）。"));
  EXPECT_THAT(m, HasSubstr("【按日期的剩余时段（仅按已知占用估算07:00–23:00，不代表用户作息）】\n"));
  // The garbage unavailable_date must not produce a whole-day section.
  EXPECT_THAT(m, Not(HasSubstr("【整天不安排任务】")));
}

}  // namespace
}  // namespace tarvo::agent
