/*
 * A fixed table of named day periods in local minutes, and the resolution of a task's period
 * preference. PreferredPeriod walks the enabled constraints in order: the first that applies and
 * names a period fills a task with none, and the first that carries clock texts fixes custom
 * bounds.
 */
#include "engine/internal/periods.h"

#include "base/text.h"
#include "engine/internal/invalid_input.h"
#include "engine/internal/time.h"

namespace tarvo::engine::internal {

const Period* FindPeriod(std::string_view name) {
  static constexpr Period kPeriods[] = {
      {"morning", 360, 720, "早晨"},
      {"afternoon", 720, 1080, "下午"},
      {"evening", 1080, 1320, "傍晚"},
      {"night", 1320, 1440, "夜间"},
  };
  for (const Period& p : kPeriods)
    if (p.name == name) return &p;
  return nullptr;
}

std::optional<PeriodPref> PreferredPeriod(const TaskDef& task, const std::vector<Constraint>& enabled) {
  std::string period = task.preferred_period;
  std::optional<Interval> custom;
  bool quiet = false;
  for (const Constraint& c : enabled) {
    const ConstraintPayload& p = c.payload;
    if (p.type != "preferred_period") continue;
    // A constraint applies by the task's key, or by a non-empty category equal to the task's.
    if (p.task_key != task.key && (p.category.empty() || p.category != task.category)) continue;
    if (period.empty()) period = p.period;
    // A side left empty comes from the constraint's named period: "evening" with end "21:00" gives
    // 1080–1260.
    if (!custom && (!p.start.empty() || !p.end.empty())) {
      Interval b;
      if (const Period* named = FindPeriod(p.period)) b = {named->from, named->to};
      if (!p.start.empty()) b.start = ParseClock(p.start);
      if (!p.end.empty()) b.end = ParseClock(p.end);
      custom = b;
      quiet = p.include_quiet;
    }
  }
  // Without any period name there is no preference, even when clock texts were read.
  if (period.empty()) return std::nullopt;
  PeriodPref pref;
  pref.period = period;
  if (custom) {
    pref.bounds = *custom;
    pref.custom = true;
    pref.allowQuiet = quiet;
  } else {
    const Period* named = FindPeriod(period);
    // Only a preference without custom bounds needs a table entry.
    if (!named) RaiseInvalid("unknown period " + quote(period));
    pref.bounds = {named->from, named->to};
  }
  return pref;
}

}  // namespace tarvo::engine::internal
