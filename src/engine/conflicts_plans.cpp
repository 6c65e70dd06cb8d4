#include <algorithm>
#include <map>
#include <string>

#include "base/text.h"
#include "engine/conflict_pairs.h"
#include "engine/conflicts.h"
#include "engine/internal/busy.h"
#include "engine/internal/invalid_input.h"
#include "engine/internal/text_order.h"
#include "engine/internal/time.h"

namespace tarvo::engine {
namespace {

using namespace internal;

// A conflict before it is written out: where its two blocks are, and what
// it is sorted by.
struct Hit {
  size_t i, a, j, b;  // plan and block of each side
  Span span;          // of both blocks
  int64_t length;
  std::string start_utc;
  bool engine_shaped;  // start_utc orders as span.start does
  std::string key;
};

// "plan|block" of both sides, in byte order, joined with "::".
std::string PairKey(std::string_view plan_a, std::string_view block_a, std::string_view plan_b,
                    std::string_view block_b) {
  std::string ka, kb;
  ka.reserve(plan_a.size() + block_a.size() + plan_b.size() + block_b.size() + 4);
  ka.append(plan_a).append("|").append(block_a);
  kb.append(plan_b).append("|").append(block_b);
  if (kb < ka) std::swap(ka, kb);
  return ka.append("::").append(kb);
}

std::vector<PlanConflict> Find(const std::vector<ConflictPlan>& plans, std::string_view focus) {
  std::vector<std::vector<std::optional<Span>>> spans;
  std::vector<std::vector<char>> links;  // only linked blocks can be exempt
  for (const ConflictPlan& p : plans) {
    spans.push_back(ParseSpans(p.blocks));
    links.emplace_back(p.blocks.size());
    for (size_t a = 0; a < p.blocks.size(); ++a) links.back()[a] = !p.blocks[a].parallel_with.empty();
  }
  std::map<size_t, OverlapIndex> indexes;  // built for the plans that need one

  std::vector<Hit> hits;
  std::vector<size_t> found;
  InstantTexts text;
  for (size_t i = 0; i < plans.size(); ++i) {
    for (size_t j = i + 1; j < plans.size(); ++j) {
      const ConflictPlan &pi = plans[i], &pj = plans[j];
      if (pi.id == pj.id || (!focus.empty() && pi.id != focus && pj.id != focus)) continue;
      RaiseLikeWalk([&](size_t a) -> const Block& { return pi.blocks[a]; }, spans[i], pj.blocks, spans[j],
                    LinkedExempt);
      const OverlapIndex& index = indexes.try_emplace(j, spans[j]).first->second;
      for (size_t a = 0; a < pi.blocks.size(); ++a) {
        const Block& p = pi.blocks[a];
        const auto& ps = spans[i][a];
        if (!ps) continue;
        index.Find(ps->start, ps->end, found);
        for (size_t b : found) {
          const Block& q = pj.blocks[b];
          const Span& qs = *spans[j][b];
          const int64_t length = std::min(ps->end, qs.end) - std::max(ps->start, qs.start);
          if (length <= 0 || ((links[i][a] || links[j][b]) && LinkedExempt(p, q))) continue;
          // Equal texts mean equal spans; only then are the texts compared.
          if (ps->start == qs.start && ps->end == qs.end && p.start_utc == q.start_utc && p.end_utc == q.end_utc &&
              p.title == q.title)
            continue;
          const Span span{std::min(ps->start, qs.start), std::max(ps->end, qs.end)};
          const std::string& start = text(span.start);
          hits.push_back({i, a, j, b, span, length, start, IsEngineInstant(start), PairKey(pi.id, p.id, pj.id, q.id)});
        }
      }
    }
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& x, const Hit& y) {
    if (x.engine_shaped && y.engine_shaped) {
      if (x.span.start != y.span.start) return x.span.start < y.span.start;
    } else if (int c = CompareText(x.start_utc, y.start_utc); c != 0) {
      return c < 0;
    }
    return CompareText(x.key, y.key) < 0;
  });

  std::vector<PlanConflict> out;
  out.reserve(hits.size());
  for (Hit& h : hits) {
    const ConflictPlan &pi = plans[h.i], &pj = plans[h.j];
    PlanConflict& c = out.emplace_back();
    c.key = std::move(h.key);
    c.a.planId = pi.id;
    c.a.planTitle = pi.title;
    c.a.block = pi.blocks[h.a];
    c.b.planId = pj.id;
    c.b.planTitle = pj.title;
    c.b.block = pj.blocks[h.b];
    c.overlap_min = (h.length + 30'000) / 60'000;  // half a minute rounds up
    c.start_utc = std::move(h.start_utc);
    c.end_utc = text(h.span.end);
    c.merged_title = MergedTitle(c.a.block.title, c.b.block.title);
  }
  return out;
}

// Title parts, trimmed, empty ones dropped.
void AddParts(std::string_view title, std::vector<std::string>& parts) {
  size_t from = 0;
  while (true) {
    const size_t plus = title.find('+', from);
    const std::string_view part = trim_space(title.substr(from, plus == std::string_view::npos ? plus : plus - from));
    if (!part.empty() && std::find(parts.begin(), parts.end(), part) == parts.end()) parts.emplace_back(part);
    if (plus == std::string_view::npos) return;
    from = plus + 1;
  }
}

}  // namespace

std::string MergedTitle(std::string_view a, std::string_view b) {
  std::vector<std::string> parts;
  AddParts(a, parts);
  AddParts(b, parts);
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += " + ";
    out += p;
  }
  return out;
}

Result<std::vector<PlanConflict>> FindConflicts(const std::vector<ConflictPlan>& plans, std::string_view focus) {
  return Boundary([&] { return Find(plans, focus); });
}

}  // namespace tarvo::engine
