// The field rules of tasks, constraints and partial patches, and the text
// forms they check.
#include <absl/time/civil_time.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <bitset>

#include "agent/internal/artifact.h"
#include "agent/internal/civil.h"
#include "agent/internal/labels.h"
#include "base/text.h"

namespace tarvo::agent {
namespace internal {
namespace {

const RE2& InstantPattern() {
  // The instant must be in UTC with a trailing Z. The fraction may have one to nine digits.
  static const RE2 re(R"(^(\d{4})-(\d{2})-(\d{2})T([01]\d|2[0-3]):([0-5]\d):([0-5]\d)(?:\.(\d{1,9}))?Z$)");
  return re;
}

const RE2& TaskKeyPattern() {
  // A task key is 1–24 characters from lowercase ASCII letters, digits and underscore.
  static const RE2 re(R"(^[a-z0-9_]{1,24}$)");
  return re;
}

bool OneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// A period is valid when periodLabel knows it.
bool IsPeriod(std::string_view s) { return !periodLabel(s).empty(); }

bool IsWeekday(int64_t w) { return w >= 0 && w <= 6; }

// Civil time normalises 02-30 into March: a real day comes back unchanged.
bool RealDay(int y, int m, int d) {
  const absl::CivilDay day(y, m, d);
  return day.year() == y && day.month() == m && day.day() == d;
}

}  // namespace

bool IsDate(std::string_view s) { return ParseDate(s).has_value(); }

bool IsClock(std::string_view s) { return ParseClock(s).has_value(); }

bool IsUUID(std::string_view s) {
  // Case-insensitive, in the hyphenated 8-4-4-4-12 form only, with no braces.
  static const RE2 re(R"((?i)^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$)");
  return RE2::FullMatch(s, re);
}

bool IsCategory(std::string_view s) { return !categoryLabel(s).empty(); }

bool IsPriority(std::string_view s) { return OneOf(s, {"high", "mid", "low"}); }

// A 30-byte text passes a limit of 40 without counting. Thirty Chinese characters take 90 bytes
// but 30 units, so they are counted and pass.
bool AtMost(std::string_view s, size_t n) {
  // Every UTF-16 unit takes at least one byte: short texts need no count.
  return s.size() <= n || utf16_length(s) <= n;
}

bool Units(std::string_view s, size_t min, size_t max) {
  // Characters outside the Basic Multilingual Plane count as two units each.
  const size_t n = utf16_length(s);
  return n >= min && n <= max;
}

Result<RawObject> ReadObject(std::string_view json) {
  RawObject out;
  TARVO_TRY(jsjson::ReadDocument(json, [&](jsjson::Value& v) -> Status {
    // Any root other than an object fails with a type error.
    if (TARVO_TRY(v.kind()) != jsjson::Kind::Object) return Fail(v.type_error("object"));
    return jsjson::Read(v, out);
  }));
  return out;
}

// Returns the last case-insensitive match, so among duplicate spellings the later one is used.
RawObject::iterator FindKey(RawObject& obj, std::string_view key) {
  auto found = obj.end();
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (ascii_iequal(it->first, key)) found = it;
  return found;
}

std::string EncodeObject(const RawObject& obj) {
  // Every value came from the reader or from us, so the writer cannot fail.
  return jsjson::Marshal(obj).value_or("");
}

}  // namespace internal

using namespace internal;

std::optional<absl::Time> instant(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  std::string fraction;
  if (!RE2::FullMatch(s, InstantPattern(), &y, &mo, &d, &h, &mi, &sec, &fraction) || !RealDay(y, mo, d))
    return std::nullopt;
  const absl::Time t = absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, sec), absl::UTCTimeZone());
  int64_t nanos = 0;
  // The fraction is padded to nine digits, so ".5" gives 500000000 ns and ".000001" gives 1000 ns.
  for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  return t + absl::Nanoseconds(nanos);
}

bool validSpan(std::string_view start, std::string_view end) {
  const auto s = instant(start);
  const auto e = instant(end);
  // The end must be strictly after the start. An empty span fails.
  return s && e && *e > *s;
}

// Checks a task in place: it writes the default priority, requires a duration of 5–480 and at most
// 8 dependencies, and accepts only once, daily, or per_week with a count of 1–14.
bool validTask(engine::TaskDef& t) {
  if (!RE2::FullMatch(t.key, TaskKeyPattern())) return false;
  if (!Units(t.title, 1, 60) || !IsCategory(t.category)) return false;
  if (t.duration_min < 5 || t.duration_min > 480) return false;
  if (!AtMost(t.notes, 500) || t.depends_on.size() > 8) return false;
  if ((!t.deadline.empty() && !IsDate(t.deadline)) || (!t.earliest_start.empty() && !IsDate(t.earliest_start)))
    return false;
  if (!t.preferred_period.empty() && !IsPeriod(t.preferred_period)) return false;
  if (t.weekdays.size() > 7) return false;
  std::bitset<7> seen;
  for (int64_t w : t.weekdays) {
    // The bitset rejects a repeated weekday, so [1,1] fails even though it has fewer than seven
    // entries.
    if (!IsWeekday(w) || seen[static_cast<size_t>(w)]) return false;
    seen.set(static_cast<size_t>(w));
  }
  if (t.priority.empty()) t.priority = "mid";
  if (!IsPriority(t.priority)) return false;
  if (t.frequency.type == "once" || t.frequency.type == "daily") return true;
  return t.frequency.type == "per_week" && t.frequency.count >= 1 && t.frequency.count <= 14;
}

namespace {

bool Times(const engine::ConstraintPayload& p) { return IsClock(p.start) && IsClock(p.end); }

bool OneDay(const engine::ConstraintPayload& p) {
  // Exactly one of weekday or date must be given.
  if (p.weekday.has_value() == !p.date.empty()) return false;
  return p.weekday ? IsWeekday(*p.weekday) : IsDate(p.date);
}

// Whether the payload's text gave weekdays as an empty list (null and
// absence both leave them absent).
bool EmptyWeekdaysGiven(const engine::ConstraintPayload& p) {
  // raw holds the original text of the payload. It is empty if it was never kept or if
  // DefaultStrength cleared it.
  if (p.raw.empty()) return false;
  auto obj = ReadObject(p.raw);
  if (!obj) return false;
  auto it = FindKey(*obj, "weekdays");
  return it != obj->end() && it->second.text == "[]";
}

// The strength a mutex or period preference defaults to, written when it is
// filled in.
void DefaultStrength(engine::ConstraintPayload& p) {
  if (!p.strength.empty()) return;
  p.strength = "soft";
  // Clearing raw means EmptyWeekdaysGiven reads nothing from this payload afterwards.
  p.raw.clear();
}

bool SubjectsOK(const std::optional<engine::MutexSubjects>& s) {
  // There must be exactly two distinct values of one kind.
  return s && OneOf(s->kind, {"category", "task"}) && s->values.size() == 2 && s->values[0] != s->values[1];
}

}  // namespace

// Checks a payload by its type and fills the default strength where one applies. Start and end are
// compared as strings, and an unknown type fails.
bool validConstraint(engine::ConstraintPayload& p) {
  const std::string& type = p.type;
  if (type == "busy_window")
    return Times(p) && p.start < p.end && OneDay(p) && (!p.label || AtMost(*p.label, 30));
  if (type == "fixed_block")
    return Times(p) && p.start < p.end && OneDay(p) && AtMost(p.title, 60) && IsCategory(p.category);
  if (type == "active_window")
    return std::all_of(p.weekdays.begin(), p.weekdays.end(), IsWeekday) && Times(p) && p.start != p.end &&
           !EmptyWeekdaysGiven(p);
  if (type == "daily_cap") return IsCategory(p.category) && p.max_minutes >= 30 && p.max_minutes <= 960;
  if (type == "buffer") return p.minutes >= 0 && p.minutes <= 120;
  if (type == "deadline") return IsDate(p.date) && p.label && AtMost(*p.label, 30);
  if (type == "mutex") {
    DefaultStrength(p);
    return OneOf(p.strength, {"soft", "hard"}) && SubjectsOK(p.subjects) &&
           OneOf(p.mode, {"no_adjacent", "no_same_day"});
  }
  if (type == "preferred_period") {
    DefaultStrength(p);
    if (p.strength != "soft" || !IsPeriod(p.period)) return false;
    // Exactly one of category or task_key must be set.
    if (p.category.empty() == p.task_key.empty()) return false;
    if (!p.category.empty() && !IsCategory(p.category)) return false;
    if ((!p.start.empty() && !IsClock(p.start)) || (!p.end.empty() && !IsClock(p.end))) return false;
    // start is required to be before end only when both bounds are given.
    return p.start.empty() || p.end.empty() || p.start < p.end;
  }
  return false;
}

// Each listed key, if present, must be a non-null string that passes its check. Keys not listed
// pass unchecked.
bool blockPatch(const engine::Patch& p) {
  using Check = bool (*)(std::string_view);
  static constexpr std::array<std::pair<std::string_view, Check>, 6> kChecks = {{
      {"start_utc", [](std::string_view s) { return instant(s).has_value(); }},
      {"end_utc", [](std::string_view s) { return instant(s).has_value(); }},
      {"category", IsCategory},
      {"title", [](std::string_view s) { return Units(s, 1, 60); }},
      {"priority", IsPriority},
      {"notes", [](std::string_view s) { return AtMost(s, 500); }},
  }};
  for (const auto& [key, check] : kChecks) {
    auto it = p.values.find(key);
    if (it == p.values.end()) continue;
    auto s = jsjson::Decode<std::optional<std::string>>(it->second);
    if (!s || !*s || !check(**s)) return false;
  }
  return true;
}

bool taskPatch(const engine::Patch& p) {
  // Placeholders fill the required task fields so that a partial patch can be checked as a whole
  // task. For example, a patch with only duration_min 600 overrides the 5 and fails the limit of
  // 480.
  RawObject task = {
      {"key", {R"("placeholder")"}},       {"title", {R"("placeholder")"}}, {"category", {R"("other")"}},
      {"duration_min", {"5"}},             {"frequency", {R"({"type":"once"})"}},
  };
  for (const auto& [key, raw] : p.values) task[key] = jsjson::Raw{raw};
  auto t = jsjson::Decode<engine::TaskDef>(EncodeObject(task));
  return t && validTask(*t);
}

}  // namespace tarvo::agent
