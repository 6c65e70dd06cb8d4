#include "engine/internal/intervals.h"

#include <algorithm>

namespace tarvo::engine::internal {

std::vector<Interval> SubtractIntervals(std::vector<Interval> base, const std::vector<Interval>& cuts) {
  std::vector<Interval> next;
  for (const Interval& cut : cuts) {
    next.clear();
    for (const Interval& iv : base) {
      if (iv.start < cut.end && cut.start < iv.end) {
        if (iv.start < cut.start) next.push_back({iv.start, cut.start});
        if (cut.end < iv.end) next.push_back({cut.end, iv.end});
      } else {
        next.push_back(iv);
      }
    }
    base.swap(next);
  }
  std::erase_if(base, [](const Interval& iv) { return iv.start >= iv.end; });
  return base;
}

}  // namespace tarvo::engine::internal
