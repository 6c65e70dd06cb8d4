/*
 * Removes cut intervals from lists of half-open intervals. Cuts are applied one at a time: each
 * pass rebuilds the list in a scratch vector and swaps it back. SubtractIntervalsInto copies a
 * base list into an output first and then drops empty or inverted pieces; SubtractIntervals wraps
 * it with buffers of its own.
 */
#include "engine/internal/intervals.h"

#include <algorithm>

namespace tarvo::engine::internal {

void SubtractEach(std::vector<Interval>& list, std::span<const Interval> cuts, std::vector<Interval>& scratch) {
  for (const Interval& cut : cuts) {
    scratch.clear();
    for (const Interval& iv : list) {
      // Touching intervals do not overlap. An overlapped interval keeps up to two outer pieces,
      // e.g. {0,100} minus {30,50} leaves {0,30} and {50,100}, while {0,100} minus {0,100} leaves
      // nothing.
      if (iv.start < cut.end && cut.start < iv.end) {
        if (iv.start < cut.start) scratch.push_back({iv.start, cut.start});
        if (cut.end < iv.end) scratch.push_back({cut.end, iv.end});
      } else {
        scratch.push_back(iv);
      }
    }
    list.swap(scratch);
  }
}

void SubtractIntervalsInto(const std::vector<Interval>& base, const std::vector<Interval>& cuts,
                           std::vector<Interval>& out, std::vector<Interval>& scratch) {
  out.assign(base.begin(), base.end());
  SubtractEach(out, cuts, scratch);
  // Splits never yield empty pieces, but a base interval with start >= end can pass through
  // SubtractEach untouched; it is removed here.
  std::erase_if(out, [](const Interval& iv) { return iv.start >= iv.end; });
}

std::vector<Interval> SubtractIntervals(std::vector<Interval> base, const std::vector<Interval>& cuts) {
  std::vector<Interval> out, scratch;
  SubtractIntervalsInto(base, cuts, out, scratch);
  return out;
}

}  // namespace tarvo::engine::internal
