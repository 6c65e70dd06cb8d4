// Calendar time in a plan's zone: local days, minutes of the day, instants,
// and the busy time that blocks and the elapsed part of today stand for.
#pragma once

#include <absl/time/time.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors.h"
#include "engine/types.h"

namespace tarvo::engine {

// The zone of an IANA name. The empty name, "Local" and anything that is not
// a plain zone name are refused.
Result<absl::TimeZone> Location(std::string_view name);

// The local day (YYYY-MM-DD) of an instant in the zone.
Result<std::string> LocalDay(std::string_view instant, std::string_view zone);

// Minutes since local midnight of an instant in the zone (seconds ignored).
Result<int64_t> LocalMinutes(std::string_view instant, std::string_view zone);

// The instant (UTC, milliseconds, Z) of a local day and minute in the zone;
// the minute may lie beyond the day.
Result<std::string> UTCAt(std::string_view day, int64_t minute, std::string_view zone);

// The local days of a horizon of n days from start (empty for n <= 0).
Result<std::vector<std::string>> DayList(std::string_view start, int64_t n, std::string_view zone);

// The busy windows that the blocks occupy, day by day, block by block.
Result<std::vector<Constraint>> BlockBusyCuts(const std::vector<Block>& blocks, std::string_view zone);

// The elapsed part of today as a busy window ("now-past"), when today lies
// in the horizon and is under way; empty otherwise.
Result<std::vector<Constraint>> NowPastCut(std::string_view zone, std::string_view horizon_start, int64_t horizon_days,
                                           int64_t now_ms);

}  // namespace tarvo::engine
