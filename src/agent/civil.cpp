/*
 * Reads and writes strict local dates (YYYY-MM-DD) and clock times (HH:MM), and converts an
 * instant to its local date and clock in a zone through the engine calendar. Accepted text has
 * exact widths, ASCII digits and in-range values, so formatting a parsed value gives back the same
 * text.
 */
#include "agent/internal/civil.h"

#include <fmt/format.h>

#include "engine/calendar.h"

namespace tarvo::agent {
namespace {

// The number of a run of ASCII digits; nullopt for anything else.
std::optional<int> Digits(std::string_view s) {
  // Empty input gives 0; every caller passes a fixed-width slice of text whose length was already
  // checked.
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

std::optional<absl::CivilDay> ParseDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto y = Digits(text.substr(0, 4)), m = Digits(text.substr(5, 2)), d = Digits(text.substr(8, 2));
  if (!y || !m || !d) return std::nullopt;
  const absl::CivilDay day(*y, *m, *d);
  // Civil time rolls 02-30 over into March: a real day comes back unchanged.
  if (day.year() != *y || day.month() != *m || day.day() != *d) return std::nullopt;
  return day;
}

// Sunday = 0 to Saturday = 6: abseil's Sunday (6) becomes (6 + 1) % 7 = 0, and its Monday (0)
// becomes 1.
int64_t WeekdayOf(absl::CivilDay day) {
  // abseil counts from Monday = 0.
  return (static_cast<int64_t>(absl::GetWeekday(day)) + 1) % 7;
}

// Minutes since midnight, 0 to 1439: "07:30" gives 450, and ClockText turns 450 back into "07:30".
std::optional<int64_t> ParseClock(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  const auto h = Digits(text.substr(0, 2)), m = Digits(text.substr(3, 2));
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  return *h * 60 + *m;
}

std::string DateText(absl::CivilDay day) { return fmt::format("{:04d}-{:02d}-{:02d}", day.year(), day.month(), day.day()); }

std::string ClockText(int64_t minutes) { return fmt::format("{:02d}:{:02d}", minutes / 60, minutes % 60); }

std::pair<std::string, std::string> dateClock(std::string_view instant, std::string_view zone) {
  Result<std::string> day = engine::LocalDay(instant, zone);
  Result<int64_t> minutes = engine::LocalMinutes(instant, zone);
  // When either lookup fails, both strings come back empty.
  if (!day || !minutes) return {};
  return {std::move(*day), ClockText(*minutes)};
}

}  // namespace tarvo::agent
