// The conflict searches as their plain nested walks over every pair: slow,
// but obviously in the order and with the de-duplication the fast searches
// must reproduce. Bad input raises InvalidInput as the engine's own helpers
// do; run them inside internal::Boundary.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/calendar.h"
#include "engine/conflicts.h"
#include "engine/internal/busy.h"
#include "engine/internal/text_order.h"
#include "engine/internal/time.h"

namespace tarvo::engine::testing {

// Turns each enabled busy_window constraint into a pinned "fixed" block on every horizon day it
// applies to. A window applies where its date matches, or, when it has no date, where its weekday
// does. These blocks are appended to this function's own copy of proposed, and then every proposed
// block is walked against every existing one in list order.
inline std::vector<ScheduleConflict> ScheduleWalk(std::vector<Block> proposed,
                                                  const std::vector<Constraint>& constraints,
                                                  const std::vector<Block>& existing, const std::string& start,
                                                  int64_t days, const std::string& zone_name) {
  using internal::ParseInstant;
  const auto zone = internal::LoadZone(zone_name);
  const auto day_list = internal::Days(start, days, zone);
  for (const Constraint& c : constraints) {
    if (!c.enabled || c.payload.type != "busy_window") continue;
    for (const std::string& day : day_list) {
      // Dates match as text, and a dated window never falls back to its weekday.
      if (!(c.payload.date == day || (c.payload.date.empty() && c.payload.weekday == internal::Weekday(day))))
        continue;
      Block b;
      b.id = "busy-" + c.id + "-" + day;
      b.title = c.payload.labelOr("固定占用");
      // Clocks are parsed only for windows that apply to a horizon day, so a bad clock in any
      // other window raises nothing.
      b.start_utc = internal::UTCInstantAt(day, internal::ParseClock(c.payload.start), zone);
      b.end_utc = internal::UTCInstantAt(day, internal::ParseClock(c.payload.end), zone);
      b.category = "work";
      b.priority = "high";
      b.pinned = true;
      b.origin = "fixed";
      proposed.push_back(b);
    }
  }
  auto dropped = [](const Block& b) { return b.status == "cancelled" || b.status == "skipped"; };
  std::vector<ScheduleConflict> out;
  std::set<std::string> seen;
  for (const Block& p : proposed) {
    for (const Block& x : existing) {
      // A pair is skipped for a link, a cancelled or skipped status, or an equal start text, end
      // text and title. All of these checks come before any instant is parsed, so a skipped pair
      // never raises.
      if (internal::LinkedExempt(p, x) || dropped(p) || dropped(x) ||
          (p.start_utc == x.start_utc && p.end_utc == x.end_utc && p.title == x.title))
        continue;
      const int64_t ps = ParseInstant(p.start_utc), pe = ParseInstant(p.end_utc);
      const int64_t xs = ParseInstant(x.start_utc), xe = ParseInstant(x.end_utc);
      const int64_t s = std::max(ps, xs), e = std::min(pe, xe);
      // The overlap runs from the later start to the earlier end, and it is kept only the first
      // time its titles and bounds appear. Because the key joins with "|", "A" with "B|C" matches
      // "A|B" with "C".
      if (s >= e || !seen.insert(fmt::format("{}|{}|{}|{}", p.title, x.title, s, e)).second) continue;
      out.push_back({p, x, internal::FormatInstant(s), internal::FormatInstant(e)});
    }
  }
  return out;
}

// Every plan pair i < j is compared unless the ids are equal or, when the focus is non-empty,
// neither plan is the focus. Unlike ScheduleWalk, identical blocks are skipped only after parsing,
// so they still read their instants.
inline std::vector<PlanConflict> PlanWalk(const std::vector<ConflictPlan>& plans, const std::string& focus) {
  using internal::ParseInstant;
  std::vector<PlanConflict> out;
  for (size_t i = 0; i < plans.size(); ++i) {
    for (size_t j = i + 1; j < plans.size(); ++j) {
      const auto &pi = plans[i], &pj = plans[j];
      if (pi.id == pj.id || (!focus.empty() && pi.id != focus && pj.id != focus)) continue;
      for (const Block& p : pi.blocks) {
        for (const Block& q : pj.blocks) {
          if (internal::LinkedExempt(p, q)) continue;
          const int64_t ps = ParseInstant(p.start_utc), pe = ParseInstant(p.end_utc);
          const int64_t qs = ParseInstant(q.start_utc), qe = ParseInstant(q.end_utc);
          const int64_t length = std::min(pe, qe) - std::max(ps, qs);
          if (length <= 0 || (p.start_utc == q.start_utc && p.end_utc == q.end_utc && p.title == q.title)) continue;
          // Sorting the two plan|block names makes the key independent of plan order, while a and
          // b keep the walk's order.
          std::vector<std::string> keys = {pi.id + "|" + p.id, pj.id + "|" + q.id};
          std::sort(keys.begin(), keys.end());
          PlanConflict c;
          c.key = keys[0] + "::" + keys[1];
          c.a = {pi.id, pi.title, std::make_shared<const Block>(p)};
          c.b = {pj.id, pj.title, std::make_shared<const Block>(q)};
          // Rounds half up: 30 s is 0.5 + 0.5 = 1.0, floored to 1; 60.5 min gives 61.
          c.overlap_min = static_cast<int64_t>(std::floor(static_cast<double>(length) / 60000 + 0.5));
          // The reported span covers both blocks whole, from the earlier start to the later end.
          c.start_utc = internal::FormatInstant(std::min(ps, qs));
          c.end_utc = internal::FormatInstant(std::max(pe, qe));
          c.merged_title = MergedTitle(p.title, q.title);
          out.push_back(c);
        }
      }
    }
  }
  // The sort is stable, so entries with an equal start and key stay in walk order.
  std::stable_sort(out.begin(), out.end(), [](const PlanConflict& x, const PlanConflict& y) {
    if (int c = internal::CompareText(x.start_utc, y.start_utc); c != 0) return c < 0;
    return internal::CompareText(x.key, y.key) < 0;
  });
  return out;
}

}  // namespace tarvo::engine::testing
