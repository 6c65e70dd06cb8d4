/*
 * Tests ScheduleConflicts, MergedTitle and FindConflicts on hand-built cases whose expected lists
 * are worked out pair by pair. It then compares both searches with the brute-force walks on 500
 * seeded random inputs each. Outcome renders a result as JSON or as its error text, so a match
 * means the same conflicts in the same order, or the same error message. RandomBlocks draws from
 * small pools so that duplicates, links, empty and inverted blocks, bad instants and extreme years
 * all occur.
 */
#include "engine/conflicts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "engine/conflict_walks.h"
#include "engine/internal/invalid_input.h"
#include "engine/internal/time.h"
#include "engine/plan_fixture.h"
#include "testing/result.h"

namespace tarvo::engine {
namespace {

using internal::ParseInstant;
using testing::FromJson;
using testing::Json;
using testing::PlanWalk;
using testing::ScheduleWalk;

// Only the id, title and the two instant texts are set; every other field keeps its default.
Block B(std::string id, std::string title, std::string start, std::string end) {
  Block b;
  b.id = std::move(id);
  b.title = std::move(title);
  b.start_utc = std::move(start);
  b.end_utc = std::move(end);
  return b;
}

std::vector<std::string> Pairs(const std::vector<ScheduleConflict>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.proposed.id + "/" + c.existing.id + " " + c.start_utc + "-" + c.end_utc);
  return out;
}

TEST(ScheduleConflicts, OverlapsInWalkOrderOncePerTitlesAndOverlap) {
  std::vector<Block> existing = {
      B("x1", "会议", "2025-03-03T01:00:00Z", "2025-03-03T03:00:00Z"),
      B("x2", "会议", "2025-03-03T01:00:00Z", "2025-03-03T03:00:00Z"),  // same titles and overlap as x1
      B("x3", "上课", "2025-03-03T10:00:00+08:00", "2025-03-03T17:30:00+08:00"),
      B("x4", "取消", "2025-03-03T00:00:00Z", "2025-03-03T05:00:00Z"),
      B("x5", "读书", "2025-03-03T02:00:00Z", "2025-03-03T02:30:00Z"),
      B("x6", "相连", "2025-03-03T00:00:00Z", "2025-03-03T05:00:00Z"),
      B("x7", "C", "2025-03-03T10:00:00Z", "2025-03-03T11:00:00Z"),
      B("x8", "B|C", "2025-03-03T10:00:00Z", "2025-03-03T11:00:00Z"),
  };
  existing[3].status = "cancelled";
  existing[5].parallel_with = {"p1"};
  std::vector<Block> proposed = {
      B("p1", "读书", "2025-03-03T02:00:00Z", "2025-03-03T02:30:00Z"),  // identical to x5: no conflict
      B("p2", "跑步", "2025-03-03T00:30:00Z", "2025-03-03T01:30:00Z"),
      B("p3", "跳过", "2025-03-03T00:00:00Z", "2025-03-03T05:00:00Z"),
      B("p4", "跑步", "2025-03-03T01:00:00Z", "2025-03-03T01:30:00Z"),  // same as p2 against x1
      B("p5", "A|B", "2025-03-03T10:00:00Z", "2025-03-03T11:00:00Z"),
      B("p6", "A", "2025-03-03T10:00:00Z", "2025-03-03T11:00:00Z"),  // "A|B|C" again against x8
  };
  proposed[2].status = "skipped";
  ASSERT_OK_AND_ASSIGN(auto r, ScheduleConflicts(proposed, {}, existing, "2025-03-03", 1, "Asia/Shanghai"));
  // p1 meets x1 at 02:00–02:30, and x2 repeats those titles and that overlap, so it is dropped. x3
  // spans 02:00–09:30 UTC. For p1, x4 is cancelled, x5 is identical and x6 is linked. p3 is
  // skipped entirely. p5/x8 stays because "A|B|B|C" differs from p5/x7's "A|B|C".
  EXPECT_EQ(Pairs(r), (std::vector<std::string>{
                          "p1/x1 2025-03-03T02:00:00.000Z-2025-03-03T02:30:00.000Z",
                          "p1/x3 2025-03-03T02:00:00.000Z-2025-03-03T02:30:00.000Z",
                          "p2/x1 2025-03-03T01:00:00.000Z-2025-03-03T01:30:00.000Z",
                          "p2/x6 2025-03-03T00:30:00.000Z-2025-03-03T01:30:00.000Z",
                          "p4/x6 2025-03-03T01:00:00.000Z-2025-03-03T01:30:00.000Z",
                          "p5/x7 2025-03-03T10:00:00.000Z-2025-03-03T11:00:00.000Z",
                          "p5/x8 2025-03-03T10:00:00.000Z-2025-03-03T11:00:00.000Z",
                          "p6/x7 2025-03-03T10:00:00.000Z-2025-03-03T11:00:00.000Z",
                      }));
}

TEST(ScheduleConflicts, BusyWindowsAreProposedOnTheirDays) {
  const auto constraints = FromJson<std::vector<Constraint>>(R"([
    {"id":"w","payload":{"type":"busy_window","weekday":1,"start":"09:00","end":"10:00"},"enabled":true},
    {"id":"d","payload":{"type":"busy_window","date":"2025-03-04","start":"09:30","end":"24:00","label":""},"enabled":true},
    {"id":"off","payload":{"type":"busy_window","weekday":2,"start":"09:00","end":"10:00"},"enabled":false},
    {"id":"none","payload":{"type":"busy_window","start":"bad","end":"bad"},"enabled":true},
    {"id":"cap","payload":{"type":"daily_cap","category":"work","max_minutes":60},"enabled":true}])");
  // Every day from Monday 3 March to Monday 10 March, 09:00–10:00 local.
  std::vector<Block> existing;
  for (int d = 3; d <= 10; ++d)
    existing.push_back(B(fmt::format("x{}", d), "课", fmt::format("2025-03-{:02d}T01:00:00Z", d),
                         fmt::format("2025-03-{:02d}T02:00:00Z", d)));
  // The 3–10 March horizon has two Mondays, so window w yields two blocks. Window d runs
  // 01:30–16:00 UTC and meets x4 for 30 minutes. The disabled window, the one with neither date
  // nor weekday (whose bad clocks are therefore never read) and the daily_cap add nothing. Results
  // follow w's days, then d's.
  ASSERT_OK_AND_ASSIGN(auto r, ScheduleConflicts({}, constraints, existing, "2025-03-03", 8, "Asia/Shanghai"));
  EXPECT_EQ(Pairs(r), (std::vector<std::string>{
                          "busy-w-2025-03-03/x3 2025-03-03T01:00:00.000Z-2025-03-03T02:00:00.000Z",
                          "busy-w-2025-03-10/x10 2025-03-10T01:00:00.000Z-2025-03-10T02:00:00.000Z",
                          "busy-d-2025-03-04/x4 2025-03-04T01:30:00.000Z-2025-03-04T02:00:00.000Z",
                      }));
  // Without a label, a window block is titled "固定占用" and gets work category, high priority, pinned
  // and fixed origin, with its instants written in engine form.
  EXPECT_EQ(Json(r.front().proposed),
            R"({"id":"busy-w-2025-03-03","title":"固定占用","category":"work","start_utc":"2025-03-03T01:00:00.000Z",)"
            R"("end_utc":"2025-03-03T02:00:00.000Z","priority":"high","pinned":true,"origin":"fixed"})");
  EXPECT_EQ(r.back().proposed.title, "");  // an empty label is a label
  // 24:00 local on 4 March is 16:00 UTC that same day.
  EXPECT_EQ(r.back().proposed.end_utc, "2025-03-04T16:00:00.000Z");
}

TEST(ScheduleConflicts, BadInputEndsTheCallOnlyWhereItIsRead) {
  const std::vector<Block> good = {B("g", "好", "2025-03-03T01:00:00Z", "2025-03-03T02:00:00Z")};
  std::vector<Block> bad = {B("b", "坏", "2025-03-03 01:00", "2025-03-03T02:00:00Z")};
  const auto window = FromJson<std::vector<Constraint>>(
      R"([{"id":"w","payload":{"type":"busy_window","date":"2025-03-03","start":"9","end":"10:00"},"enabled":true}])");
  // Each case uses a 2-day horizon. Bad proposed blocks with nothing to compare form no pair and
  // raise nothing. The window with clock "9" fails only while 3 March is in the horizon.
  struct Case {
    const char* name;
    std::vector<Block> proposed, existing;
    std::vector<Constraint> constraints;
    std::string start, zone;
    const char* error;  // empty: no error
  } cases[] = {
      {"malformed existing", good, bad, {}, "2025-03-03", "Asia/Shanghai", R"(invalid timestamp "2025-03-03 01:00")"},
      {"malformed proposed", bad, good, {}, "2025-03-03", "Asia/Shanghai", R"(invalid timestamp "2025-03-03 01:00")"},
      {"nothing to compare with", bad, {}, {}, "2025-03-03", "Asia/Shanghai", ""},
      {"bad clock of an applying window", {}, good, window, "2025-03-03", "Asia/Shanghai", R"(invalid HH:mm "9")"},
      {"window on no day of the horizon", {}, good, window, "2025-03-04", "Asia/Shanghai", ""},
      {"unknown zone", good, good, {}, "2025-03-03", "", R"(unknown time zone "")"},
      {"bad horizon day", good, good, {}, "3 March", "Asia/Shanghai", R"(invalid date "3 March")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ScheduleConflicts(c.proposed, c.constraints, c.existing, c.start, 2, c.zone);
    if (std::string(c.error).empty()) {
      EXPECT_OK(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrInvalidInput));
    EXPECT_EQ(r.error().text(), std::string("engine: invalid input: ") + c.error);
  }

  // A pair skipped for its status, its link or its sameness reads no instant.
  bad[0].status = "cancelled";
  // The cancelled status skips the pair before the malformed start is read; the link below does
  // the same.
  EXPECT_TRUE(ScheduleConflicts(good, {}, bad, "2025-03-03", 1, "UTC"));
  bad[0].status = "";
  bad[0].parallel_with = {"g"};
  EXPECT_TRUE(ScheduleConflicts(good, {}, bad, "2025-03-03", 1, "UTC"));
}

// MergedTitle splits both titles on the ASCII plus and trims spaces, tabs and the ideographic
// space. It then drops empty and repeated parts, keeps first-seen order and joins with " + ".
TEST(MergedTitle, PartsOnceInOrder) {
  struct Case {
    const char* a;
    const char* b;
    const char* merged;
  } cases[] = {
      {"A + B", "B+C", "A + B + C"},
      {"跑步", "跑步", "跑步"},
      {" 阅读 ＋ 写作 ", "", "阅读 ＋ 写作"},  // a full-width plus is not a separator
      {"+ A ++ A +", "\tB\u3000+ A", "A + B"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MergedTitle(c.a, c.b), c.merged) << c.a << " | " << c.b;
}

// The plan title is "计划" followed by the id.
ConflictPlan P(std::string id, std::vector<Block> blocks) { return {id, "计划" + id, std::move(blocks)}; }

TEST(FindConflicts, PairsOfPlansSortedByStartThenKey) {
  const std::vector<ConflictPlan> plans = {
      P("p1", {B("a", "读书 + 写作", "2025-03-03T02:00:00Z", "2025-03-03T04:00:00Z"),
               B("b", "跑步", "2025-03-03T00:00:00Z", "2025-03-03T01:00:00Z")}),
      P("p2", {B("c", "写作+画画", "2025-03-03T03:59:30Z", "2025-03-03T05:00:00Z"),
               B("d", "跑步", "2025-03-03T00:00:00Z", "2025-03-03T01:00:00Z"),  // same as b: no conflict
               B("e", "游泳", "2025-03-03T00:30:00Z", "2025-03-03T00:59:31Z")}),
      P("p1", {B("z", "同一计划", "2025-03-03T00:00:00Z", "2025-03-03T09:00:00Z")}),  // same id as the first
      P("p0", {B("f", "开会", "2025-03-03T00:00:00Z", "2025-03-03T02:00:30Z")}),
  };
  // Plans 0 and 2 share id p1 and are never compared. e lasts 29 min 31 s, which gives 30, and z
  // with f overlaps 120.5 min, which gives 121. Keys put "p0|f" first, while a and b keep walk
  // order, hence "p1/p0". Everything starting at 00:00 precedes the single 02:00 pair.
  ASSERT_OK_AND_ASSIGN(auto r, FindConflicts(plans));
  std::vector<std::string> got;
  for (const auto& c : r)
    got.push_back(fmt::format("{} {} {}-{} {} {}", c.key, c.overlap_min, c.start_utc, c.end_utc, c.merged_title,
                              c.a.planId + "/" + c.b.planId));
  // Overlaps of 30 s and 60.5 min round up; the span is that of both blocks.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "p0|f::p1|a 1 2025-03-03T00:00:00.000Z-2025-03-03T04:00:00.000Z 读书 + 写作 + 开会 p1/p0",
                     "p0|f::p1|b 60 2025-03-03T00:00:00.000Z-2025-03-03T02:00:30.000Z 跑步 + 开会 p1/p0",
                     "p0|f::p1|z 121 2025-03-03T00:00:00.000Z-2025-03-03T09:00:00.000Z 同一计划 + 开会 p1/p0",
                     "p0|f::p2|d 60 2025-03-03T00:00:00.000Z-2025-03-03T02:00:30.000Z 跑步 + 开会 p2/p0",
                     "p0|f::p2|e 30 2025-03-03T00:00:00.000Z-2025-03-03T02:00:30.000Z 游泳 + 开会 p2/p0",
                     "p1|b::p2|e 30 2025-03-03T00:00:00.000Z-2025-03-03T01:00:00.000Z 跑步 + 游泳 p1/p2",
                     "p1|z::p2|c 61 2025-03-03T00:00:00.000Z-2025-03-03T09:00:00.000Z 写作 + 画画 + 同一计划 p2/p1",
                     "p1|z::p2|d 60 2025-03-03T00:00:00.000Z-2025-03-03T09:00:00.000Z 跑步 + 同一计划 p2/p1",
                     "p1|z::p2|e 30 2025-03-03T00:00:00.000Z-2025-03-03T09:00:00.000Z 游泳 + 同一计划 p2/p1",
                     "p1|a::p2|c 1 2025-03-03T02:00:00.000Z-2025-03-03T05:00:00.000Z 读书 + 写作 + 画画 p1/p2",
                 }));
  // Nested blocks keep their input instant texts, without milliseconds, while the conflict's own
  // span is in engine form.
  EXPECT_EQ(Json(r.back()),
            R"({"key":"p1|a::p2|c","a":{"planId":"p1","planTitle":"计划p1","block":{"id":"a","title":"读书 + 写作",)"
            R"("category":"","start_utc":"2025-03-03T02:00:00Z","end_utc":"2025-03-03T04:00:00Z","pinned":false,)"
            R"("origin":""}},"b":{"planId":"p2","planTitle":"计划p2","block":{"id":"c","title":"写作+画画",)"
            R"("category":"","start_utc":"2025-03-03T03:59:30Z","end_utc":"2025-03-03T05:00:00Z","pinned":false,)"
            R"("origin":""}},"overlap_min":1,"start_utc":"2025-03-03T02:00:00.000Z",)"
            R"("end_utc":"2025-03-03T05:00:00.000Z","merged_title":"读书 + 写作 + 画画"})");

  // With a focus only pairs involving that plan count.
  ASSERT_OK_AND_ASSIGN(auto focused, FindConflicts(plans, "p0"));
  std::vector<std::string> keys;
  for (const auto& c : focused) keys.push_back(c.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"p0|f::p1|a", "p0|f::p1|b", "p0|f::p1|z", "p0|f::p2|d", "p0|f::p2|e"}));
  // A focus that names no plan gives an empty list, not an error.
  EXPECT_EQ(Json(FindConflicts(plans, "nobody").value()), "[]");
}

// "soon" fails only if its pair is read: focus p3 keeps the pair out, and a link exempts it before
// parsing.
TEST(FindConflicts, MalformedInstantsFailOnlyWhereRead) {
  std::vector<ConflictPlan> plans = {P("p1", {B("a", "x", "2025-03-03T00:00:00Z", "2025-03-03T01:00:00Z")}),
                                     P("p2", {B("b", "y", "soon", "2025-03-03T01:00:00Z")})};
  auto r = FindConflicts(plans);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), R"(engine: invalid input: invalid timestamp "soon")");
  EXPECT_TRUE(FindConflicts(plans, "p3"));  // the pair is never looked at
  plans[1].blocks[0].parallel_with = {"a"};
  EXPECT_TRUE(FindConflicts(plans));
}

// ---- The indexed search against the plain walk over every pair ----

// A result or its error, as text.
template <class T>
std::string Outcome(const Result<T>& r) {
  return r ? Json(*r) : r.error().text();
}
template <class F>
std::string Walked(F&& walk) {
  return Outcome(internal::Boundary(walk));
}

class RandomBlocks {
 public:
  // One seed in ten puts the blocks around the start of year 0 and one
  // around the end of year 9999 in UTC, where the engine writes instants
  // outside its usual shape and, past 9999, their texts no longer order as
  // the times do.
  explicit RandomBlocks(unsigned seed) : rng_(seed), era_(kEras[seed % 10 == 0 ? 1 : seed % 10 == 5 ? 2 : 0]) {}

  // Draws uniformly from 0 to n−1, so n must be at least 1.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // Small pools of ids, titles and times, so that equal starts, identical
  // blocks, repeated titles, links and duplicate ids all come up. The ids
  // mix cases, punctuation and a letter beyond ASCII, which the collation
  // orders unlike their bytes; the titles with "|" join into equal texts.
  Block Next() {
    static const char* titles[] = {"A", "B", "A + B", "B+C", "读书", "A|B", "B|A"};
    // Starts fall on 15-minute steps from 0 to 585 minutes. Lengths run from −15 to 120, so 0
    // gives an empty block and −15 an inverted one.
    const int start = Pick(40) * 15, length = Pick(10) * 15 - 15;  // some empty or inverted
    Block b = B(Id(), titles[Pick(7)], Instant(start), Instant(start + length));
    // About one block in 80 gets a start with hour 25 or an empty start, and neither parses.
    if (Pick(80) == 0) b.start_utc = Pick(2) ? "2025-03-03T25:00:00Z" : "";
    if (Pick(8) == 0) b.status = Pick(2) ? "cancelled" : "skipped";
    if (Pick(6) == 0) b.parallel_with = {Id()};
    return b;
  }
  std::vector<Block> List(int max) {
    std::vector<Block> list;
    // Between 0 and max blocks, inclusive.
    for (int i = Pick(max + 1); i > 0; --i) list.push_back(Next());
    return list;
  }
  // Zero to two windows. About one in four is disabled and one in five has type buffer. Each has a
  // weekday or a date from 3 to 5 March. Starts run 06:00–15:30 and ends 10:00–19:30 on 30-minute
  // steps, so an end can precede its start. One end in 15 is "x".
  std::vector<Constraint> Windows() {
    std::vector<Constraint> list;
    for (int i = Pick(3); i > 0; --i) {
      Constraint c;
      c.id = fmt::format("w{}", i);
      c.enabled = Pick(4) != 0;
      c.payload.type = Pick(5) ? "busy_window" : "buffer";
      if (Pick(2)) c.payload.weekday = Pick(7);
      else c.payload.date = fmt::format("2025-03-{:02d}", 3 + Pick(3));
      c.payload.start = internal::FormatClock(360 + Pick(20) * 30);
      c.payload.end = Pick(15) ? internal::FormatClock(600 + Pick(20) * 30) : "x";
      if (Pick(2)) c.payload.label = Pick(2) ? "忙" : "";
      list.push_back(c);
    }
    return list;
  }

 private:
  std::string Id() {
    static const char* ids[] = {"b0", "b1", "b10", "B1", "b-1", "b_1", "b.1", "ab", "aB", "Ab", "ac", "é1"};
    return ids[Pick(12)];
  }

  // Minutes after the era's start, written with its offset now and then,
  // and always where UTC has no four-digit year.
  std::string Instant(int minutes) {
    // 60'000LL makes the product 64-bit before it is added to the epoch milliseconds.
    const int64_t ms = ParseInstant(era_.start) + minutes * 60'000LL;
    if (Pick(10) == 0 || !internal::FormatsInEngineShape(ms)) {
      // Shifts by the era's hours, keeps the first 19 characters (dropping the fraction and the Z)
      // and appends the offset. For era 0, minute 0 is 22:00 UTC on 2 March, which becomes
      // "2025-03-03T06:00:00+08:00".
      const std::string local = internal::FormatInstant(ms + era_.offset_hours * 3'600'000LL);
      return local.substr(0, 19) + era_.offset;
    }
    return internal::FormatInstant(ms);
  }

  struct Era {
    const char* start;  // local midnight or 06:00, so that no block leaves the local day
    // Must agree with the offset text, since the local text is computed from this number and
    // labelled with that text.
    int offset_hours;
    const char* offset;
  };
  // In UTC, the second era starts at 16:00 on the last day of year −1 and the third at 20:00 on 31
  // December 9999. Their later blocks therefore reach year 0 and year 10000.
  static constexpr Era kEras[] = {{"2025-03-03T06:00:00+08:00", 8, "+08:00"},
                                  {"0000-01-01T00:00:00+08:00", 8, "+08:00"},
                                  {"9999-12-31T00:00:00-20:00", -20, "-20:00"}};

  // Seeded once per instance, so each seed reproduces the same inputs on every run.
  std::mt19937 rng_;
  Era era_;
};

// Each seed gets up to 12 proposed and 25 existing blocks, up to two windows, and a horizon of 0
// to 3 days.
TEST(ScheduleConflicts, SameAsThePlainWalkOnRandomInput) {
  for (unsigned seed = 1; seed <= 500; ++seed) {
    RandomBlocks gen(seed);
    const auto proposed = gen.List(12), existing = gen.List(25);
    const auto windows = gen.Windows();
    const int days = gen.Pick(4);
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    EXPECT_EQ(Outcome(ScheduleConflicts(proposed, windows, existing, "2025-03-03", days, "Asia/Shanghai")),
              Walked([&] { return ScheduleWalk(proposed, windows, existing, "2025-03-03", days, "Asia/Shanghai"); }));
  }
}

TEST(FindConflicts, SameAsThePlainWalkOnRandomInput) {
  for (unsigned seed = 1; seed <= 500; ++seed) {
    RandomBlocks gen(seed);
    std::vector<ConflictPlan> plans;
    // Plan ids come from p0–p3, so repeats are common, and the focus can be p4, which no plan has.
    for (int i = gen.Pick(5); i > 0; --i) plans.push_back(P(fmt::format("p{}", gen.Pick(4)), gen.List(15)));
    const std::string focus = gen.Pick(2) ? "" : fmt::format("p{}", gen.Pick(5));
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    EXPECT_EQ(Outcome(FindConflicts(plans, focus)), Walked([&] { return PlanWalk(plans, focus); }));
  }
}

}  // namespace
}  // namespace tarvo::engine
