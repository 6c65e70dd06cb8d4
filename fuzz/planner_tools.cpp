// Any arguments a model sends to a planner tool get one JSON object back:
// the tool's error, or a result of the tool's shape whose free gaps all fit
// the asked duration.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/planner_tools.h"
#include "engine/calendar.h"
#include "jsjson/compact.h"

// Mirrors the result shape of find_free_slots so that Decode can read an answer back; only the
// days and the asked duration are checked.
struct freeSlots {
  std::vector<tarvo::agent::dayFree> days;
  int64_t duration_min = 0;
};

template <>
struct tarvo::jsjson::Fields<freeSlots> {
  static constexpr auto list =
      std::make_tuple(field("days", &freeSlots::days), field("duration_min", &freeSlots::duration_min));
};

namespace {

using tarvo::agent::plannerTools;

// Reads fixed offsets of an "HH:MM" text without checking them, so it needs at least five bytes.
// For example, "10:30" gives 10*60+30 = 630.
int64_t Minutes(std::string_view clock) {
  return ((clock[0] - '0') * 10 + (clock[1] - '0')) * 60 + (clock[3] - '0') * 10 + (clock[4] - '0');
}

// Start and end are minutes after local midnight, so 1320–1500 runs from 22:00 into the next day.
// value() stops the run if the conversion fails.
tarvo::engine::Block MakeBlock(const char* id, const char* day, int64_t start, int64_t end) {
  tarvo::engine::Block b;
  b.id = id;
  b.title = id;
  b.start_utc = tarvo::engine::UTCAt(day, start, "Asia/Shanghai").value();
  b.end_utc = tarvo::engine::UTCAt(day, end, "Asia/Shanghai").value();
  return b;
}

// Built once, so every input meets the same clock and blocks, and the output depends only on the
// argument bytes.
const plannerTools& Tools() {
  static const plannerTools tools = [] {
    plannerTools t;
    t.zone = "Asia/Shanghai";
    t.now = std::chrono::system_clock::from_time_t(1773108060);  // 2026-03-10 10:01 in Shanghai
    t.request.shared_blocks = {MakeBlock("a", "2026-03-10", 600, 690), MakeBlock("b", "2026-03-11", 1320, 1500),
                               MakeBlock("c", "2026-03-12", 0, 1440)};
    return t;
  }();
  return tools;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // An odd first byte picks query_calendar, and an even one picks find_free_slots.
  const std::string_view tool = data[0] % 2 ? "query_calendar" : "find_free_slots";
  const std::string_view args(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string out = Tools().run(tool, args);
  if (!tarvo::jsjson::Compact(out)) std::abort();
  // An error object is an accepted answer from either tool.
  if (out.starts_with(R"({"error":)")) return 0;
  if (tool == "query_calendar" && !out.starts_with(R"({"blocks":)")) std::abort();
  if (tool == "query_calendar") return 0;
  auto slots = tarvo::jsjson::Decode<freeSlots>(out);
  if (!slots) std::abort();
  // The end time starts at byte 8. For "10:00–11:30", 690 − 600 = 90 must be at least
  // duration_min.
  for (const auto& day : slots->days)
    for (const std::string& gap : day.free) {
      // "HH:MM–HH:MM": the dash is three bytes.
      if (gap.size() != 13 || Minutes(gap.substr(8)) - Minutes(gap) < slots->duration_min) std::abort();
    }
  return 0;
}
