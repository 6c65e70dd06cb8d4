// Calendar dates and clock times as the model, the page and the prompts
// write them: "YYYY-MM-DD" and "HH:MM". Pure functions; safe from any thread.
#pragma once

#include <absl/time/civil_time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarvo::agent {

// A date written exactly YYYY-MM-DD that exists (no 02-30).
std::optional<absl::CivilDay> ParseDate(std::string_view text);
// 0 = Sunday … 6 = Saturday.
int64_t WeekdayOf(absl::CivilDay day);
// Minutes since midnight of a clock written exactly HH:MM, 00:00 to 23:59.
std::optional<int64_t> ParseClock(std::string_view text);

// "YYYY-MM-DD" of a day.
std::string DateText(absl::CivilDay day);
// "HH:MM" of minutes since midnight (1440 is "24:00").
std::string ClockText(int64_t minutes);
// The local date and "HH:MM" of an instant in the zone; both empty when it
// does not read.
std::pair<std::string, std::string> dateClock(std::string_view instant, std::string_view zone);

}  // namespace tarvo::agent
