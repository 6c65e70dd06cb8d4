/*
 * Checks the engine's calendar layer: zone names, instant and date parsing, local-day and minute
 * arithmetic, clock strings, interval subtraction, weekday names, collation, per-day busy cuts,
 * the elapsed-time cut, preferred periods and block links. Public functions return a Result, and
 * InvalidMessage reduces each one to the text after the invalid-input prefix. Internal helpers
 * throw instead, so tests that expect them to refuse wrap the call in internal::Boundary, which
 * turns the throw into a Result.
 */
#include "engine/calendar.h"

#include <gtest/gtest.h>

#include "engine/internal/busy.h"
#include "engine/internal/intervals.h"
#include "engine/internal/invalid_input.h"
#include "engine/internal/periods.h"
#include "engine/internal/text_order.h"
#include "engine/internal/time.h"
#include "jsjson/codec.h"

namespace tarvo::engine {
namespace {

// Shanghai stays at UTC+8 all year, so local times here are the UTC time plus eight hours.
constexpr const char* kShanghai = "Asia/Shanghai";

// The invalid-input error's message, or a note that there was none.
template <class T>
std::string InvalidMessage(const Result<T>& r) {
  // Each fallback text starts with a parenthesis and no expected message does, so a success or
  // another kind of error fails the comparison while still showing what came back.
  if (r) return "(no error)";
  if (!Is(r.error(), ErrInvalidInput)) return "(not invalid input) " + r.error().text();
  const std::string prefix = "engine: invalid input: ";
  if (!r.error().text().starts_with(prefix)) return "(bad text) " + r.error().text();
  return r.error().text().substr(prefix.size());
}

// Each refused name must give the identical message from all seven entry points. BlockBusyCuts
// gets no blocks, so the zone is checked even when there is nothing to convert.
TEST(Zones, RefusedNamesGiveTheInvalidInputErrorFromEveryFunction) {
  for (std::string name : {"Mars/Base", "", "Local", "localtime", "../../etc/passwd", "/etc/localtime",
                           "file:/etc/passwd", "Asia/../Asia/Shanghai", "Asia//Shanghai", "Asia/Shanghai/"}) {
    const std::string want = "unknown time zone " + quote(name);
    EXPECT_EQ(InvalidMessage(Location(name)), want);
    EXPECT_EQ(InvalidMessage(LocalDay("2025-03-01T00:00:00Z", name)), want);
    EXPECT_EQ(InvalidMessage(LocalMinutes("2025-03-01T00:00:00Z", name)), want);
    EXPECT_EQ(InvalidMessage(UTCAt("2025-03-01", 0, name)), want);
    EXPECT_EQ(InvalidMessage(DayList("2025-03-01", 3, name)), want);
    EXPECT_EQ(InvalidMessage(BlockBusyCuts({}, name)), want);
    EXPECT_EQ(InvalidMessage(NowPastCut(name, "2025-03-01", 3, 0)), want);
  }
  EXPECT_TRUE(Location("America/New_York").has_value());
  EXPECT_TRUE(Location("UTC").has_value());
  EXPECT_TRUE(Location("Etc/GMT+5").has_value());
}

TEST(Instants, LocalDayMinutesAndBack) {
  // Local midnight on 1 March is 16:00 UTC the day before. Minute 1440 of a day is the next day's
  // minute 0. Output always has three fraction digits and a Z.
  EXPECT_EQ(UTCAt("2025-03-01", 0, kShanghai).value(), "2025-02-28T16:00:00.000Z");
  EXPECT_EQ(UTCAt("2025-03-01", 1440, kShanghai).value(), UTCAt("2025-03-02", 0, kShanghai).value());
  EXPECT_EQ(UTCAt("2025-03-01", 510, "UTC").value(), "2025-03-01T08:30:00.000Z");

  // All three texts name 00:30:59 UTC. That is 8×60+30 = 510 local minutes: seconds, even 59.999
  // of them, are dropped rather than rounded.
  for (const char* instant : {"2025-03-01T08:30:59+08:00", "2025-03-01T00:30:59Z", "2025-02-28T19:30:59.999-05:00"}) {
    EXPECT_EQ(LocalDay(instant, kShanghai).value(), "2025-03-01") << instant;
    EXPECT_EQ(LocalMinutes(instant, kShanghai).value(), 510) << instant;
  }

  using internal::FormatInstant;
  using internal::ParseInstant;
  // Extra fraction digits are cut, not rounded. Before the epoch, .9999 still gives .999 rather
  // than the next second. ParseInstant yields epoch milliseconds, so .5 s is 500.
  EXPECT_EQ(FormatInstant(ParseInstant("2025-03-01T08:30:00.1234567Z")), "2025-03-01T08:30:00.123Z");
  EXPECT_EQ(FormatInstant(ParseInstant("1969-12-31T23:59:59.9999Z")), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(ParseInstant("1970-01-01T00:00:00.5Z"), 500);
}

// Each text breaks one rule: missing seconds, a space for T, no offset, a one-digit month, an
// empty or ten-digit fraction, a field out of range, an impossible day, full-width digits, or
// nothing at all.
TEST(Instants, MalformedOnesAreRefused) {
  for (std::string bad :
       {"2025-03-01T08:30Z", "2025-03-01 08:30:00Z", "2025-03-01T08:30:00", "2025-3-01T08:30:00Z",
        "2025-03-01T08:30:00.Z", "2025-03-01T08:30:00.1234567890Z", "2025-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
        "2025-03-01T24:00:00Z", "2025-03-01T23:60:00Z", "2025-03-01T23:00:60Z", "2025-03-01T23:00:00+24:00",
        "2025-03-01T23:00:00+08:60", "２０２５-03-01T08:30:00Z", ""}) {
    EXPECT_EQ(InvalidMessage(LocalDay(bad, kShanghai)), "invalid timestamp " + quote(bad));
  }
  // The 2024 leap day passes, so the day check follows the real calendar.
  EXPECT_EQ(LocalDay("2024-02-29T12:00:00Z", "UTC").value(), "2024-02-29");
}

TEST(Days, RollOverAndRefuseWhatIsNotThreeIntegers) {
  // A date's day is not range-checked here: 30 February 2025 rolls over to 2 March, both in UTCAt
  // and in Weekday.
  EXPECT_EQ(UTCAt("2025-02-30", 0, kShanghai).value(), UTCAt("2025-03-02", 0, kShanghai).value());
  EXPECT_EQ(internal::Weekday("2025-02-30"), internal::Weekday("2025-03-02"));
  EXPECT_EQ(internal::Weekday("2025-03-02"), 0);  // a Sunday
  EXPECT_EQ(internal::Weekday("2025-03-03"), 1);
  // DayList lists consecutive local days and writes each one zero-padded, so "2025-1-5" comes back
  // as "2025-01-05". Zero or negative counts give an empty list, not an error.
  EXPECT_EQ(DayList("2025-12-31", 2, kShanghai).value(), (std::vector<std::string>{"2025-12-31", "2026-01-01"}));
  EXPECT_EQ(DayList("2025-1-5", 1, kShanghai).value(), (std::vector<std::string>{"2025-01-05"}));
  EXPECT_TRUE(DayList("2025-03-01", 0, kShanghai).value().empty());
  EXPECT_TRUE(DayList("2025-03-01", -3, kShanghai).value().empty());

  // A date must be exactly three dash-separated integers, and the refusal quotes the text as
  // given.
  for (std::string bad : {"2025/03/01", "2025-03", "2025-03-01-", "-2025-03-01", "2025-03-x", "", "2025-03-01T00:00"})
    EXPECT_EQ(InvalidMessage(DayList(bad, 3, kShanghai)), "invalid date " + quote(bad));
  EXPECT_EQ(InvalidMessage(DayList("2025-03-01", 100000, kShanghai)), "horizon of 100000 days is too long");
}

TEST(Days, DayListCrossesDaylightSavingChanges) {
  EXPECT_EQ(DayList("2025-03-08", 3, "America/New_York").value(),
            (std::vector<std::string>{"2025-03-08", "2025-03-09", "2025-03-10"}));
  EXPECT_EQ(DayList("2025-11-01", 3, "America/New_York").value(),
            (std::vector<std::string>{"2025-11-01", "2025-11-02", "2025-11-03"}));
  // The spring-forward day is 23 hours long.
  EXPECT_EQ(UTCAt("2025-03-09", 1440, "America/New_York").value(), "2025-03-10T04:00:00.000Z");
  // The spring-forward day starts at 05:00 UTC under −5, and its minute 1440 is 04:00 UTC under
  // −4. So minute 1440 means the next local midnight, not 24 hours after minute 0.
  EXPECT_EQ(UTCAt("2025-03-09", 0, "America/New_York").value(), "2025-03-09T05:00:00.000Z");
}

TEST(Clock, ParseAndFormat) {
  using internal::FormatClock;
  using internal::ParseClock;
  // ParseClock is lenient: one-digit fields pass (7×60+5 = 425), hours are not capped (25:00 is
  // 1500), and signed fields add (420−5 = 415). FormatClock always pads both fields.
  EXPECT_EQ(ParseClock("24:00"), 1440);
  EXPECT_EQ(FormatClock(1440), "24:00");
  EXPECT_EQ(ParseClock("7:5"), 425);
  EXPECT_EQ(ParseClock("25:00"), 1500);
  EXPECT_EQ(ParseClock("+07:-5"), 415);
  EXPECT_EQ(FormatClock(425), "07:05");
  EXPECT_EQ(FormatClock(0), "00:00");
  // ParseClock throws on these, so Boundary turns the throw into a Result for InvalidMessage.
  for (std::string bad : {"7h", "07", "07:00:00", "", ":30", "07:", "ab:cd", "99999999999:00"}) {
    auto r = internal::Boundary([&] { return ParseClock(bad); });
    EXPECT_EQ(InvalidMessage(r), "invalid HH:mm " + quote(bad));
  }
}

TEST(Intervals, Subtract) {
  using internal::SubtractIntervals;
  using V = std::vector<Interval>;
  // Each cut removes its span from each base interval; a cut covering the whole base leaves
  // nothing.
  EXPECT_EQ(SubtractIntervals({{0, 180}}, {{60, 120}}), (V{{0, 60}, {120, 180}}));
  EXPECT_EQ(SubtractIntervals({{0, 180}}, {{0, 200}}), V{});
  // Base order is kept; cuts may be unsorted and overlapping.
  EXPECT_EQ(SubtractIntervals({{600, 900}, {0, 300}}, {{800, 1000}, {100, 200}, {150, 250}}),
            (V{{600, 800}, {0, 100}, {250, 300}}));
  // An empty base interval such as {50,50} is dropped even when there are no cuts.
  EXPECT_EQ(SubtractIntervals({{0, 100}, {50, 50}}, {}), (V{{0, 100}}));
}

TEST(WeekdayNames, MondayFirst) {
  // Names come out Monday first with Sunday (0) last, whatever the input order, joined by "、".
  EXPECT_EQ(internal::WeekdayNames({0, 1}), "周一、周日");
  EXPECT_EQ(internal::WeekdayNames({6, 3, 5}), "周三、周五、周六");
  EXPECT_EQ(internal::WeekdayNames({}), "");
  EXPECT_EQ(internal::WeekdayNames({9, 1}), "周一、9");  // not a weekday: named, not fatal
}

TEST(TextOrder, RootCollation) {
  using internal::CompareText;
  EXPECT_EQ(CompareText("same", "same"), 0);
  EXPECT_LT(CompareText("a", "B"), 0);  // bytes would put "B" first
  EXPECT_GT(CompareText("b", "A"), 0);
  EXPECT_LT(CompareText("task-10", "task-2"), 0);  // digits are not read as numbers
  // Fixed-width engine instants still order by time under the collation.
  EXPECT_LT(CompareText("2025-03-01T07:00:00.000Z", "2025-03-01T08:00:00.000Z"), 0);
}

TEST(BusyCuts, DayByDay) {
  auto block = [](std::string id, std::string start, std::string end, std::string unavailable = "") {
    Block b;
    b.id = std::move(id);
    b.title = "出差";
    b.start_utc = std::move(start);
    b.end_utc = std::move(end);
    b.unavailable_date = std::move(unavailable);
    return b;
  };
  // Cuts come block by block in input order, and day by day within a block. The id is "cut-", then
  // the block id, the local date and the cut's start minute (22:00 is 1320), and the label is the
  // block title. b1 crosses midnight and splits in two. b3 has an unavailable date, so it covers
  // that whole day whatever its times. b4's middle day is a full 00:00–24:00.
  auto cuts = BlockBusyCuts(
                  {
                      block("b1", "2025-03-01T14:00:00Z", "2025-03-01T18:00:00Z"),  // 22:00–02:00 local
                      block("b2", "2025-03-01T14:00:00Z", "2025-03-01T16:00:00Z"),  // 22:00–00:00
                      block("b3", "2025-03-01T01:00:00Z", "2025-03-01T02:00:00Z", "2025-03-01"),
                      block("b4", "2025-03-01T04:30:00Z", "2025-03-03T02:15:00Z"),  // 12:30 to two days later
                  },
                  kShanghai)
                  .value();
  std::vector<std::string> got;
  // Comparing the JSON text also checks the field order, the "user" source and the enabled flag.
  for (const Constraint& c : cuts) got.push_back(jsjson::Marshal(c).value());
  auto cut = [](std::string id, std::string date, std::string start, std::string end) {
    return R"({"id":")" + id + R"(","payload":{"type":"busy_window","date":")" + date + R"(","start":")" + start +
           R"(","end":")" + end + R"(","label":"出差"},"source":"user","enabled":true})";
  };
  EXPECT_EQ(got, (std::vector<std::string>{
                     cut("cut-b1-2025-03-01-1320", "2025-03-01", "22:00", "24:00"),
                     cut("cut-b1-2025-03-02-0", "2025-03-02", "00:00", "02:00"),
                     cut("cut-b2-2025-03-01-1320", "2025-03-01", "22:00", "24:00"),
                     cut("cut-b3-2025-03-01-0", "2025-03-01", "00:00", "24:00"),
                     cut("cut-b4-2025-03-01-750", "2025-03-01", "12:30", "24:00"),
                     cut("cut-b4-2025-03-02-0", "2025-03-02", "00:00", "24:00"),
                     cut("cut-b4-2025-03-03-0", "2025-03-03", "00:00", "10:15"),
                 }));

  // The solver asks only for the days of its horizon; a year-long block then
  // gives just those.
  const auto z = internal::LoadZone(kShanghai);
  std::vector<std::string> days;
  // Only cuts on the window's days are reported, both ends included, and each of these covers a
  // whole day from minute 0.
  internal::ForEachCut(block("y", "2024-01-01T00:00:00Z", "2026-01-01T00:00:00Z"), z,
                       internal::DayWindow{absl::CivilDay(2025, 3, 1), absl::CivilDay(2025, 3, 2)},
                       [&](const internal::Cut& c) { days.push_back(c.day + " " + std::to_string(c.from)); });
  EXPECT_EQ(days, (std::vector<std::string>{"2025-03-01 0", "2025-03-02 0"}));

  EXPECT_EQ(InvalidMessage(BlockBusyCuts({block("b", "2025-03-01T14:00Z", "2025-03-01T15:00:00Z")}, kShanghai)),
            "invalid timestamp \"2025-03-01T14:00Z\"");
}

TEST(NowPast, RoundsUpToFiveMinutesWithinTheHorizon) {
  auto at = [](const char* instant) { return internal::ParseInstant(instant); };
  // The horizon is 1–3 March. At 10:02:30 local on 2 March, the elapsed part of that day, rounded
  // up to the next 5 minutes, becomes one window from 00:00 to 10:05.
  auto cut = NowPastCut(kShanghai, "2025-03-01", 3, at("2025-03-02T10:02:30+08:00")).value();
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(jsjson::Marshal(cut[0]).value(),
            R"({"id":"now-past","payload":{"type":"busy_window","date":"2025-03-02","start":"00:00","end":"10:05",)"
            R"("label":"今天已过去的时间"},"source":"user","enabled":true})");
  // An exact multiple of 5 minutes is kept, while 1 ms past it moves the end to the next step.
  EXPECT_EQ(NowPastCut(kShanghai, "2025-03-01", 3, at("2025-03-02T10:05:00+08:00")).value()[0].payload.end, "10:05");
  EXPECT_EQ(NowPastCut(kShanghai, "2025-03-01", 3, at("2025-03-02T10:05:00.001+08:00")).value()[0].payload.end,
            "10:10");
  // At exactly midnight nothing has passed yet. A "now" after the horizon's last day, or before
  // its first, also gives no cut.
  EXPECT_TRUE(NowPastCut(kShanghai, "2025-03-01", 3, at("2025-03-02T00:00:00+08:00")).value().empty());
  EXPECT_TRUE(NowPastCut(kShanghai, "2025-03-01", 3, at("2025-03-04T09:00:00+08:00")).value().empty());
  EXPECT_TRUE(NowPastCut(kShanghai, "2025-03-01", 3, at("2025-02-28T09:00:00+08:00")).value().empty());
}

// PreferredPeriod draws on the task's own preferred_period and on the constraints that name its
// key or its category. It returns nothing when neither supplies a period.
TEST(PreferredPeriod, TaskPreferenceAndConstraints) {
  using internal::PreferredPeriod;
  TaskDef t;
  t.key = "read";
  t.category = "reading";
  auto pp = [](std::string task_key, std::string category, std::string period, std::string start = "",
               std::string end = "", bool quiet = false) {
    Constraint c;
    c.payload.type = "preferred_period";
    c.payload.task_key = std::move(task_key);
    c.payload.category = std::move(category);
    c.payload.period = std::move(period);
    c.payload.start = std::move(start);
    c.payload.end = std::move(end);
    c.payload.include_quiet = quiet;
    return c;
  };

  EXPECT_FALSE(PreferredPeriod(t, {}).has_value());
  EXPECT_FALSE(PreferredPeriod(t, {pp("other", "", "morning"), pp("", "work", "night")}).has_value());

  t.preferred_period = "evening";
  auto p = PreferredPeriod(t, {pp("", "reading", "morning")}).value();
  EXPECT_EQ(p.period, "evening");  // the task's own period comes first
  EXPECT_EQ(p.bounds, (Interval{1080, 1320}));
  EXPECT_FALSE(p.custom);

  // The first constraint with its own bounds sets them; later ones do not.
  p = PreferredPeriod(t, {pp("read", "", "morning", "", "11:00"), pp("read", "", "night", "05:00", "", true)}).value();
  EXPECT_EQ(p.period, "evening");
  // Only the first bounding constraint counts. Its 11:00 end gives 660, and its empty start leaves
  // 360. The later constraint's 05:00 start and quiet flag are ignored, so allowQuiet stays false.
  EXPECT_EQ(p.bounds, (Interval{360, 660}));
  EXPECT_TRUE(p.custom);
  EXPECT_FALSE(p.allowQuiet);

  t.preferred_period.clear();
  // With no task period, the category constraint supplies the period, the bounds 300–390 and the
  // quiet flag.
  p = PreferredPeriod(t, {pp("", "reading", "dawn", "05:00", "06:30", true)}).value();
  EXPECT_EQ(p.period, "dawn");
  EXPECT_EQ(p.bounds, (Interval{300, 390}));
  EXPECT_TRUE(p.allowQuiet);

  t.preferred_period = "teatime";
  // An unknown period name throws, hence the Boundary wrap.
  auto r = internal::Boundary([&] { return PreferredPeriod(t, {}); });
  EXPECT_EQ(InvalidMessage(r), "unknown period \"teatime\"");
}

// Linking works in either direction, but only between two different, non-empty ids.
TEST(LinkedBlocks, ExemptOnlyWithDistinctIdsListedEitherWay) {
  Block a, b;
  a.id = "a";
  b.id = "b";
  EXPECT_FALSE(internal::LinkedExempt(a, b));
  a.parallel_with = {"b"};
  EXPECT_TRUE(internal::LinkedExempt(a, b));
  EXPECT_TRUE(internal::LinkedExempt(b, a));
  b.id = "a";
  b.parallel_with = {"a"};
  EXPECT_FALSE(internal::LinkedExempt(a, b));  // equal ids
  a.id = "";
  b.id = "b";
  b.parallel_with = {""};
  EXPECT_FALSE(internal::LinkedExempt(a, b));  // an empty id
}

}  // namespace
}  // namespace tarvo::engine
