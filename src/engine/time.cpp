/*
 * Converts between text and time for the engine. It reads timestamps with an optional fraction and
 * a Z or ±HH:MM offset into Unix milliseconds, and writes them back in the fixed UTC shape
 * YYYY-MM-DDTHH:MM:SS.mmmZ. It maps instants to local days and minutes of a named zone and back,
 * with days handled as YYYY-MM-DD text and minutes counted from local midnight. Zones load only
 * after their name passes a plain-segment check and then sit in a process-wide cache shared by all
 * threads. Bad text goes to RaiseInvalid; the Find/Read variants return an empty optional instead.
 */
#include "engine/internal/time.h"

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <absl/time/civil_time.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include "base/text.h"
#include "engine/internal/invalid_input.h"
#include "engine/internal/text_order.h"

namespace tarvo::engine::internal {
namespace {

// Day parts and clock parts beyond this are refused: nothing real needs
// them, and they would overflow the minute and millisecond arithmetic.
constexpr int64_t kMaxPart = 10'000'000;
// A horizon of more than a century is refused for the same reason.
constexpr int64_t kMaxHorizonDays = 36'600;

// A zone name is a path below the zone database: allow only plain name
// segments, so that no name can reach a file elsewhere.
bool PlainZoneName(std::string_view name) {
  // These two names are refused even though their characters would pass the check below.
  if (name.empty() || name == "Local" || name == "localtime") return false;
  // seg counts the characters of the current segment: "Europe/Paris" passes, "/etc" and "a//b"
  // fail at the slash, "a/" fails at the end, and "../x" fails on the dot.
  size_t seg = 0;
  for (char c : name) {
    if (c == '/') {
      if (seg == 0) return false;
      seg = 0;
      continue;
    }
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-';
    if (!ok) return false;
    ++seg;
  }
  return seg > 0;
}

// Safe for concurrent use.
class ZoneCache {
 public:
  std::optional<absl::TimeZone> find(std::string_view name) {
    absl::ReaderMutexLock lock(&mu_);
    // std::less<> lets a string_view look up std::string keys without building a string.
    auto it = zones_.find(name);
    if (it == zones_.end()) return std::nullopt;
    return it->second;
  }
  void put(std::string_view name, absl::TimeZone zone) {
    absl::MutexLock lock(&mu_);
    // Storing a name twice keeps the later zone.
    zones_.insert_or_assign(std::string(name), zone);
  }

 private:
  absl::Mutex mu_;
  std::map<std::string, absl::TimeZone, std::less<>> zones_ ABSL_GUARDED_BY(mu_);
};

ZoneCache& zones() {
  // The cache lives as long as the process.
  static ZoneCache* cache = new ZoneCache;  // never destroyed: used until exit
  return *cache;
}

// Optional sign and at least one digit, nothing else.
bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  // Parsing into an unsigned value after the sign is stripped refuses a second sign ("+-5"),
  // spaces and trailing text. For example, "-007" gives -7.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  // The bound keeps the negation and later products such as h * 60 well inside int64_t.
  if (v > static_cast<uint64_t>(kMaxPart)) return false;
  out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

// No checks: callers only pass positions the pattern has already proven to be digits.
int Digits(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (s[pos + i] - '0');
  return v;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024 and 2000 have 29 days, 1900 has 28. The caller has already checked that
  // month is between 1 and 12.
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  return kDays[month - 1];
}

}  // namespace

std::optional<absl::TimeZone> FindZone(std::string_view name) {
  // Cached names skip validation. Only names that passed PlainZoneName and loaded are ever stored,
  // so a failing name is tried again on each call.
  if (auto z = zones().find(name)) return z;
  absl::TimeZone zone;
  if (!PlainZoneName(name) || !absl::LoadTimeZone(std::string(name), &zone)) return std::nullopt;
  zones().put(name, zone);
  return zone;
}

absl::TimeZone LoadZone(std::string_view name) {
  std::optional<absl::TimeZone> zone = FindZone(name);
  if (!zone) RaiseInvalid("unknown time zone " + quote(name));
  return *zone;
}

int64_t ParseInstant(std::string_view text) {
  std::optional<int64_t> ms = ReadInstant(text);
  if (!ms) RaiseInvalid("invalid timestamp " + quote(text));
  return *ms;
}

std::optional<int64_t> ReadInstant(std::string_view text) {
  static const RE2 pattern(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})$)");
  // Nearly every instant is in the engine's own shape, one case of the
  // pattern that is cheap to recognise by hand.
  if (!IsEngineInstant(text) && !RE2::FullMatch(text, pattern)) return std::nullopt;
  // Date and clock fields sit at fixed offsets in both accepted shapes, and position 19 holds '.',
  // 'Z' or the offset sign.
  const int year = Digits(text, 0, 4), month = Digits(text, 5, 2), day = Digits(text, 8, 2);
  const int hour = Digits(text, 11, 2), minute = Digits(text, 14, 2), second = Digits(text, 17, 2);
  size_t pos = 19;
  int64_t millis = 0;
  // Only the first three fraction digits count; further digits are cut off and fewer are padded,
  // so ".5" gives 500 and ".123456" gives 123. The loop stops at the Z or sign the pattern
  // guarantees.
  if (text[pos] == '.') {
    size_t n = 0;
    for (++pos; text[pos] >= '0' && text[pos] <= '9'; ++pos, ++n)
      if (n < 3) millis = millis * 10 + (text[pos] - '0');
    for (; n < 3; ++n) millis *= 10;
  }
  int offset = 0;
  bool offset_ok = true;
  // "+05:30" gives 330, which is subtracted from the minutes below because local time is UTC plus
  // the offset: 10:00+05:30 becomes 04:30 UTC.
  if (text[pos] != 'Z') {
    const int oh = Digits(text, pos + 1, 2), om = Digits(text, pos + 4, 2);
    offset_ok = oh < 24 && om < 60;
    offset = (oh * 60 + om) * (text[pos] == '-' ? -1 : 1);
  }
  // Offsets up to ±23:59 are accepted. A second of 60 is refused, and the month test runs first so
  // DaysInMonth never sees a bad month.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 || second > 59 ||
      !offset_ok)
    return std::nullopt;
  // A negative minute such as -330 is valid here, because the civil types normalise it by
  // borrowing from the hour.
  return CivilToMs(year, month, day, hour, minute - offset) + second * 1000 + millis;
}

namespace {

// Civil date of a day count (days since 1970-01-01), by the era-based
// method: the calendar repeats every 400 years.
void CivilFromDays(int64_t days, int64_t& year, int64_t& month, int64_t& day) {
  // Day 0 traced: z=719468, era=4, doe=135080, yoe=369, doy=306, mp=10, giving day 1, month 1 and
  // year 1970. Years are counted from March, so the leap day falls last.
  const int64_t z = days + 719'468;
  const int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const int64_t doe = z - era * 146'097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

// The last Width decimal digits of v, v >= 0.
template <int Width>
void PutDigits(char* at, int64_t v) {
  // Writes two digits at a time from the right, and an odd Width writes its leading digit last.
  // PutDigits<3>(p, 45) writes "045", and digits beyond Width are dropped.
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  int i = Width;
  for (; i >= 2; i -= 2, v /= 100) {
    at[i - 2] = kPairs[2 * (v % 100)];
    at[i - 1] = kPairs[2 * (v % 100) + 1];
  }
  if (i == 1) at[0] = static_cast<char>('0' + v % 10);
}

}  // namespace

std::string FormatInstant(int64_t ms) {
  // Floor division, so earlier instants fall on the day before: ms = -1 gives days -1 and rest
  // 86,399,999, which is 1969-12-31T23:59:59.999Z.
  const int64_t days = ms / 86'400'000 - (ms % 86'400'000 < 0 ? 1 : 0);
  const int64_t rest = ms - days * 86'400'000;
  int64_t year, month, day;
  CivilFromDays(days, year, month, day);
  // Years outside 0–9999 cannot fit the four-digit template, so fmt prints them with a sign or
  // extra digits.
  if (year < 0 || year > 9999)
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", year, month, day, rest / 3'600'000,
                       rest / 60'000 % 60, rest / 1000 % 60, rest % 1000);
  // The template already holds every separator; only the digit slots are overwritten.
  std::string out("0000-00-00T00:00:00.000Z");
  char* p = out.data();
  const int64_t seconds = rest / 1000, minutes = seconds / 60;
  PutDigits<4>(p, year);
  PutDigits<2>(p + 5, month);
  PutDigits<2>(p + 8, day);
  PutDigits<2>(p + 11, minutes / 60);
  PutDigits<2>(p + 14, minutes % 60);
  PutDigits<2>(p + 17, seconds % 60);
  PutDigits<3>(p + 20, rest % 1000);
  return out;
}

WallParts Wall(int64_t ms, const absl::TimeZone& zone) {
  const absl::CivilSecond cs = absl::ToCivilSecond(absl::FromUnixMillis(ms), zone);
  // Seconds are dropped: the wall time is truncated to the minute.
  return {cs.year(), cs.month(), cs.day(), cs.hour(), cs.minute()};
}

int64_t CivilToMs(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute) {
  // The fields are read as UTC, and out-of-range values roll over, so minute 90 is 01:30.
  return absl::ToUnixMillis(absl::FromCivil(absl::CivilSecond(year, month, day, hour, minute, 0), absl::UTCTimeZone()));
}

CivilDay ParseDay(std::string_view text) {
  CivilDay d;
  int64_t* parts[] = {&d.year, &d.month, &d.day};
  size_t n = 0;
  std::string_view rest = text;
  while (true) {
    const size_t dash = rest.find('-');
    // The n == 3 test stops a fourth part before it is written past parts. Each part goes through
    // ParseInt, so unpadded "2024-3-5" is accepted, while an empty part as in "-2024-01-01" is
    // refused.
    if (n == 3 || !ParseInt(rest.substr(0, dash), *parts[n])) RaiseInvalid("invalid date " + quote(text));
    ++n;
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  if (n != 3) RaiseInvalid("invalid date " + quote(text));
  return d;
}

std::string Pad2(int64_t n) {
  // Only 0–9 get a leading zero: -3 stays "-3" and 123 stays "123".
  if (n >= 0 && n <= 9) return "0" + std::to_string(n);
  return std::to_string(n);
}

// The year is printed unpadded.
std::string FormatDay(const WallParts& w) { return fmt::format("{}-{}-{}", w.year, Pad2(w.month), Pad2(w.day)); }

std::string LocalDayOfMs(int64_t ms, const absl::TimeZone& zone) { return FormatDay(Wall(ms, zone)); }

std::string LocalDayOf(std::string_view instant, const absl::TimeZone& zone) {
  return LocalDayOfMs(ParseInstant(instant), zone);
}

int64_t LocalMinutesOfMs(int64_t ms, const absl::TimeZone& zone) {
  const WallParts w = Wall(ms, zone);
  return w.hour * 60 + w.minute;
}

int64_t LocalMinutesOf(std::string_view instant, const absl::TimeZone& zone) {
  return LocalMinutesOfMs(ParseInstant(instant), zone);
}

int64_t UTCMsAt(const CivilDay& day, int64_t minute, const absl::TimeZone& zone) {
  // Saturating time arithmetic keeps any minute well defined.
  const absl::Time target =
      absl::FromCivil(absl::CivilSecond(day.year, day.month, day.day, 0, 0, 0), absl::UTCTimeZone()) +
      absl::Minutes(minute);
  // Starts from the target read as UTC and corrects twice by the gap between the local wall time
  // and the target. Asia/Shanghai, 2024-01-01, minute 720: the first pass sees 20:00 and moves
  // back 8 hours to 04:00Z; the second sees 12:00 and stays. A minute of 1440 or more lands on
  // later days.
  absl::Time guess = target;
  for (int i = 0; i < 2; ++i) {
    const absl::CivilMinute wall = absl::ToCivilMinute(guess, zone);
    const absl::Time as_utc = absl::FromCivil(wall, absl::UTCTimeZone());
    guess += target - as_utc;
  }
  return absl::ToUnixMillis(guess);
}

int64_t UTCMsAt(std::string_view day, int64_t minute, const absl::TimeZone& zone) {
  return UTCMsAt(ParseDay(day), minute, zone);
}

std::string UTCInstantAt(std::string_view day, int64_t minute, const absl::TimeZone& zone) {
  return FormatInstant(UTCMsAt(day, minute, zone));
}

std::vector<std::string> Days(std::string_view start, int64_t n, const absl::TimeZone& zone) {
  // The limit is checked before start is parsed; for n <= 0 a bad start still raises.
  if (n > kMaxHorizonDays) RaiseInvalid(fmt::format("horizon of {} days is too long", n));
  // Stepping whole days from local noon keeps an offset change of an hour or two from moving a
  // step onto the wrong date.
  const int64_t noon = UTCMsAt(start, 720, zone);
  std::vector<std::string> days;
  if (n <= 0) return days;
  days.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) days.push_back(LocalDayOfMs(noon + i * 86'400'000, zone));
  return days;
}

int Weekday(const CivilDay& day) {
  // Sunday is 0 and Saturday is 6.
  switch (absl::GetWeekday(absl::CivilDay(day.year, day.month, day.day))) {
    case absl::Weekday::sunday: return 0;
    case absl::Weekday::monday: return 1;
    case absl::Weekday::tuesday: return 2;
    case absl::Weekday::wednesday: return 3;
    case absl::Weekday::thursday: return 4;
    case absl::Weekday::friday: return 5;
    case absl::Weekday::saturday: return 6;
  }
  return 0;
}

int Weekday(std::string_view day) { return Weekday(ParseDay(day)); }

int64_t ParseClock(std::string_view text) {
  const size_t colon = text.find(':');
  int64_t h = 0, m = 0;
  // Hours and minutes are not range-checked: "25:00" gives 1500 and "-1:30" gives -60 + 30 = -30.
  if (colon == std::string_view::npos || !ParseInt(text.substr(0, colon), h) || !ParseInt(text.substr(colon + 1), m))
    RaiseInvalid("invalid HH:mm " + quote(text));
  return h * 60 + m;
}

std::string FormatClock(int64_t minutes) {
  int64_t h = minutes / 60;
  // Floor division keeps the minute part between 0 and 59: -30 gives h = -1 and "-1:30", which
  // ParseClock reads back as -30.
  if (minutes % 60 != 0 && minutes < 0) --h;
  return Pad2(h) + ":" + Pad2(minutes - h * 60);
}

std::string WeekdayNames(std::vector<int64_t> weekdays) {
  static constexpr std::string_view kNames[] = {"周日", "周一", "周二", "周三", "周四", "周五", "周六"};
  // The key puts Monday first and Sunday last (Monday 1 maps to 0, Sunday 0 to 6). A stable sort
  // keeps equal keys in input order, so duplicates stay, and an out-of-range 8 sorts with Monday.
  std::stable_sort(weekdays.begin(), weekdays.end(),
                   [](int64_t a, int64_t b) { return (a % 7 + 6) % 7 < (b % 7 + 6) % 7; });
  std::string out;
  for (size_t i = 0; i < weekdays.size(); ++i) {
    // Items are joined with the Chinese enumeration comma.
    if (i > 0) out += "、";
    const int64_t w = weekdays[i];
    if (w >= 0 && w <= 6)
      out += kNames[w];
    else
      out += std::to_string(w);  // not a weekday: shown as the number given
  }
  return out;
}

}  // namespace tarvo::engine::internal
