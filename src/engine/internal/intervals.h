// Minute intervals of one day.
#pragma once

#include <span>
#include <vector>

#include "engine/types.h"

namespace tarvo::engine::internal {

// base minus every cut, in the order of base; empty pieces are dropped.
std::vector<Interval> SubtractIntervals(std::vector<Interval> base, const std::vector<Interval>& cuts);

// The same into out, using scratch as working space: no allocation once the
// two have grown.
void SubtractIntervalsInto(const std::vector<Interval>& base, const std::vector<Interval>& cuts,
                           std::vector<Interval>& out, std::vector<Interval>& scratch);

// The cuts taken from list one after another, in place, keeping empty
// pieces: applying a list of cuts in two runs gives what one run gives.
void SubtractEach(std::vector<Interval>& list, std::span<const Interval> cuts, std::vector<Interval>& scratch);

}  // namespace tarvo::engine::internal
