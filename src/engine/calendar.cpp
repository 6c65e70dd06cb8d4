/*
 * Public entry points for zone-aware day and minute arithmetic and for busy windows. Each loads
 * the zone by name and calls an internal helper inside Boundary, which turns invalid input into a
 * Result error.
 */
#include "engine/calendar.h"

#include "base/text.h"
#include "engine/internal/busy.h"
#include "engine/internal/invalid_input.h"
#include "engine/internal/time.h"

namespace tarvo::engine {

using internal::Boundary;
using internal::LoadZone;

Result<absl::TimeZone> Location(std::string_view name) {
  // Loading the zone here also checks the name for callers that keep the zone.
  return Boundary([&] { return LoadZone(name); });
}

Result<std::string> LocalDay(std::string_view instant, std::string_view zone) {
  return Boundary([&] { return internal::LocalDayOf(instant, LoadZone(zone)); });
}

Result<int64_t> LocalMinutes(std::string_view instant, std::string_view zone) {
  return Boundary([&] { return internal::LocalMinutesOf(instant, LoadZone(zone)); });
}

Result<std::string> UTCAt(std::string_view day, int64_t minute, std::string_view zone) {
  return Boundary([&] { return internal::UTCInstantAt(day, minute, LoadZone(zone)); });
}

Result<std::vector<std::string>> DayList(std::string_view start, int64_t n, std::string_view zone) {
  return Boundary([&] { return internal::Days(start, n, LoadZone(zone)); });
}

Result<std::vector<Constraint>> BlockBusyCuts(const std::vector<Block>& blocks, std::string_view zone) {
  return Boundary([&] { return internal::BusyCuts(blocks, LoadZone(zone)); });
}

Result<std::vector<Constraint>> NowPastCut(std::string_view zone, std::string_view horizon_start, int64_t horizon_days,
                                           int64_t now_ms) {
  return Boundary([&] {
    const absl::TimeZone z = LoadZone(zone);
    std::vector<Constraint> out;
    // At most one window results, and none when today lies outside the horizon or has only just
    // begun.
    if (auto c = internal::NowPast(z, internal::Days(horizon_start, horizon_days, z), now_ms)) out.push_back(*c);
    return out;
  });
}

}  // namespace tarvo::engine
