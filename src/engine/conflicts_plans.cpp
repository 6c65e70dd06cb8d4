#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/text.h"
#include "engine/conflicts.h"
#include "engine/internal/busy.h"
#include "engine/internal/conflict_pairs.h"
#include "engine/internal/invalid_input.h"
#include "engine/internal/text_order.h"
#include "engine/internal/time.h"

namespace tarvo::engine {
namespace {

using namespace internal;

// What the search needs of one plan's blocks.
struct PlanBlocks {
  std::vector<std::optional<Span>> spans;
  std::vector<char> links;      // only linked blocks can be exempt
  std::string sides;            // "plan|block" of each block, one after another
  std::vector<size_t> side_at;  // where each block's text begins, and the end
  std::vector<std::shared_ptr<const Block>> shared;  // copied for the results once it is in one

  explicit PlanBlocks(const ConflictPlan& p)
      : spans(ParseSpans(p.blocks)), links(p.blocks.size()), shared(p.blocks.size()) {
    side_at.reserve(p.blocks.size() + 1);
    for (size_t a = 0; a < p.blocks.size(); ++a) {
      links[a] = !p.blocks[a].parallel_with.empty();
      side_at.push_back(sides.size());
      sides.append(p.id).append("|").append(p.blocks[a].id);
    }
    side_at.push_back(sides.size());
  }
  std::string_view side(size_t a) const {
    return std::string_view(sides).substr(side_at[a], side_at[a + 1] - side_at[a]);
  }
  const std::shared_ptr<const Block>& result_copy(const ConflictPlan& p, size_t a) {
    if (!shared[a]) shared[a] = std::make_shared<const Block>(p.blocks[a]);
    return shared[a];
  }
};

// A conflict before it is written out: where its two blocks are.
struct Hit {
  size_t i, a, j, b;  // plan and block of each side
  Span span;          // of both blocks
  int64_t length;
};

// What a conflict is sorted by: its start and its key, which lies in the
// text all keys share.
struct SortItem {
  int64_t start;
  size_t key_at, key_size;
  size_t hit;
};

// Start texts order as the instants do unless one lies outside the years
// the engine writes in its own shape.
int CompareStarts(int64_t x, int64_t y) {
  if (x == y) return 0;
  if (FormatsInEngineShape(x) && FormatsInEngineShape(y)) return x < y ? -1 : 1;
  return CompareText(FormatInstant(x), FormatInstant(y));
}

// Merged titles, each made once: a calendar repeats a few titles.
class MergedTitles {
 public:
  const std::string& operator()(std::string_view a, std::string_view b) {
    auto [it, added] = texts_.try_emplace({a, b});
    if (added) it->second = MergedTitle(a, b);
    return it->second;
  }

 private:
  using Titles = std::pair<std::string_view, std::string_view>;
  struct Hash {
    size_t operator()(const Titles& t) const {
      const std::hash<std::string_view> h;
      return h(t.first) * 31 + h(t.second);
    }
  };
  std::unordered_map<Titles, std::string, Hash> texts_;
};

// A byte's place in an order close to the one the collation gives the ASCII
// that ids are made of: punctuation, digits, then letters, a lower case
// letter just before its upper case one; other bytes last.
int Rank(unsigned char c) {
  if (c >= '0' && c <= '9') return 128 + (c - '0');
  if (c >= 'a' && c <= 'z') return 138 + 2 * (c - 'a');
  if (c >= 'A' && c <= 'Z') return 139 + 2 * (c - 'A');
  return c < 128 ? c : 64 + c;
}

// Texts in the order of their bytes' ranks: a guess at the collation's
// order that spares most comparisons with it.
bool GuessedBefore(std::string_view a, std::string_view b) {
  const auto [x, y] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (y == b.end()) return false;
  return x == a.end() || Rank(*x) < Rank(*y);
}

std::vector<PlanConflict> Find(const std::vector<ConflictPlan>& plans, std::string_view focus) {
  std::vector<PlanBlocks> blocks(plans.begin(), plans.end());
  std::map<size_t, OverlapIndex> indexes;  // built for the plans that need one

  std::vector<Hit> hits;
  std::vector<SortItem> order;
  std::string keys;
  std::vector<size_t> found;
  for (size_t i = 0; i < plans.size(); ++i) {
    for (size_t j = i + 1; j < plans.size(); ++j) {
      const ConflictPlan &pi = plans[i], &pj = plans[j];
      if (pi.id == pj.id || (!focus.empty() && pi.id != focus && pj.id != focus)) continue;
      const PlanBlocks &bi = blocks[i], &bj = blocks[j];
      RaiseLikeWalk([&](size_t a) -> const Block& { return pi.blocks[a]; }, bi.spans, pj.blocks, bj.spans,
                    LinkedExempt);
      const OverlapIndex& index = indexes.try_emplace(j, bj.spans).first->second;
      for (size_t a = 0; a < pi.blocks.size(); ++a) {
        const Block& p = pi.blocks[a];
        const auto& ps = bi.spans[a];
        if (!ps) continue;
        index.Find(ps->start, ps->end, found);
        for (size_t b : found) {
          const Block& q = pj.blocks[b];
          const Span& qs = *bj.spans[b];
          const int64_t length = std::min(ps->end, qs.end) - std::max(ps->start, qs.start);
          if (length <= 0 || ((bi.links[a] || bj.links[b]) && LinkedExempt(p, q))) continue;
          // Equal texts mean equal spans; only then are the texts compared.
          if (ps->start == qs.start && ps->end == qs.end && p.start_utc == q.start_utc && p.end_utc == q.end_utc &&
              p.title == q.title)
            continue;
          const Span span{std::min(ps->start, qs.start), std::max(ps->end, qs.end)};
          // The key: both sides in byte order, joined with "::".
          std::string_view first = bi.side(a), second = bj.side(b);
          if (second < first) std::swap(first, second);
          const size_t key_at = keys.size();
          keys.append(first).append("::").append(second);
          order.push_back({span.start, key_at, keys.size() - key_at, hits.size()});
          hits.push_back({i, a, j, b, span, length});
        }
      }
    }
  }
  auto key = [&](const SortItem& o) { return std::string_view(keys).substr(o.key_at, o.key_size); };
  std::stable_sort(order.begin(), order.end(), [&](const SortItem& x, const SortItem& y) {
    if (int c = CompareStarts(x.start, y.start); c != 0) return c < 0;
    return GuessedBefore(key(x), key(y));
  });
  // Within each start the guess stands when every key comes before the next
  // or equals it: the collation orders all of them the same way then, and
  // equal keys are still in the order found.
  for (auto run = order.begin(); run != order.end();) {
    auto end = std::find_if(run, order.end(), [&](const SortItem& o) { return o.start != run->start; });
    for (auto k = run; k + 1 < end; ++k) {
      if (key(*k) == key(k[1]) || CompareText(key(*k), key(k[1])) < 0) continue;
      std::sort(run, end, [&](const SortItem& x, const SortItem& y) {
        const int c = CompareText(key(x), key(y));
        return c != 0 ? c < 0 : x.hit < y.hit;
      });
      break;
    }
    run = end;
  }

  MergedTitles merged;
  std::vector<PlanConflict> out;
  out.reserve(order.size());
  for (const SortItem& o : order) {
    const Hit& h = hits[o.hit];
    const ConflictPlan &pi = plans[h.i], &pj = plans[h.j];
    const Block &p = pi.blocks[h.a], &q = pj.blocks[h.b];
    out.push_back({std::string(key(o)),
                   {pi.id, pi.title, blocks[h.i].result_copy(pi, h.a)},
                   {pj.id, pj.title, blocks[h.j].result_copy(pj, h.b)},
                   (h.length + 30'000) / 60'000,  // half a minute rounds up
                   FormatInstant(h.span.start),
                   FormatInstant(h.span.end),
                   merged(p.title, q.title)});
  }
  return out;
}

// Title parts, trimmed, empty ones dropped.
void AddParts(std::string_view title, std::vector<std::string_view>& parts) {
  size_t from = 0;
  while (true) {
    const size_t plus = title.find('+', from);
    const std::string_view part = trim_space(title.substr(from, plus == std::string_view::npos ? plus : plus - from));
    if (!part.empty() && std::find(parts.begin(), parts.end(), part) == parts.end()) parts.push_back(part);
    if (plus == std::string_view::npos) return;
    from = plus + 1;
  }
}

}  // namespace

std::string MergedTitle(std::string_view a, std::string_view b) {
  std::vector<std::string_view> parts;
  parts.reserve(std::count(a.begin(), a.end(), '+') + std::count(b.begin(), b.end(), '+') + 2);
  AddParts(a, parts);
  AddParts(b, parts);
  size_t size = 0;
  for (std::string_view p : parts) size += (size ? 3 : 0) + p.size();
  std::string out;
  out.reserve(size);
  for (std::string_view p : parts) {
    if (!out.empty()) out += " + ";
    out += p;
  }
  return out;
}

Result<std::vector<PlanConflict>> FindConflicts(const std::vector<ConflictPlan>& plans, std::string_view focus) {
  return Boundary([&] { return Find(plans, focus); });
}

}  // namespace tarvo::engine
