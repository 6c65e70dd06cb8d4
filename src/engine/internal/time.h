// Instants, local days, clock texts and zones, for code inside the engine.
// Functions here raise InvalidInput on bad input.
#pragma once

#include <absl/time/time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::engine::internal {

// The zone of a name, from the process-wide cache; raises
// "unknown time zone %q".
absl::TimeZone LoadZone(std::string_view name);
// The same without raising: none for an unknown name.
std::optional<absl::TimeZone> FindZone(std::string_view name);

// Milliseconds since the epoch of an RFC 3339 instant (sub-millisecond
// digits dropped); raises "invalid timestamp %q".
int64_t ParseInstant(std::string_view text);
// The same without raising: none for a text that is not such an instant.
std::optional<int64_t> ReadInstant(std::string_view text);

// UTC, three millisecond digits, Z: 2025-03-01T08:30:00.000Z.
std::string FormatInstant(int64_t ms);
// Whether FormatInstant(ms) has exactly that shape: the years 0 to 9999.
inline bool FormatsInEngineShape(int64_t ms) { return ms >= -62'167'219'200'000 && ms < 253'402'300'800'000; }

struct WallParts {
  int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0;
};
WallParts Wall(int64_t ms, const absl::TimeZone& zone);

// Year, month, day, hour and minute read as UTC; out-of-range parts roll
// over the way the calendar does.
int64_t CivilToMs(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute);

struct CivilDay {
  int64_t year = 0, month = 0, day = 0;
};
// Three integers separated by "-", no range check; raises "invalid date %q".
CivilDay ParseDay(std::string_view text);

// "07" for 7, "12" for 12.
std::string Pad2(int64_t n);

// "%d-%s-%s" of the wall date: plain year, padded month and day.
std::string FormatDay(const WallParts& w);

std::string LocalDayOfMs(int64_t ms, const absl::TimeZone& zone);
std::string LocalDayOf(std::string_view instant, const absl::TimeZone& zone);
int64_t LocalMinutesOfMs(int64_t ms, const absl::TimeZone& zone);
int64_t LocalMinutesOf(std::string_view instant, const absl::TimeZone& zone);

// The UTC milliseconds of a local day and minute (any integer minute).
int64_t UTCMsAt(const CivilDay& day, int64_t minute, const absl::TimeZone& zone);
int64_t UTCMsAt(std::string_view day, int64_t minute, const absl::TimeZone& zone);
std::string UTCInstantAt(std::string_view day, int64_t minute, const absl::TimeZone& zone);

// Local days of a horizon, stepping from local noon so that every calendar
// day appears once across daylight-saving changes.
std::vector<std::string> Days(std::string_view start, int64_t n, const absl::TimeZone& zone);

// 0 = Sunday, of the civil date itself.
int Weekday(const CivilDay& day);
int Weekday(std::string_view day);

// "HH:mm" to minutes, no range check ("7:5" is 425); raises "invalid HH:mm %q".
int64_t ParseClock(std::string_view text);
// Minutes to "HH:mm"; 1440 is "24:00".
std::string FormatClock(int64_t minutes);

// Weekdays named Monday first and joined with "、" ("周一、周日").
std::string WeekdayNames(std::vector<int64_t> weekdays);

}  // namespace tarvo::engine::internal
