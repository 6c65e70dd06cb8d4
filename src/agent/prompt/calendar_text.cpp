// The calendar facts of the prompt: free time per date and the public
// holidays with their make-up working days.
#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

#include "agent/internal/civil.h"
#include "agent/internal/prompt.h"
#include "engine/calendar.h"
#include "jsjson/codec.h"

namespace tarvo::jsjson {
// Maps the JSON keys "holidays" and "makeup" onto the HolidayTable members, so that jsjson can
// decode the built-in holiday text.
template <>
struct Fields<agent::HolidayTable> {
  static constexpr auto list = std::make_tuple(field("holidays", &agent::HolidayTable::holidays),
                                               field("makeup", &agent::HolidayTable::makeup));
};
}  // namespace tarvo::jsjson

namespace tarvo::agent {
namespace {

// The free-time listing covers at most this many days, whatever span the plan asks for.
constexpr int64_t kMaxFreeDays = 365;
// The holiday lines cover a shorter span than the free-time listing.
constexpr int64_t kMaxHolidayDays = 60;
// The estimated day runs from 420 to 1380 minutes after midnight, that is 07:00 to 23:00.
constexpr int64_t kDayStart = 7 * 60;
constexpr int64_t kDayEnd = 23 * 60;
// A date whose free runs add up to less than this is reported as a whole-day "not schedulable"
// note instead of as a list of runs.
constexpr int64_t kMinFreeMinutes = 60;

// The Chinese public holidays of 2026 and 2027 and the weekend days worked
// in exchange for them.
constexpr std::string_view kHolidayJSON = R"({
"holidays": {
  "2026-01-01": "元旦", "2026-01-02": "元旦假期", "2026-01-03": "元旦假期",
  "2026-02-15": "春节假期", "2026-02-16": "除夕", "2026-02-17": "春节", "2026-02-18": "春节假期",
  "2026-02-19": "春节假期", "2026-02-20": "春节假期", "2026-02-21": "春节假期", "2026-02-22": "春节假期",
  "2026-02-23": "春节假期",
  "2026-04-04": "清明", "2026-04-05": "清明", "2026-04-06": "清明假期",
  "2026-05-01": "劳动节", "2026-05-02": "劳动节假期", "2026-05-03": "劳动节假期", "2026-05-04": "劳动节假期",
  "2026-05-05": "劳动节假期",
  "2026-06-19": "端午", "2026-06-20": "端午假期", "2026-06-21": "端午假期",
  "2026-09-25": "中秋", "2026-09-26": "中秋假期", "2026-09-27": "中秋假期",
  "2026-10-01": "国庆", "2026-10-02": "国庆假期", "2026-10-03": "国庆假期", "2026-10-04": "国庆假期",
  "2026-10-05": "国庆假期", "2026-10-06": "国庆假期", "2026-10-07": "国庆假期",
  "2027-01-01": "元旦",
  "2027-02-05": "除夕", "2027-02-06": "春节", "2027-02-07": "春节假期", "2027-02-08": "春节假期",
  "2027-02-09": "春节假期", "2027-02-10": "春节假期", "2027-02-11": "春节假期", "2027-02-12": "春节假期",
  "2027-02-13": "春节假期",
  "2027-04-05": "清明",
  "2027-05-01": "劳动节", "2027-05-02": "劳动节假期", "2027-05-03": "劳动节假期", "2027-05-04": "劳动节假期",
  "2027-05-05": "劳动节假期",
  "2027-06-09": "端午",
  "2027-09-15": "中秋",
  "2027-10-01": "国庆", "2027-10-02": "国庆假期", "2027-10-03": "国庆假期", "2027-10-04": "国庆假期",
  "2027-10-05": "国庆假期", "2027-10-06": "国庆假期", "2027-10-07": "国庆假期"
},
"makeup": ["2026-01-04", "2026-02-14", "2026-02-28", "2026-05-09", "2026-09-20", "2026-10-10",
           "2027-01-31", "2027-02-14", "2027-05-08", "2027-09-26", "2027-10-09"]
})";

// "HH:MM" (the engine writes "24:00" for the end of a day) as minutes.
int64_t ClockMinutes(std::string_view clock) {
  // For example, "09:30" gives 570 and "24:00" gives 1440. Text without a colon counts as 0.
  // Non-numeric parts become 0 through atoi.
  const size_t colon = clock.find(':');
  if (colon == std::string_view::npos) return 0;
  return std::atoi(std::string(clock.substr(0, colon)).c_str()) * 60 +
         std::atoi(std::string(clock.substr(colon + 1)).c_str());
}


// The busy cuts of the blocks; a block whose instants do not parse is left
// out instead of costing the others their cuts.
std::vector<engine::Constraint> Cuts(const std::vector<engine::Block>& blocks, std::string_view zone) {
  // The whole batch is tried first. Only when that fails is each block converted on its own, so a
  // single bad block drops just its own cuts.
  if (Result<std::vector<engine::Constraint>> all = engine::BlockBusyCuts(blocks, zone)) return std::move(*all);
  std::vector<engine::Constraint> out;
  for (const engine::Block& b : blocks)
    if (Result<std::vector<engine::Constraint>> one = engine::BlockBusyCuts({b}, zone))
      out.insert(out.end(), one->begin(), one->end());
  return out;
}

// Subtracts each busy interval from the free intervals in turn. For example, free [420,1380] minus
// busy [600,720] leaves [420,600] and [720,1380].
std::string FreeRuns(std::vector<engine::Interval> free, const std::vector<engine::Interval>& busy) {
  for (const engine::Interval& cut : busy) {
    std::vector<engine::Interval> next;
    for (const engine::Interval& f : free) {
      // Intervals that only touch, such as a free run ending exactly where a cut starts, are kept
      // whole.
      if (f.start >= cut.end || cut.start >= f.end) {
        next.push_back(f);
        continue;
      }
      // A cut inside a run splits it into a left piece and a right piece. A cut covering the whole
      // run leaves neither.
      if (f.start < cut.start) next.push_back({f.start, cut.start});
      if (cut.end < f.end) next.push_back({cut.end, f.end});
    }
    free = std::move(next);
  }
  int64_t total = 0;
  std::vector<std::string> runs;
  for (const engine::Interval& f : free) {
    total += f.end - f.start;
    runs.push_back(ClockText(f.start) + "–" + ClockText(f.end));
  }
  // This also covers a day left with no free runs at all, where total is 0. In the example above,
  // total is 180+660=840, so the runs are listed.
  if (total < kMinFreeMinutes) return "全天不可安排（白天剩余不足1小时）";
  return absl::StrJoin(runs, "、");
}

}  // namespace

// Decoded once on the first call and shared afterwards. A decode failure leaves an empty table, so
// no date is treated as a holiday or a make-up day.
const HolidayTable& Holidays() {
  // Built into the program and checked by its tests, so it always decodes.
  static const HolidayTable table = jsjson::Decode<HolidayTable>(kHolidayJSON).value_or(HolidayTable{});
  return table;
}

std::string datedAvailability(const std::vector<engine::Block>& blocks, std::string_view start, int64_t days,
                              std::string_view zone) {
  Result<std::vector<std::string>> dates = engine::DayList(start, std::min(days, kMaxFreeDays), zone);
  // An unreadable start date or zone gives an empty string rather than an error, and the caller
  // adds it after the header as it is.
  if (!dates || dates->empty()) return {};
  std::unordered_map<std::string, std::vector<engine::Interval>> busy;
  // Busy cuts are grouped by the date their payload carries, and their clock times are converted
  // to minutes for the subtraction.
  for (const engine::Constraint& c : Cuts(blocks, zone))
    busy[c.payload.date].push_back({ClockMinutes(c.payload.start), ClockMinutes(c.payload.end)});
  // A static empty list, so that a date without cuts can bind the same const reference as a date
  // found in the map.
  static const std::vector<engine::Interval> kNone;
  std::vector<std::string> texts;
  texts.reserve(dates->size());
  for (const std::string& d : *dates) {
    auto it = busy.find(d);
    // Each date starts from the full 07:00 to 23:00 day. Busy time outside that range simply cuts
    // nothing.
    texts.push_back(d + "：" + FreeRuns({{kDayStart, kDayEnd}}, it == busy.end() ? kNone : it->second));
  }
  return absl::StrJoin(texts, "；");
}

std::vector<std::string> holidayLines(std::string_view start, int64_t days, std::string_view zone) {
  const HolidayTable& table = Holidays();
  std::vector<std::string> holidays, makeup;
  Result<std::vector<std::string>> dates = engine::DayList(start, std::min(days, kMaxHolidayDays), zone);
  // A failed day list is treated as no dates, which leads to the "no holidays" line below.
  for (const std::string& d : dates.value_or(std::vector<std::string>{})) {
    if (auto it = table.holidays.find(d); it != table.holidays.end()) holidays.push_back(d + " " + it->second);
    if (std::find(table.makeup.begin(), table.makeup.end(), d) != table.makeup.end()) makeup.push_back(d);
  }
  std::vector<std::string> lines;
  if (!holidays.empty()) lines.push_back("计划期内法定节假日：" + absl::StrJoin(holidays, "、") + "。");
  if (!makeup.empty()) lines.push_back("计划期内调休上班：" + absl::StrJoin(makeup, "、") + "。");
  // At least one line is always returned, so the prompt always states the holiday situation
  // explicitly.
  if (lines.empty()) lines.emplace_back("计划期内没有法定节假日与调休。");
  return lines;
}

}  // namespace tarvo::agent
