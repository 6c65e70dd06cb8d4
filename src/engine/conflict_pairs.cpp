/*
 * Parses block spans and indexes them so that every span overlapping a query interval can be found
 * quickly. The index keeps the positions of non-empty spans sorted by start. A segment tree over
 * their ends, in that order, holds the latest end of each subtree.
 */
#include "engine/internal/conflict_pairs.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "engine/internal/time.h"

namespace tarvo::engine::internal {

std::optional<Span> TryParseSpan(const Block& b) {
  const std::optional<int64_t> start = ReadInstant(b.start_utc), end = ReadInstant(b.end_utc);
  // Blocks with an unreadable start or end get no span and are left out of the overlap search.
  if (!start || !end) return std::nullopt;
  return Span{*start, *end};
}

std::vector<std::optional<Span>> ParseSpans(const std::vector<Block>& blocks) {
  std::vector<std::optional<Span>> spans;
  spans.reserve(blocks.size());
  for (const Block& b : blocks) spans.push_back(TryParseSpan(b));
  return spans;
}

OverlapIndex::OverlapIndex(const std::vector<std::optional<Span>>& spans) {
  for (size_t i = 0; i < spans.size(); ++i)
    if (spans[i] && spans[i]->start < spans[i]->end) ids_.push_back(i);
  std::stable_sort(ids_.begin(), ids_.end(), [&](size_t a, size_t b) { return spans[a]->start < spans[b]->start; });
  starts_.reserve(ids_.size());
  for (size_t i : ids_) starts_.push_back(spans[i]->start);
  leaves_ = 1;
  while (leaves_ < ids_.size()) leaves_ *= 2;
  max_end_.assign(2 * leaves_, std::numeric_limits<int64_t>::min());
  for (size_t k = 0; k < ids_.size(); ++k) max_end_[leaves_ + k] = spans[ids_[k]]->end;
  for (size_t n = leaves_ - 1; n >= 1; --n) max_end_[n] = std::max(max_end_[2 * n], max_end_[2 * n + 1]);
}

void OverlapIndex::Find(int64_t s, int64_t e, std::vector<size_t>& out) const {
  out.clear();
  if (ids_.empty()) return;
  // Sorted by start, the candidates are those before limit. Those starting
  // at s or later end after s, being non-empty; of those starting earlier
  // the tree finds the ones that end after s.
  const size_t limit = std::lower_bound(starts_.begin(), starts_.end(), e) - starts_.begin();
  const size_t later = std::lower_bound(starts_.begin(), starts_.end(), s) - starts_.begin();
  // Only spans starting before both s and e need the tree's end test.
  collect(1, 0, leaves_, std::min(later, limit), s, out);
  for (size_t k = later; k < limit; ++k) out.push_back(ids_[k]);
  std::sort(out.begin(), out.end());
}

void OverlapIndex::collect(size_t node, size_t lo, size_t hi, size_t limit, int64_t s, std::vector<size_t>& out) const {
  // A subtree whose latest end is at or before s cannot overlap, and merely touching s does not
  // count.
  if (lo >= limit || max_end_[node] <= s) return;
  if (hi - lo == 1) {
    out.push_back(ids_[lo]);
    return;
  }
  const size_t mid = (lo + hi) / 2;
  collect(2 * node, lo, mid, limit, s, out);
  collect(2 * node + 1, mid, hi, limit, s, out);
}

}  // namespace tarvo::engine::internal
