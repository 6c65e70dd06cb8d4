// Placing the occurrences of one task: how many it wants, where each one
// fits best, and how a splittable one is spread over pieces.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <span>

#include "engine/internal/diagnostics.h"
#include "engine/internal/intervals.h"
#include "engine/internal/solver.h"

namespace tarvo::engine::internal {
namespace {

// Score tiers: leaving the period outweighs a mutex hit, a mutex hit outweighs a later day, and a
// later day outweighs a short piece. Within a day the score is the start minute plus its early
// cost.
constexpr int64_t kMinPiece = 25;
constexpr int64_t kOutsidePeriodCost = 1'000'000;
constexpr int64_t kMutexCost = 100'000;
constexpr int64_t kDayCost = 10'000;
constexpr int64_t kShortPieceCost = 5'000;

// A start at 400 adds 10·20 = 200; a start at 420 or later adds nothing.
int64_t EarlyCost(int64_t t) { return t < kDefaultDayStart ? 10 * (kDefaultDayStart - t) : 0; }

// No candidate scores below this on day d: t + early cost is at least 420.
int64_t ScoreFloor(size_t d) { return kDefaultDayStart + kDayCost * static_cast<int64_t>(d); }

}  // namespace

// Day names are compared with earliest_start and deadline as text, and both ends are inclusive.
// pinned is padded to the horizon so days without kept blocks read 0.
Solver::TaskDays Solver::DaysOf(const TaskDef& t) const {
  TaskDays td;
  td.restricted = !t.earliest_start.empty() || !t.deadline.empty() || !t.weekdays.empty();
  if (td.restricted) {
    td.allowed.resize(days_.size());
    for (const Day& d : days_)
      td.allowed[d.index] =
          (t.earliest_start.empty() || d.name >= t.earliest_start) && (t.deadline.empty() || d.name <= t.deadline) &&
          (t.weekdays.empty() || std::find(t.weekdays.begin(), t.weekdays.end(), d.weekday) != t.weekdays.end());
  }
  if (auto it = pinned_.find(t.key); it != pinned_.end()) td.pinned = it->second.days;
  td.pinned.resize(days_.size());
  return td;
}

// A past day stays usable only for a task that has a kept block on it.
bool Solver::Blocked(const TaskDays& td, size_t d) const { return days_[d].full || (days_[d].past && !td.pinned[d]); }

// With weekdays, the count is capped by allowed, unblocked days in the chunk. Otherwise a short
// chunk scales the count to its length, rounding half up with a minimum of 1: count 3 over 4 days
// gives floor(1.71+0.5) = 2. It is then capped by the chunk's unblocked days.
int64_t Solver::ChunkWanted(const TaskDef& t, const TaskDays& td, size_t begin, size_t end) const {
  const int64_t n = static_cast<int64_t>(end - begin);
  if (!t.weekdays.empty()) {
    int64_t usable = 0;
    for (size_t d = begin; d < end; ++d)
      if (td.allowed[d] && !Blocked(td, d)) ++usable;
    return std::min(t.frequency.count, usable);
  }
  int64_t c = t.frequency.count;
  if (n < 7) c = std::max<int64_t>(1, static_cast<int64_t>(std::floor(static_cast<double>(c) * n / 7 + 0.5)));
  int64_t k = 0;
  for (size_t d = begin; d < end; ++d)
    if (Blocked(td, d)) ++k;
  return k == 0 ? c : std::min(c, n - k);
}

// "once" wants one unless no day is allowed, and "daily" wants one per allowed, unblocked day. Any
// other type sums ChunkWanted over 7-day chunks counted from the first horizon day.
int64_t Solver::Wanted(const TaskDef& t, const TaskDays& td) const {
  const std::string& type = t.frequency.type;
  if (type == "once")
    return td.restricted && std::find(td.allowed.begin(), td.allowed.end(), 1) == td.allowed.end() ? 0 : 1;
  if (type == "daily") {
    int64_t n = 0;
    for (size_t d = 0; d < days_.size(); ++d)
      if ((!td.restricted || td.allowed[d]) && !Blocked(td, d)) ++n;
    return n;
  }
  int64_t w = 0;
  for (size_t b = 0; b < days_.size(); b += 7) w += ChunkWanted(t, td, b, std::min(b + 7, days_.size()));
  return w;
}

void Solver::PlaceTask(size_t ti) {
  const TaskDef& t = in_.task_defs[ti];
  TaskRun run;
  run.task = &t;
  run.days = DaysOf(t);
  // Kept-block days count as occupied, so no placed occurrence joins them.
  run.occupied = run.days.pinned;
  auto pe = pinned_.find(t.key);
  // Kept blocks count toward the wanted total from the start.
  int64_t placed = pe == pinned_.end() ? 0 : pe->second.count;
  run.pref = PreferredPeriod(t, enabled_);
  if (run.pref) {
    const Period* named = FindPeriod(run.pref->period);
    run.periodLabel = named ? std::string(named->label) : run.pref->period;
  }

  if (run.days.restricted && std::find(run.days.allowed.begin(), run.days.allowed.end(), 1) == run.days.allowed.end()) {
    target_[ti] = 0;
    Raise(NoDaysViolation(t));
    return;
  }
  const int64_t wanted = Wanted(t, run.days);
  // Even when placement is abandoned, the target still records the wanted minutes.
  if (!missingDeps_[ti].empty()) {
    target_[ti] = wanted * t.duration_min;
    Raise(MissingDependencyViolation(t, missingDeps_[ti]));
    return;
  }
  std::vector<std::string> unfinished;
  for (const std::string& key : knownDeps_[ti]) {
    const TaskDef& dep = in_.task_defs[taskByKey_.at(key)];
    auto it = tally_.find(key);
    const int64_t have = it == tally_.end() ? 0 : it->second.minutes;
    // A dependency is unfinished when its tallied minutes fall short of its own wanted count times
    // its duration, worked out from its own days.
    if (have < Wanted(dep, DaysOf(dep)) * dep.duration_min) unfinished.push_back(dep.title);
  }
  if (!unfinished.empty()) {
    target_[ti] = wanted * t.duration_min;
    Raise(UnfinishedDependencyViolation(t, unfinished));
    return;
  }
  for (const std::string& key : knownDeps_[ti]) {
    auto it = tally_.find(key);
    if (it == tally_.end() || !it->second.hasEnd) continue;
    // The earliest start is the latest end over all dependencies plus the gap, e.g. an end at
    // 10:00 with gap 15 gives 10:15.
    const int64_t at = it->second.latestMs + gap_ * 60'000;
    if (!run.depTime || at > *run.depTime) run.depTime = at;
  }
  if (run.depTime) {
    run.depDay = LocalDayOfMs(*run.depTime, zone_);
    run.beforeDep.resize(days_.size());
    // Days before the dependency's local day are found by comparing names as text.
    for (const Day& d : days_) run.beforeDep[d.index] = d.name < *run.depDay;
  }
  run.capSlot = CapSlot(t.category);
  run.tally = &tally_[t.key];
  // A rule concerns the task when either side equals its key (task rules) or its category; the
  // opposite side is kept.
  for (const MutexRule& r : mutex_) {
    const std::string& mine = r.byTask ? t.key : t.category;
    if (mine == r.a)
      run.mutexes.push_back({&r, r.b});
    else if (mine == r.b)
      run.mutexes.push_back({&r, r.a});
  }

  int64_t w = 0;
  // Each chunk is filled on its own, and kept blocks inside it lower the need: wanted 3 with one
  // kept day places 2 more. A failed PlaceOne ends only that chunk.
  if (t.frequency.type == "per_week") {
    for (size_t b = 0; b < days_.size(); b += 7) {
      const Chunk chunk{b, std::min(b + 7, days_.size())};
      const int64_t wc = ChunkWanted(t, run.days, chunk.begin, chunk.end);
      w += wc;
      int64_t need = wc;
      for (size_t d = chunk.begin; d < chunk.end; ++d)
        if (run.days.pinned[d]) --need;
      for (int64_t k = 0; k < need && PlaceOne(run, chunk); ++k) ++placed;
    }
  } else {
    w = wanted;
    while (placed < w && PlaceOne(run, std::nullopt)) ++placed;
  }

  // Today may simply be too far gone for a daily task: skip it, once.
  if (t.frequency.type == "daily" && placed < w && todayCut_) {
    // Today counts as skippable when it is not before the dependency day and, if it lies in the
    // horizon, it is free, usable and allowed. Outside the horizon only an unrestricted task
    // qualifies. One occurrence then leaves the target.
    auto it = dayIndex_.find(*todayCut_);
    bool open = !run.depDay || *todayCut_ >= *run.depDay;
    if (it != dayIndex_.end()) {
      const size_t d = it->second;
      open =
          open && !run.occupied[d] && !days_[d].full && !days_[d].past && (!run.days.restricted || run.days.allowed[d]);
    } else {
      open = open && !run.days.restricted;
    }
    if (open) {
      --w;
      compromises_.push_back(TodaySkippedCompromise(t));
    }
  }
  target_[ti] = w * t.duration_min;
  // Tasks in dailyMutex_ get no shortfall violation here. The violation names the first cap on the
  // task's category, if any.
  if (placed < w && !dailyMutex_.contains(t.key)) {
    const Constraint* cap = nullptr;
    for (const Constraint* c : caps_)
      if (c->payload.category == t.category) {
        cap = c;
        break;
      }
    Raise(StillMissingViolation(t, w - placed, cap ? cap->id : "",
                                cap ? std::optional<std::string>(t.category) : std::nullopt));
  }
}

// Occupied days and remaining caps are not checked here; callers test them separately.
bool Solver::DayClosed(const TaskRun& run, size_t d) const {
  const Day& day = days_[d];
  return day.past || day.full || (run.days.restricted && !run.days.allowed[d]) || (run.depDay && run.beforeDep[d]);
}

// Writes the day's free intervals of at least min_len into free_. A custom preference recomputes
// them from scratch: its bounds are clipped to the non-quiet hours unless quiet time is allowed
// (300–600 becomes 360–600), then intersected with the active windows or the whole day, then every
// blocked span is removed.
void Solver::FreeIntervals(const TaskRun& run, size_t d, int64_t min_len) {
  Day& day = days_[d];
  auto keep = [&](const Interval& iv) { return iv.start < iv.end && iv.end - iv.start >= min_len; };
  if (!run.pref || !run.pref->custom) {
    // The day's open time is kept up to date as blocks are laid down, so
    // only the spans blocked since the last look are taken away.
    SubtractEach(day.open, std::span(day.blocked).subspan(day.openCuts), cut_);
    day.openCuts = day.blocked.size();
    free_.clear();
    std::copy_if(day.open.begin(), day.open.end(), std::back_inserter(free_), keep);
    return;
  }
  int64_t p = run.pref->bounds.start, q = run.pref->bounds.end;
  if (!run.pref->allowQuiet) p = std::max(p, kQuietEnd), q = std::min(q, kQuietStart);
  base_.clear();
  auto clip = [&](const Interval& iv) {
    const Interval c{std::max(iv.start, p), std::min(iv.end, q)};
    if (c.start < c.end) base_.push_back(c);
  };
  if (day.hasActiveCons)
    for (const Interval& iv : day.active) clip(iv);
  else
    clip(run.pref->allowQuiet ? Interval{0, 1440} : Interval{kQuietEnd, kQuietStart});
  SubtractIntervalsInto(base_, day.blocked, free_, cut_);
  std::erase_if(free_, [&](const Interval& iv) { return !keep(iv); });
}

// Overlapping spans keep distance −1 and so always hit. Touching counts as distance 0: another
// block ending at 600 with the span starting at 610 gives 10, a hit under a gap of 15.
const Solver::MutexRule* Solver::MutexHit(const TaskRun& run, size_t d, const Interval& span) const {
  for (const Involved& inv : run.mutexes) {
    for (const DayBlock& db : days_[d].blocks) {
      if ((inv.rule->byTask ? db.task_key : db.category) != inv.other) continue;
      if (inv.rule->sameDay) return inv.rule;
      int64_t distance = -1;
      if (db.span.start >= span.end)
        distance = db.span.start - span.end;
      else if (db.span.end <= span.start)
        distance = span.start - db.span.end;
      if (distance < mutexGap_) return inv.rule;
    }
  }
  return nullptr;
}

// A span is outside when under 80% of it overlaps the bounds: 45 of 60 minutes is below 48, so it
// is outside.
bool Solver::OutsidePeriod(const TaskRun& run, const Interval& span) const {
  if (!run.pref) return false;
  const int64_t overlap =
      std::max<int64_t>(0, std::min(span.end, run.pref->bounds.end) - std::max(span.start, run.pref->bounds.start));
  return static_cast<double>(overlap) < 0.8 * static_cast<double>(span.end - span.start);
}

// Calls f(span, hit rule or null) for every admissible candidate of day d for
// a piece of `duration` minutes needing `needed` minutes of room; returns
// whether there was any.
template <class F>
bool Solver::ForEachCandidate(TaskRun& run, size_t d, int64_t duration, int64_t needed, F&& f) {
  const TaskDef& t = *run.task;
  const Day& day = days_[d];
  // With min(duration, kMinPiece) as the minimum length, a splittable task still sees pieces that
  // are shorter than its whole duration.
  FreeIntervals(run, d, std::min(duration, kMinPiece));
  // Starts that keep the mutex gap to the other side's blocks.
  mutexStarts_.clear();
  // Starts that sit just past the gap on either side of each opposing block: a block 600–660 with
  // gap 15 and duration 30 yields 675 and 555.
  for (const Involved& inv : run.mutexes)
    for (const DayBlock& db : day.blocks) {
      if ((inv.rule->byTask ? db.task_key : db.category) != inv.other) continue;
      mutexStarts_.push_back(db.span.end + mutexGap_);
      mutexStarts_.push_back(db.span.start - mutexGap_ - duration);
    }
  bool any = false;
  for (const Interval& fr : free_) {
    starts_.clear();
    // Candidate starts are the free interval's start plus 420, the mutex starts and the preference
    // start when they fall strictly inside it, sorted and deduplicated.
    starts_.push_back(fr.start);
    auto inside = [&](int64_t x) {
      if (fr.start < x && x < fr.end) starts_.push_back(x);
    };
    inside(kDefaultDayStart);
    for (int64_t x : mutexStarts_) inside(x);
    if (run.pref) inside(run.pref->bounds.start);
    std::sort(starts_.begin(), starts_.end());
    starts_.erase(std::unique(starts_.begin(), starts_.end()), starts_.end());

    for (const int64_t s : starts_) {
      const int64_t room = fr.end - s;
      if (room < needed) continue;
      int64_t length = std::min(duration, room);
      // A splittable piece is also capped by the category's remaining minutes on that day.
      if (t.splittable && run.capSlot >= 0) length = std::min(length, Remaining(d, run.capSlot));
      // A capped piece shorter than kMinPiece is dropped unless it covers the whole duration.
      if (t.splittable && length < kMinPiece && length < duration) continue;
      const Interval span{s, s + length};
      // Starts before now or before the dependency time are skipped; the instant is computed only
      // when one of the two exists.
      if (in_.now_ms || run.depTime) {
        const int64_t at = InstantAt(d, s);
        if ((in_.now_ms && at < *in_.now_ms) || (run.depTime && at < *run.depTime)) continue;
      }
      const MutexRule* hit = MutexHit(run, d, span);
      // Hard hits are excluded, while soft hits reach f to be scored.
      if (hit && hit->hard) continue;
      any = true;
      f(span, hit);
    }
  }
  return any;
}

// Commits the piece, marks its day occupied, and records compromises when the piece lies outside
// the period or meets a soft rule, naming it "eng-n".
void Solver::PlacePiece(TaskRun& run, const Candidate& c) {
  const TaskDef& t = *run.task;
  Entry e;
  e.task = &t;
  e.id = NextId();
  e.start = InstantAt(c.day, c.span.start);
  e.end = InstantAt(c.day, c.span.end);
  e.engineShaped = FormatsInEngineShape(e.start);
  Commit(e, c.day, c.span, t.key, t.category, run.capSlot, run.tally, "");
  run.occupied[c.day] = 1;
  const bool outside = OutsidePeriod(run, c.span);
  const MutexRule* hit = MutexHit(run, c.day, c.span);
  if (!outside && !(hit && hit->soft)) return;
  const std::string id = "eng-" + std::to_string(e.id);
  if (outside) compromises_.push_back(OutsidePeriodCompromise(id, t, run.periodLabel));
  if (hit && hit->soft) compromises_.push_back(SoftMutexCompromise(id, t, hit->id));
}

// Finds the best-scoring candidate over the open days from the cursor, or over the chunk, and
// places it. A shortened splittable piece then has its remainder placed as well.
bool Solver::PlaceOne(TaskRun& run, const std::optional<Chunk>& chunk) {
  const TaskDef& t = *run.task;
  const int64_t duration = t.duration_min;
  // A splittable task needs only room for a minimal piece; a non-splittable one needs its whole
  // duration.
  const int64_t needed = t.splittable ? std::min(duration, kMinPiece) : duration;
  const size_t begin = chunk ? std::max(chunk->begin, run.cursor) : run.cursor;
  const size_t end = chunk ? chunk->end : days_.size();

  Candidate best;
  size_t firstOpen = end, examined = begin;
  for (size_t d = begin; d < end; ++d) {
    // If day 0 holds a best score of 900, day 1's floor of 10420 already exceeds it, so the search
    // stops.
    if (best.day >= 0 && ScoreFloor(d) >= best.score) break;  // no later day can do better
    examined = d + 1;
    if (DayClosed(run, d) || run.occupied[d]) continue;
    if (run.capSlot >= 0 && Remaining(d, run.capSlot) < needed) continue;
    const bool any = ForEachCandidate(run, d, duration, needed, [&](const Interval& span, const MutexRule* hit) {
      int64_t score = span.start + EarlyCost(span.start) + kDayCost * static_cast<int64_t>(d);
      if (OutsidePeriod(run, span)) score += kOutsidePeriodCost;
      if (hit) score += kMutexCost;
      if (t.splittable && span.end - span.start < duration) score += kShortPieceCost;
      if (best.day < 0 || score < best.score) best = {static_cast<int>(d), span, score};
    });
    if (any && firstOpen == end) firstOpen = d;
    // A score on day d with no penalty stays below 10000·d + 4200, under every later day's floor,
    // so a non-splittable task stops here.
    if (!t.splittable && best.day >= 0 && best.score < kMutexCost) break;
  }
  // Days this task found closed stay closed while it is being placed: only
  // its own blocks change the model meanwhile, and they close their days.
  if (begin == run.cursor) run.cursor = std::min(firstOpen, examined);
  if (best.day < 0) return false;

  PlacePiece(run, best);
  const int64_t length = best.span.end - best.span.start;
  if (t.splittable && length < duration) PlaceRemainder(run, best.day, duration - length, chunk);
  return true;
}

// Places the rest of a split occurrence piece by piece, each up to the whole remainder. It tries
// first_day, then, for tasks that are not daily, the other unoccupied days of the chunk in order,
// and takes the first day with any candidate. There, a candidate without a mutex hit is preferred,
// and days carry no cost. A leftover on today is a compromise; anywhere else it is a violation.
void Solver::PlaceRemainder(TaskRun& run, size_t first_day, int64_t remainder, const std::optional<Chunk>& chunk) {
  const TaskDef& t = *run.task;
  const bool daily = t.frequency.type == "daily";
  auto inChunk = [&](size_t d) { return !chunk || (d >= chunk->begin && d < chunk->end); };
  while (remainder >= 1) {
    const int64_t needed = std::min(remainder, kMinPiece);
    Candidate unhit, softHit;
    auto tryDay = [&](size_t d) {
      if (!inChunk(d) || DayClosed(run, d)) return false;
      if (run.capSlot >= 0 && Remaining(d, run.capSlot) < needed) return false;
      return ForEachCandidate(run, d, remainder, needed, [&](const Interval& span, const MutexRule* hit) {
        int64_t score = span.start + EarlyCost(span.start);
        if (OutsidePeriod(run, span)) score += kOutsidePeriodCost;
        Candidate& slot = hit ? softHit : unhit;
        if (slot.day < 0 || score < slot.score) slot = {static_cast<int>(d), span, score};
      });
    };
    bool found = tryDay(first_day);
    if (!daily)
      for (size_t d = 0; !found && d < days_.size(); ++d)
        if (d != first_day && !run.occupied[d]) found = tryDay(d);
    // No day had room for even a minimal piece, so the remainder stays unplaced.
    if (!found) break;
    const Candidate& piece = unhit.day >= 0 ? unhit : softHit;
    PlacePiece(run, piece);
    remainder -= piece.span.end - piece.span.start;
  }
  if (remainder <= 0) return;
  if (todayCut_ && days_[first_day].name == *todayCut_)
    compromises_.push_back(TodayPartialCompromise(t, remainder));
  else
    Raise(SplitRemainderViolation(t, remainder));
}

}  // namespace tarvo::engine::internal
