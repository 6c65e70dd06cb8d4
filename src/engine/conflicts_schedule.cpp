#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_set>

#include "engine/conflict_pairs.h"
#include "engine/conflicts.h"
#include "engine/internal/busy.h"
#include "engine/internal/invalid_input.h"
#include "engine/internal/time.h"

namespace tarvo::engine {
namespace {

using namespace internal;

// Each enabled busy window as a block on every horizon day it applies to.
std::vector<Block> BusyBlocks(const std::vector<Constraint>& constraints, const std::vector<std::string>& days,
                              const absl::TimeZone& zone) {
  std::vector<int> weekdays;
  for (const std::string& d : days) weekdays.push_back(Weekday(d));
  std::vector<Block> out;
  for (const Constraint& c : constraints) {
    const ConstraintPayload& p = c.payload;
    if (!c.enabled || p.type != "busy_window") continue;
    for (size_t i = 0; i < days.size(); ++i) {
      const bool applies = p.date.empty() ? (p.weekday && *p.weekday == weekdays[i]) : p.date == days[i];
      if (!applies) continue;
      Block b;
      b.id = fmt::format("busy-{}-{}", c.id, days[i]);
      b.title = p.labelOr("固定占用");
      b.category = "work";
      b.start_utc = UTCInstantAt(days[i], ParseClock(p.start), zone);
      b.end_utc = UTCInstantAt(days[i], ParseClock(p.end), zone);
      b.priority = "high";
      b.pinned = true;
      b.origin = "fixed";
      out.push_back(std::move(b));
    }
  }
  return out;
}

bool Dropped(const Block& b) { return b.status == "cancelled" || b.status == "skipped"; }

bool Identical(const Block& a, const Block& b) {
  return a.start_utc == b.start_utc && a.end_utc == b.end_utc && a.title == b.title;
}

std::vector<ScheduleConflict> Find(const std::vector<Block>& proposed, const std::vector<Constraint>& constraints,
                                   const std::vector<Block>& existing, std::string_view horizon_start, int64_t days,
                                   std::string_view zone_name) {
  const absl::TimeZone zone = LoadZone(zone_name);
  const std::vector<Block> busy = BusyBlocks(constraints, Days(horizon_start, days, zone), zone);
  // The proposed blocks, then the busy windows.
  auto proposed_at = [&](size_t i) -> const Block& {
    return i < proposed.size() ? proposed[i] : busy[i - proposed.size()];
  };

  auto skip = [](const Block& p, const Block& x) {
    return LinkedExempt(p, x) || Dropped(p) || Dropped(x) || Identical(p, x);
  };
  auto p_spans = ParseSpans(proposed);
  for (const Block& b : busy) p_spans.push_back(TryParseSpan(b));
  const auto x_spans = ParseSpans(existing);
  RaiseLikeWalk(proposed_at, p_spans, existing, x_spans, skip);

  std::vector<std::optional<Span>> live = x_spans;
  std::vector<char> x_links(existing.size());  // only linked blocks can be exempt
  for (size_t i = 0; i < existing.size(); ++i) {
    if (Dropped(existing[i])) live[i].reset();
    x_links[i] = !existing[i].parallel_with.empty();
  }
  const OverlapIndex index(live);

  struct Hit {
    size_t p, x;
    int64_t start, end;
  };
  std::vector<Hit> hits;
  std::unordered_set<std::string> seen;
  std::string key;
  std::vector<size_t> found;
  for (size_t i = 0; i < p_spans.size(); ++i) {
    const Block& p = proposed_at(i);
    if (!p_spans[i] || Dropped(p)) continue;
    const Span ps = *p_spans[i];
    const bool p_links = !p.parallel_with.empty();
    index.Find(ps.start, ps.end, found);
    // Found blocks are live, and only blocks of equal spans can be identical.
    for (size_t k : found) {
      const Block& x = existing[k];
      const Span xs = *x_spans[k];
      if ((p_links || x_links[k]) && LinkedExempt(p, x)) continue;
      if (xs.start == ps.start && xs.end == ps.end && Identical(p, x)) continue;
      const int64_t s = std::max(ps.start, xs.start), e = std::min(ps.end, xs.end);
      if (s >= e) continue;
      // The same collision reported through another pair of blocks adds nothing.
      key.clear();
      fmt::format_to(std::back_inserter(key), "{}|{}|{}|{}", p.title, x.title, s, e);
      if (!seen.insert(key).second) continue;
      hits.push_back({i, k, s, e});
    }
  }
  InstantTexts text;
  std::vector<ScheduleConflict> out;
  out.reserve(hits.size());
  for (const Hit& h : hits) out.push_back({proposed_at(h.p), existing[h.x], text(h.start), text(h.end)});
  return out;
}

}  // namespace

Result<std::vector<ScheduleConflict>> ScheduleConflicts(const std::vector<Block>& proposed,
                                                        const std::vector<Constraint>& constraints,
                                                        const std::vector<Block>& existing,
                                                        std::string_view horizon_start, int64_t days,
                                                        std::string_view zone) {
  return Boundary([&] { return Find(proposed, constraints, existing, horizon_start, days, zone); });
}

}  // namespace tarvo::engine
