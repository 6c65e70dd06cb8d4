// Day periods ("morning" …) and a task's effective period preference.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/types.h"

namespace tarvo::engine::internal {

// The quiet hours lie outside [kQuietEnd, kQuietStart).
inline constexpr int64_t kQuietEnd = 360;     // 06:00
inline constexpr int64_t kQuietStart = 1380;  // 23:00
// A day without active windows is available 07:00–23:00; earlier starts cost.
inline constexpr int64_t kDefaultDayStart = 420;

struct Period {
  std::string_view name;
  int64_t from;
  int64_t to;
  std::string_view label;
};

// The period of that name, or nullptr.
const Period* FindPeriod(std::string_view name);

struct PeriodPref {
  std::string period;
  Interval bounds;
  bool custom = false;
  bool allowQuiet = false;
};

// The task's preference given the enabled constraints; raises
// "unknown period %q" for a period with no entry and no custom bounds.
std::optional<PeriodPref> PreferredPeriod(const TaskDef& task, const std::vector<Constraint>& enabled);

}  // namespace tarvo::engine::internal
