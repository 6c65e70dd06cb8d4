/*
 * Carries out the planner tools the model can call mid-turn. run routes the calendar query and
 * free-slot tools to functions here and the preview tool to previewSchedule. Arguments are decoded
 * from JSON and checked, and any failure becomes an {"error": …} result, not a thrown error. Both
 * tools read the same block list from entries(): the current plan, the other plans and shared
 * blocks, without cancelled or skipped ones, each converted into the user's zone by ReadSpan.
 */
#include "agent/internal/planner_tools.h"
#include "agent/internal/civil.h"

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "agent/internal/labels.h"
#include "engine/calendar.h"

namespace tarvo::agent {
namespace {

constexpr int64_t kMaxSpanDays = 30;  // between from and to: 31 days counting both ends
// More rows than this are cut off after sorting, so the earliest ones are kept and truncated tells
// the model the list is partial.
constexpr size_t kMaxRows = 120;
constexpr int64_t kMinDuration = 5;
constexpr int64_t kMaxDuration = 480;
// Window edges are minutes after local midnight: 420 is 07:00 and 1380 is 23:00.
constexpr int64_t kDefaultWindowStart = 7 * 60;
constexpr int64_t kDefaultWindowEnd = 23 * 60;
constexpr int64_t kDayEnd = 24 * 60;
constexpr int64_t kSlotStep = 15;  // today's free time starts on a quarter hour

// Passed through as an ordinary result, so run returns it unchanged instead of wrapping it with
// toolError.
constexpr std::string_view kUnknownTool = R"({"error":"unknown_tool"})";

// These messages reach the model through toolError as the text of the error field.
constexpr std::string_view kBadArguments = "参数不是合法 JSON";
constexpr std::string_view kBadDate = "日期格式应为 YYYY-MM-DD";
constexpr std::string_view kReversed = "to 早于 from";
constexpr std::string_view kBadDuration = "duration_min 应在 5–480 之间";
constexpr std::string_view kShortWindow = "时间窗比所需时长还短";

}  // namespace

// Arguments and results; results declare their members in key order.
struct calendarArgs {
  std::string from;
  std::string to;
};
struct freeSlotsArgs {
  std::string from;
  std::string to;
  // Zero when the argument is absent, which the range check then rejects.
  int64_t duration_min = 0;
  // Empty or unreadable window times fall back to the defaults.
  std::string window_start;
  std::string window_end;
};
struct calendarResult {
  std::vector<row> blocks;
  // Set only when rows beyond kMaxRows were dropped.
  bool truncated = false;
};
struct freeSlotsResult {
  std::vector<dayFree> days;
  int64_t duration_min = 0;
  std::string window;
};
struct toolErrorBody {
  std::string error;
};

}  // namespace tarvo::agent

namespace tarvo::jsjson {

template <>
struct Fields<agent::calendarArgs> {
  static constexpr auto list =
      std::make_tuple(field("from", &agent::calendarArgs::from), field("to", &agent::calendarArgs::to));
};
template <>
struct Fields<agent::freeSlotsArgs> {
  static constexpr auto list = std::make_tuple(
      field("from", &agent::freeSlotsArgs::from), field("to", &agent::freeSlotsArgs::to),
      field("duration_min", &agent::freeSlotsArgs::duration_min),
      field("window_start", &agent::freeSlotsArgs::window_start),
      field("window_end", &agent::freeSlotsArgs::window_end));
};
template <>
struct Fields<agent::calendarResult> {
  static constexpr auto list = std::make_tuple(field("blocks", &agent::calendarResult::blocks),
                                               field("truncated", &agent::calendarResult::truncated));
};
template <>
struct Fields<agent::freeSlotsResult> {
  static constexpr auto list = std::make_tuple(field("days", &agent::freeSlotsResult::days),
                                               field("duration_min", &agent::freeSlotsResult::duration_min),
                                               field("window", &agent::freeSlotsResult::window));
};
template <>
struct Fields<agent::toolErrorBody> {
  static constexpr auto list = std::make_tuple(field("error", &agent::toolErrorBody::error));
};

}  // namespace tarvo::jsjson

namespace tarvo::agent {
namespace {

// A tool's arguments: a JSON object of the expected shape, nothing else.
template <class T>
Result<T> ReadArguments(std::string_view arguments) {
  std::optional<T> args;
  // Fails both on malformed JSON and on JSON that leaves the optional empty, such as null.
  if (!jsjson::Unmarshal(arguments, args) || !args) return Fail(std::string(kBadArguments));
  return std::move(*args);
}

struct DateRange {
  absl::CivilDay from;
  absl::CivilDay to;
};

Result<DateRange> ReadRange(std::string_view from_text, std::string_view to_text) {
  const auto from = ParseDate(from_text), to = ParseDate(to_text);
  if (!from || !to) return Fail(std::string(kBadDate));
  if (*to < *from) return Fail(std::string(kReversed));
  // Spans count from one day to another: to equal to from plus 30 days passes, and plus 31 fails
  // with a message giving 31 days.
  if (*to - *from > kMaxSpanDays) return Fail(fmt::format("一次最多查 {} 天，请分段查询", kMaxSpanDays + 1));
  return DateRange{*from, *to};
}

// A block's start and end read in the zone; none when either instant does
// not read.
struct LocalSpan {
  std::string day;
  int64_t start = 0;
  std::string end_day;
  int64_t end = 0;
};

std::optional<LocalSpan> ReadSpan(const engine::Block& b, std::string_view zone) {
  auto day = engine::LocalDay(b.start_utc, zone);
  auto start = engine::LocalMinutes(b.start_utc, zone);
  auto end_day = engine::LocalDay(b.end_utc, zone);
  auto end = engine::LocalMinutes(b.end_utc, zone);
  // A block is skipped as a whole if any of its four readings fails, never shown half-read.
  if (!day || !start || !end_day || !end) return std::nullopt;
  return LocalSpan{std::move(*day), *start, std::move(*end_day), *end};
}

std::string InstantText(std::chrono::system_clock::time_point t) {
  // The current time is written in the same UTC text form that LocalDay and LocalMinutes take, so
  // it goes through the same conversions as block times.
  return absl::FormatTime("%Y-%m-%dT%H:%M:%E3SZ", absl::FromChrono(t), absl::UTCTimeZone());
}

Result<std::string> QueryCalendar(const plannerTools& tools, std::string_view arguments) {
  const calendarArgs args = TARVO_TRY(ReadArguments<calendarArgs>(arguments));
  const DateRange range = TARVO_TRY(ReadRange(args.from, args.to));
  const std::string from = DateText(range.from), to = DateText(range.to);

  calendarResult out;
  for (const calendarEntry& e : tools.entries()) {
    const auto span = ReadSpan(*e.block, tools.zone);
    // A block counts only by its local start day; one that starts before from and ends inside the
    // range is left out. Text comparison is used for the day bounds.
    if (!span || span->day < from || span->day > to) continue;
    out.blocks.push_back(row{.date = span->day,
                             .end = ClockText(span->end),
                             .id = e.block->id,
                             .plan = e.plan,
                             .start = ClockText(span->start),
                             .status = e.block->status,
                             .title = e.block->title});
  }
  // The stable sort keeps the entries() order (current plan, other plans, shared) among rows with
  // equal date and start.
  std::stable_sort(out.blocks.begin(), out.blocks.end(),
                   [](const row& a, const row& b) { return std::tie(a.date, a.start) < std::tie(b.date, b.start); });
  if (out.blocks.size() > kMaxRows) {
    out.blocks.resize(kMaxRows);
    out.truncated = true;
  }
  return toolResult(out);
}

// The gaps of [window_start, window_end) around the busy intervals that
// leave at least duration minutes, walking from cursor.
std::vector<std::string> Gaps(std::vector<engine::Interval> busy, int64_t cursor, int64_t window_end,
                              int64_t duration) {
  // Sorted by start so one pass can walk the window left to right.
  std::stable_sort(busy.begin(), busy.end(),
                   [](const engine::Interval& a, const engine::Interval& b) { return a.start < b.start; });
  // A zero-length interval at the window end closes the last gap. Example: cursor 420, window end
  // 1380, busy [540,600], duration 60 gives 07:00–09:00, then the cursor moves to 600 and the
  // sentinel gives 10:00–23:00.
  busy.push_back({window_end, window_end});
  std::vector<std::string> gaps;
  for (const engine::Interval& iv : busy) {
    // A busy interval that starts before the cursor gives a negative gap and is skipped. Taking
    // the max below means overlapping or nested intervals never move the cursor back.
    const int64_t gap_end = std::min(window_end, iv.start);
    if (gap_end - cursor >= duration) gaps.push_back(ClockText(cursor) + "–" + ClockText(gap_end));
    cursor = std::max(cursor, iv.end);
    if (cursor >= window_end) break;
  }
  return gaps;
}

Result<std::string> FindFreeSlots(const plannerTools& tools, std::string_view arguments) {
  const freeSlotsArgs args = TARVO_TRY(ReadArguments<freeSlotsArgs>(arguments));
  const DateRange range = TARVO_TRY(ReadRange(args.from, args.to));
  // Checked after the range, so a bad date is reported before a bad duration.
  if (args.duration_min < kMinDuration || args.duration_min > kMaxDuration) return Fail(std::string(kBadDuration));
  const int64_t window_start = ParseClock(args.window_start).value_or(kDefaultWindowStart);
  const int64_t window_end = ParseClock(args.window_end).value_or(kDefaultWindowEnd);
  // A window whose end is before its start also fails here, since the difference is negative.
  if (window_end - window_start < args.duration_min) return Fail(std::string(kShortWindow));

  // A block that runs past midnight occupies only the rest of its start day.
  std::map<std::string, std::vector<engine::Interval>, std::less<>> busy;
  for (const calendarEntry& e : tools.entries()) {
    const auto span = ReadSpan(*e.block, tools.zone);
    if (!span) continue;
    busy[span->day].push_back({span->start, span->end_day == span->day ? span->end : kDayEnd});
  }

  const std::string now = InstantText(tools.now);
  const std::string today = TARVO_TRY(engine::LocalDay(now, tools.zone));
  const int64_t now_minute = TARVO_TRY(engine::LocalMinutes(now, tools.zone));
  // Rounds up to the next quarter hour: 601 becomes 615 (10:15), while 600 stays 600.
  const int64_t earliest_today = (now_minute + kSlotStep - 1) / kSlotStep * kSlotStep;

  freeSlotsResult out{.days = {},
                      .duration_min = args.duration_min,
                      .window = ClockText(window_start) + "–" + ClockText(window_end)};
  for (absl::CivilDay d = range.from; d <= range.to; ++d) {
    const std::string date = DateText(d);
    // Past days are left out entirely, not listed with no free time.
    if (date < today) continue;
    // When the rounded current time is past the window end, the day is still listed, with an empty
    // free list.
    const int64_t cursor = date == today ? std::max(window_start, earliest_today) : window_start;
    auto it = busy.find(date);
    out.days.push_back(dayFree{
        .date = date,
        .free = Gaps(it == busy.end() ? std::vector<engine::Interval>{} : it->second, cursor, window_end,
                     args.duration_min),
        .weekday = std::string(weekdayName(WeekdayOf(d))),
    });
  }
  return toolResult(out);
}

// "YYYY-MM-DD HH:MM" of an instant in the zone; empty when it does not read.
std::string DateClock(std::string_view instant, std::string_view zone) {
  auto [day, clock] = dateClock(instant, zone);
  return day.empty() ? std::string() : day + " " + clock;
}

}  // namespace

// The message is serialised through toolResult, so quotes in it are escaped as JSON.
std::string toolError(std::string_view message) { return toolResult(toolErrorBody{std::string(message)}); }

// Blocks are ordered by start text and grouped by task_key in first-seen order; blocks without a
// key are ignored. first comes from the earliest block, and last is overwritten on each match, so
// it ends on the latest.
std::vector<taskCount> TaskCounts(std::vector<engine::Block> blocks, std::string_view zone) {
  std::stable_sort(blocks.begin(), blocks.end(),
                   [](const engine::Block& a, const engine::Block& b) { return a.start_utc < b.start_utc; });
  std::vector<taskCount> out;
  std::map<std::string, size_t, std::less<>> index;
  for (const engine::Block& b : blocks) {
    if (b.task_key.empty()) continue;
    auto [it, fresh] = index.try_emplace(b.task_key, out.size());
    // first and last are empty when the start does not read in the zone, but the block still adds
    // to times.
    if (fresh) out.push_back(taskCount{.first = DateClock(b.start_utc, zone), .last = {}, .times = 0, .title = b.title});
    taskCount& c = out[it->second];
    c.times++;
    c.last = DateClock(b.start_utc, zone);
  }
  return out;
}

bool plannerTools::handles(std::string_view name) {
  return name == kQueryCalendar || name == kFindFreeSlots || name == kPreviewSchedule;
}

std::string plannerTools::run(std::string_view name, std::string_view arguments) const {
  if (name == kPreviewSchedule) return previewSchedule(*this, arguments);
  // A failed Result is turned into an error JSON below; an unknown name is already error JSON and
  // passes through as a success.
  Result<std::string> result = name == kQueryCalendar   ? QueryCalendar(*this, arguments)
                               : name == kFindFreeSlots ? FindFreeSlots(*this, arguments)
                                                        : Result<std::string>(std::string(kUnknownTool));
  return result ? std::move(*result) : toolError(result.error().text());
}

std::vector<calendarEntry> plannerTools::entries() const {
  // The entries point into request's block vectors, so they are valid only while request is alive
  // and unchanged.
  std::vector<calendarEntry> out;
  auto add = [&](const std::vector<engine::Block>& blocks, const std::string& label) {
    for (const engine::Block& b : blocks)
      if (b.status != "cancelled" && b.status != "skipped") out.push_back({&b, label});
  };
  // The current plan is marked with a suffix on its title so the model can tell its blocks apart
  // from other plans.
  if (request.plan) add(request.plan->blocks, request.plan->plan.title + "（当前计划）");
  for (const engine::PlanState& p : request.plans)
    if (!request.plan || p.plan.id != request.plan->plan.id) add(p.blocks, p.plan.title);
  // Shared busy blocks get a fixed label instead of a plan title.
  add(request.shared_blocks, "公共日历");
  return out;
}

}  // namespace tarvo::agent
