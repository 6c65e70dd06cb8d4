// Minute intervals of one day.
#pragma once

#include <vector>

#include "engine/types.h"

namespace tarvo::engine::internal {

// base minus every cut, in the order of base; empty pieces are dropped.
std::vector<Interval> SubtractIntervals(std::vector<Interval> base, const std::vector<Interval>& cuts);

}  // namespace tarvo::engine::internal
