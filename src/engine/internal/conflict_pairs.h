// Finding the overlapping pairs of two block lists without comparing every
// pair, while failing on malformed instants exactly where a pair-by-pair
// walk would.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/internal/time.h"
#include "engine/types.h"

namespace tarvo::engine::internal {

struct Span {
  int64_t start = 0;
  int64_t end = 0;
};

// The block's instants in milliseconds; nothing when either is malformed.
std::optional<Span> TryParseSpan(const Block& b);

// The instants of each block, in order.
std::vector<std::optional<Span>> ParseSpans(const std::vector<Block>& blocks);

// Spans of one list, indexed for the question "which overlap [s, e)?".
class OverlapIndex {
 public:
  // Absent and empty spans (end not after start) are never found.
  explicit OverlapIndex(const std::vector<std::optional<Span>>& spans);

  // Sets out to the indices, ascending, of the spans with start < e and
  // s < end.
  void Find(int64_t s, int64_t e, std::vector<size_t>& out) const;

 private:
  void collect(size_t node, size_t lo, size_t hi, size_t limit, int64_t s, std::vector<size_t>& out) const;

  std::vector<int64_t> starts_;   // ascending
  std::vector<size_t> ids_;       // list index of each sorted span
  std::vector<int64_t> max_end_;  // segment tree over the sorted ends
  size_t leaves_ = 0;
};

// A walk over every pair (p, x), in order, reads both blocks' instants
// (p's first) unless skip(p, x); raises as that walk would on its first
// malformed instant, and returns when it would read none. p_at(i) is the
// i-th of the p_spans.size() blocks of the first list.
template <class PAt, class Skip>
void RaiseLikeWalk(PAt&& p_at, const std::vector<std::optional<Span>>& p_spans, const std::vector<Block>& xs,
                   const std::vector<std::optional<Span>>& x_spans, Skip&& skip) {
  std::vector<size_t> bad_x;
  for (size_t i = 0; i < xs.size(); ++i)
    if (!x_spans[i]) bad_x.push_back(i);
  bool bad_p = false;
  for (const auto& s : p_spans) bad_p = bad_p || !s;
  if (bad_x.empty() && !bad_p) return;
  auto read = [](const Block& b) {
    ParseInstant(b.start_utc);
    ParseInstant(b.end_utc);
  };
  for (size_t i = 0; i < p_spans.size(); ++i) {
    const Block& p = p_at(i);
    if (!p_spans[i]) {
      for (const Block& x : xs)
        if (!skip(p, x)) read(p);
    } else {
      for (size_t k : bad_x)
        if (!skip(p, xs[k])) read(xs[k]);
    }
  }
}

}  // namespace tarvo::engine::internal
