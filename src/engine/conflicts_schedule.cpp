#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>

#include "engine/conflicts.h"
#include "engine/internal/busy.h"
#include "engine/internal/conflict_pairs.h"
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

// Whether a + "|" + b and c + "|" + d are the same text, without joining
// them.
bool SameJoined(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
  if (a.size() + b.size() != c.size() + d.size()) return false;
  const std::string_view x[] = {a, "|", b}, y[] = {c, "|", d};
  size_t i = 0, j = 0;
  std::string_view u = x[0], v = y[0];
  while (true) {  // of equal length, both run out together
    while (u.empty() && i < 2) u = x[++i];
    while (v.empty() && j < 2) v = y[++j];
    if (u.empty()) return true;
    const size_t n = std::min(u.size(), v.size());
    if (u.substr(0, n) != v.substr(0, n)) return false;
    u.remove_prefix(n);
    v.remove_prefix(n);
  }
}

// A hash of the bytes of a + "|" + b.
size_t JoinedHash(std::string_view a, std::string_view b) {
  uint64_t h = 14'695'981'039'346'656'037u;  // FNV-1a
  for (std::string_view part : {a, std::string_view("|"), b})
    for (unsigned char c : part) h = (h ^ c) * 1'099'511'628'211u;
  return h;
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
    int64_t start, end;  // the overlap
  };
  std::vector<Hit> hits;
  // The same collision reported through another pair of blocks adds
  // nothing: of the overlaps with equal texts "%s|%s|%d|%d" (both titles
  // and the overlap) only the first found counts. The numbers hold no "|",
  // so two such texts are equal when the overlaps are and the titles
  // joined with "|" are.
  auto text_hash = [&](size_t k) {
    const Hit& h = hits[k];
    return JoinedHash(proposed_at(h.p).title, existing[h.x].title) ^
           std::hash<uint64_t>()(static_cast<uint64_t>(h.start) * 31 + static_cast<uint64_t>(h.end));
  };
  auto same_text = [&](size_t a, size_t b) {
    const Hit &x = hits[a], &y = hits[b];
    return x.start == y.start && x.end == y.end &&
           SameJoined(proposed_at(x.p).title, existing[x.x].title, proposed_at(y.p).title, existing[y.x].title);
  };
  std::unordered_set<size_t, decltype(text_hash), decltype(same_text)> seen(0, text_hash, same_text);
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
      hits.push_back({i, k, s, e});
      if (!seen.insert(hits.size() - 1).second) hits.pop_back();
    }
  }

  std::vector<ScheduleConflict> out;
  out.reserve(hits.size());
  for (const Hit& h : hits)
    out.emplace_back(proposed_at(h.p), existing[h.x], FormatInstant(h.start), FormatInstant(h.end));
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
