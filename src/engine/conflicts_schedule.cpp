#include <fmt/format.h>

#include <algorithm>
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
  std::vector<Block> ps = proposed;
  for (Block& b : BusyBlocks(constraints, Days(horizon_start, days, zone), zone)) ps.push_back(std::move(b));

  auto skip = [](const Block& p, const Block& x) {
    return LinkedExempt(p, x) || Dropped(p) || Dropped(x) || Identical(p, x);
  };
  const auto p_spans = ParseSpans(ps), x_spans = ParseSpans(existing);
  RaiseLikeWalk(ps, p_spans, existing, x_spans, skip);

  std::vector<std::optional<Span>> live = x_spans;
  for (size_t i = 0; i < existing.size(); ++i)
    if (Dropped(existing[i])) live[i].reset();
  const OverlapIndex index(live);

  std::vector<ScheduleConflict> out;
  std::unordered_set<std::string> seen;
  std::vector<size_t> found;
  for (size_t i = 0; i < ps.size(); ++i) {
    const Block& p = ps[i];
    if (!p_spans[i] || Dropped(p)) continue;
    index.Find(p_spans[i]->start, p_spans[i]->end, found);
    for (size_t k : found) {
      const Block& x = existing[k];
      if (skip(p, x)) continue;
      const int64_t s = std::max(p_spans[i]->start, x_spans[k]->start);
      const int64_t e = std::min(p_spans[i]->end, x_spans[k]->end);
      if (s >= e) continue;
      // The same collision reported through another pair of blocks adds nothing.
      if (!seen.insert(fmt::format("{}|{}|{}|{}", p.title, x.title, s, e)).second) continue;
      out.push_back({p, x, FormatInstant(s), FormatInstant(e)});
    }
  }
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
