// Calendar dates and clock times as the model, the page and the prompts
// write them: "YYYY-MM-DD" and "HH:MM". Pure functions; safe from any thread.
#pragma once

#include <absl/time/civil_time.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvo::agent {

// A date written exactly YYYY-MM-DD that exists (no 02-30).
std::optional<absl::CivilDay> ParseDate(std::string_view text);
// 0 = Sunday … 6 = Saturday.
int64_t WeekdayOf(absl::CivilDay day);
// Minutes since midnight of a clock written exactly HH:MM, 00:00 to 23:59.
std::optional<int64_t> ParseClock(std::string_view text);

}  // namespace tarvo::agent
