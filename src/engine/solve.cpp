/*
 * Turns a SolveInput into a list of placed blocks with violations, compromises and totals. Run
 * calls the stages in the order they rely on: Prepare filters the constraints and builds each
 * day's open, active and busy time, cap budgets and the days of kept blocks; MarkFullDays flags
 * days that are almost wholly busy; fixed appointments and then kept blocks are committed. Each
 * Commit lowers the day's cap budget, extends the task's tally and blocks its span plus the buffer
 * gap. FindCycles records dependency cycles, PlacementOrder puts dependencies first, and PlaceTask
 * places each task in turn. Finish sorts every entry by start and title, turns task entries into
 * engine blocks and hands the totals to SummariseSolve.
 */
#include "engine/solve.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

#include "base/text.h"
#include "engine/internal/busy.h"
#include "engine/internal/diagnostics.h"
#include "engine/internal/intervals.h"
#include "engine/internal/invalid_input.h"
#include "engine/internal/solver.h"
#include "engine/internal/text_order.h"

namespace tarvo::engine {

// A fresh Solver per call, so no state carries from one solve to the next; Boundary turns raised
// invalid input into the Result's error.
Result<SolveOutput> Solve(const SolveInput& in) {
  return internal::Boundary([&] { return internal::Solver(in).Run(); });
}

namespace internal {
namespace {

// Larger numbers than these mean nothing to a calendar and would overflow
// the arithmetic on minutes.
constexpr int64_t kMaxMinutes = 10'000'000;

// Sums the lengths as they stand, so overlapping intervals count twice; {60,120} and {300,330}
// give 90.
int64_t Total(const std::vector<Interval>& ivs) {
  int64_t n = 0;
  for (const Interval& iv : ivs) n += iv.end - iv.start;
  return n;
}

}  // namespace

SolveOutput Solver::Run() {
  Prepare();
  MarkFullDays();
  PlaceFixedBlocks();
  PlaceKeptBlocks();
  FindCycles();
  // One empty slot per task definition, indexed like in_.task_defs and passed on to
  // SummariseSolve.
  target_.assign(in_.task_defs.size(), std::nullopt);
  const std::vector<size_t> order = PlacementOrder();
  // Room for the blocks to come: a task has at most one occurrence a day.
  size_t expected = entries_.size();
  // Each task's wanted count is clamped to the number of days: a task wanting 20 over a 14-day
  // horizon reserves 14, and a negative count reserves none.
  for (size_t ti : order) {
    const TaskDef& t = in_.task_defs[ti];
    expected += static_cast<size_t>(std::clamp<int64_t>(Wanted(t, DaysOf(t)), 0, std::ssize(days_)));
  }
  entries_.reserve(expected);
  for (size_t ti : order) PlaceTask(ti);
  return Finish();
}

// hard_ only ever turns on, so one hard violation marks the whole solve.
void Solver::Raise(Raised r) {
  if (r.hard) hard_ = true;
  violations_.push_back(std::move(r.violation));
}

void Solver::CheckMagnitudes() const {
  auto check = [](std::string_view what, int64_t v) {
    // The bound is inclusive: 10,000,000 passes and -10,000,001 raises "duration_min -10000001 out
    // of range". Disabled constraints are not checked.
    if (v > kMaxMinutes || v < -kMaxMinutes) RaiseInvalid(fmt::format("{} {} out of range", what, v));
  };
  for (const TaskDef& t : in_.task_defs) {
    check("duration_min", t.duration_min);
    check("frequency count", t.frequency.count);
  }
  for (const Constraint& c : in_.constraints) {
    if (!c.enabled) continue;
    if (c.payload.type == "daily_cap") check("max_minutes", c.payload.max_minutes);
    if (c.payload.type == "buffer") check("minutes", c.payload.minutes);
  }
}

void Solver::Prepare() {
  // The zone must be loaded first, since today, the day names and every instant below are read
  // through it; magnitudes are checked before any arithmetic on them.
  zone_ = LoadZone(in_.timezone);
  if (in_.now_ms) today_ = LocalDayOfMs(*in_.now_ms, zone_);
  CheckMagnitudes();
  const std::vector<std::string> names = Days(in_.horizon_start, in_.horizon_days, zone_);

  for (const Constraint& c : in_.constraints) {
    if (!c.enabled) continue;
    // A stale elapsed-time window is replaced by the one for now.
    if (in_.now_ms && c.id == "now-past" && c.payload.type == "busy_window") continue;
    enabled_.push_back(c);
  }
  if (in_.now_ms)
    if (auto cut = NowPast(zone_, names, *in_.now_ms)) enabled_.push_back(std::move(*cut));

  for (const Constraint& c : enabled_) {
    const ConstraintPayload& p = c.payload;
    if (p.type == "daily_cap") {
      caps_.push_back(&c);
      // The first daily_cap of a category fixes its slot and budget; a later cap for the same
      // category joins caps_ but leaves the budget as it was, so caps of 120 then 90 give a budget
      // of 120.
      if (capSlot_.emplace(p.category, static_cast<int>(capMax_.size())).second) capMax_.push_back(p.max_minutes);
    } else if (p.type == "busy_window") {
      busy_.push_back({&c, std::nullopt});
      // Only the first now-past busy window sets todayCut_; later ones are ordinary busy windows.
      if (!todayCut_ && c.id == "now-past") todayCut_ = p.date;
    } else if (p.type == "active_window") {
      active_.push_back({&c, std::nullopt});
    } else if (p.type == "mutex") {
      MutexRule r{c.id, "", "", "", p.mode, p.strength};
      r.sameDay = p.mode == "no_same_day";
      r.hard = p.strength == "hard";
      r.soft = p.strength == "soft";
      if (p.subjects) {
        r.kind = p.subjects->kind;
        // Only the first two subject values name the pair; any further values are ignored.
        if (p.subjects->values.size() > 0) r.a = p.subjects->values[0];
        if (p.subjects->values.size() > 1) r.b = p.subjects->values[1];
      }
      r.byTask = r.kind == "task";
      mutex_.push_back(std::move(r));
    } else if (p.type == "buffer") {
      // The largest buffer wins; with buffers of 5 and 10, gap_ is 10.
      gap_ = std::max(gap_, p.minutes);
    }
  }
  // Mutex spacing is never under 15 minutes, whatever the buffer: buffers of 10 give 15, buffers
  // of 20 give 20.
  mutexGap_ = std::max<int64_t>(gap_, 15);

  const auto& tasks = in_.task_defs;
  for (size_t i = 0; i < tasks.size(); ++i) {
    // A duplicate key maps to its last definition. Titles are trimmed and grouped, so a fixed
    // appointment links to a task only when exactly one task carries that title.
    taskByKey_[tasks[i].key] = i;
    tasksByTitle_[std::string(trim_space(tasks[i].title))].push_back(i);
  }

  // A daily task cannot give up a whole day to a hard same-day mutex.
  for (const MutexRule& r : mutex_) {
    if (r.strength != "hard" || r.mode != "no_same_day" || r.kind != "task") continue;
    // Side a is tried before side b, and the break stops after the first daily side, so a pair of
    // two daily tasks marks and reports only a.
    for (const auto& [side, other] : {std::pair{&r.a, &r.b}, std::pair{&r.b, &r.a}}) {
      auto it = taskByKey_.find(*side);
      if (it == taskByKey_.end() || tasks[it->second].frequency.type != "daily") continue;
      dailyMutex_.insert(*side);
      auto ot = taskByKey_.find(*other);
      Raise(DailyMutexViolation(tasks[it->second], ot == taskByKey_.end() ? *other : tasks[ot->second].title, r.id));
      break;
    }
  }

  BuildDays(names);
  // One budget per day and cap slot, each day starting at its slot's max_minutes; Commit subtracts
  // from these and never checks for going below zero.
  remaining_.assign(days_.size() * capMax_.size(), 0);
  for (size_t d = 0; d < days_.size(); ++d)
    for (size_t s = 0; s < capMax_.size(); ++s) Remaining(d, static_cast<int>(s)) = capMax_[s];

  // Made ids only grow, so only kept blocks can hold a name the counter
  // reaches.
  for (const Block& b : in_.pinned_blocks) {
    // Only ids spelled exactly "eng-" plus a canonical positive number reserve that number, so
    // "eng-7" reserves 7 while "eng-07", "eng-0" and "eng-7x" reserve nothing.
    if (!b.id.starts_with("eng-")) continue;
    int64_t n = 0;
    const char* first = b.id.data() + 4;
    const char* last = b.id.data() + b.id.size();
    if (std::from_chars(first, last, n).ptr == last && n > 0 && b.id == "eng-" + std::to_string(n))
      keptEngineIds_.insert(n);
  }
  pinnedStart_.reserve(in_.pinned_blocks.size());
  for (const Block& b : in_.pinned_blocks) {
    // pinnedStart_ and pinnedDay_ run parallel to in_.pinned_blocks; a block whose local start day
    // lies outside the horizon gets day -1 and is later skipped.
    const int64_t ms = ParseInstant(b.start_utc);
    auto it = dayIndex_.find(LocalDayOfMs(ms, zone_));
    pinnedStart_.push_back(ms);
    pinnedDay_.push_back(it == dayIndex_.end() ? -1 : static_cast<int>(it->second));
  }
  for (size_t i = 0; i < in_.pinned_blocks.size(); ++i) {
    const std::string& key = in_.pinned_blocks[i].task_key;
    // Per task key, counts the kept blocks inside the horizon and marks the days they start on.
    if (key.empty() || pinnedDay_[i] < 0) continue;
    Pinned& pe = pinned_[key];
    ++pe.count;
    pe.days.resize(days_.size());
    pe.days[pinnedDay_[i]] = 1;
  }
}

const Interval& Solver::SpanOf(Timed& t) {
  // The span is parsed on first use and cached, so each constraint's clock texts are read once
  // however many days it applies to.
  if (!t.span) t.span = Interval{ParseClock(t.c->payload.start), ParseClock(t.c->payload.end)};
  return *t.span;
}

void Solver::BuildDays(const std::vector<std::string>& names) {
  days_.resize(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    Day& d = days_[i];
    d.name = names[i];
    d.civil = ParseDay(d.name);
    // The civil midnight taken as if it were UTC; the zone offset is applied only when an instant
    // is asked for.
    d.midnightAsUtc = CivilToMs(d.civil.year, d.civil.month, d.civil.day, 0, 0);
    // With no offset change within days of it, and an offset of whole
    // minutes, a day's instants are its midnight read as UTC, plus the
    // minutes, minus the offset.
    const absl::Time midnight = absl::FromUnixMillis(d.midnightAsUtc);
    const int offset = zone_.At(midnight).offset;
    absl::TimeZone::CivilTransition change;
    // The shortcut is taken only for whole-minute offsets with no transition from 72 hours before
    // midnight until four days after it. An offset of 28,800 seconds is stored as 28,800,000 ms.
    if (offset % 60 == 0 && (!zone_.NextTransition(midnight - absl::Hours(72), &change) ||
                             change.from > absl::CivilSecond(d.civil.year, d.civil.month, d.civil.day + 4, 0, 0, 0)))
      d.steadyOffset = int64_t{offset} * 1000;
    d.index = static_cast<int>(i);
    d.weekday = Weekday(d.civil);
    // Compares day names as text against today's local day name.
    d.past = today_ && d.name < *today_;
    dayIndex_.emplace(d.name, i);

    for (Timed& w : active_) {
      const ConstraintPayload& p = w.c->payload;
      // An empty weekday list means every day.
      if (!p.weekdays.empty() && std::find(p.weekdays.begin(), p.weekdays.end(), d.weekday) == p.weekdays.end())
        continue;
      const Interval& span = SpanOf(w);
      Interval pieces[2] = {span, {0, 0}};
      // A span that wraps midnight is split, so 22:00 to 02:00 becomes 1320 to 1440 and 0 to 120;
      // an equal start and end covers the whole day.
      if (span.start >= span.end) pieces[0] = {span.start, 1440}, pieces[1] = {0, span.end};
      const bool quiet = p.include_quiet || w.c->source == "user";
      for (Interval piece : pieces) {
        // Windows from the user or with include_quiet keep night hours; others are clipped to the
        // span from kQuietEnd to kQuietStart and dropped if nothing remains.
        if (!quiet) piece = {std::max(piece.start, kQuietEnd), std::min(piece.end, kQuietStart)};
        if (piece.start < piece.end) d.active.push_back(piece);
      }
    }
    d.hasActiveCons = !d.active.empty();
    // With no active window the day defaults to kDefaultDayStart until kQuietStart; hasActiveCons
    // records that the default was used.
    if (!d.hasActiveCons) d.active.push_back({kDefaultDayStart, kQuietStart});

    for (size_t k = 0; k < busy_.size(); ++k) {
      const ConstraintPayload& p = busy_[k].c->payload;
      // A dated window applies to that date only, even when it also names a weekday.
      const bool applies = !p.date.empty() ? p.date == d.name : (p.weekday && *p.weekday == d.weekday);
      if (!applies) continue;
      d.busyWindows.push_back(k);
      // A window that does not end after it starts blocks nothing.
      const Interval& span = SpanOf(busy_[k]);
      if (span.start < span.end) d.busy.push_back(span);
    }
    // Room for a typical day's blocks, so that laying them down does not
    // keep growing these lists.
    constexpr size_t kTypicalBlocks = 16;
    d.blocks.reserve(kTypicalBlocks);
    d.blocked.reserve(d.busy.size() + kTypicalBlocks);
    // blocked and open start as copies of busy and active time; Commit extends blocked as blocks
    // are laid down.
    d.blocked = d.busy;
    d.open = d.active;
  }
}

void Solver::MarkFullDays() {
  if (days_.empty()) return;
  // Kept blocks without a task take their time as busy cuts.
  struct DayCut {
    int64_t from, to;
    const std::string* title;
  };
  // Per-day cuts of kept blocks that have no task, gathered once, since such blocks take time
  // without a task of their own.
  std::vector<std::vector<DayCut>> cuts(days_.size());
  const DayWindow window{absl::CivilDay(days_.front().civil.year, days_.front().civil.month, days_.front().civil.day),
                         absl::CivilDay(days_.back().civil.year, days_.back().civil.month, days_.back().civil.day)};
  for (const Block& b : in_.pinned_blocks) {
    if (!b.task_key.empty()) continue;
    ForEachCut(b, zone_, window, [&](const Cut& c) {
      if (auto it = dayIndex_.find(c.day); it != dayIndex_.end()) cuts[it->second].push_back({c.from, c.to, &b.title});
    });
  }
  const std::vector<Interval> whole{{0, 1440}}, daytime{{kDefaultDayStart, kQuietStart}};
  for (Day& d : days_) {
    blocked_.assign(d.busy.begin(), d.busy.end());
    for (const DayCut& c : cuts[d.index]) blocked_.push_back({c.from, c.to});
    SubtractIntervalsInto(whole, blocked_, free_, cut_);
    const int64_t covered = 1440 - Total(free_);
    SubtractIntervalsInto(daytime, blocked_, free_, cut_);
    const int64_t free = Total(free_);
    // A day is full when blocked time covers at least 480 of its 1440 minutes and leaves under 60
    // free minutes of default daytime; a day busy from 09:00 to 18:00 covers 540 and is full only
    // if daytime leaves under an hour.
    if (covered < 480 || free >= 60) continue;
    d.full = true;
    // Named after its longest busy time.
    struct Named {
      int64_t length;
      std::string label;
    };
    std::vector<Named> named;
    for (size_t k : d.busyWindows)
      named.push_back({SpanOf(busy_[k]).end - SpanOf(busy_[k]).start, busy_[k].c->payload.labelOr("既有安排")});
    for (const DayCut& c : cuts[d.index]) named.push_back({c.to - c.from, *c.title});
    // The stable sort keeps busy windows ahead of cuts of equal length, so ties name the earlier
    // window. A full day covers at least 480 minutes, so the list is never empty here.
    std::stable_sort(named.begin(), named.end(), [](const Named& a, const Named& b) { return a.length > b.length; });
    compromises_.push_back(FullDayCompromise(d.name, named.front().label));
  }
}

int64_t Solver::InstantAt(size_t day, int64_t minute) const {
  const Day& d = days_[day];
  // The bounds of -1440 to 2880 stay inside the steady stretch checked in BuildDays; with an
  // offset of 28,800 seconds, minute 540 lands one hour after midnightAsUtc.
  if (d.steadyOffset && minute >= -1440 && minute <= 2880) return d.midnightAsUtc + minute * 60'000 - *d.steadyOffset;
  return UTCMsAt(d.civil, minute, zone_);
}

int64_t Solver::NextId() {
  // Counter values held by kept blocks are skipped, so a made id never repeats a kept "eng-" id.
  do ++idCounter_;
  while (keptEngineIds_.contains(idCounter_));
  return idCounter_;
}

int Solver::CapSlot(const std::string& category) const {
  auto it = capSlot_.find(category);
  // -1 means no cap for the category, and Commit then leaves the budgets alone.
  return it == capSlot_.end() ? -1 : it->second;
}

void Solver::CheckOverlap(const Block& added, size_t day, const Interval& span, const std::string& constraint_id) {
  for (const DayBlock& db : days_[day].blocks) {
    // Spans are half-open, so back-to-back blocks do not clash; only the first clashing block is
    // reported.
    if (!(span.start < db.span.end && db.span.start < span.end)) continue;
    // Only fixed and kept blocks are on the days while these are checked.
    const Block& existing = blocks_[entries_[db.entry].block];
    if (LinkedExempt(added, existing)) continue;
    Raise(OverlapViolation(added, existing, days_[day].name, constraint_id));
    return;
  }
}

void Solver::Commit(const Entry& e, size_t day, const Interval& span, std::string_view task_key,
                    std::string_view category, int cap_slot, Tally* tally, std::string_view end_text) {
  const int64_t length = span.end - span.start;
  // For a kept block past midnight the span ends at 1440, so only its minutes on the start day
  // come off the cap.
  if (cap_slot >= 0) Remaining(day, cap_slot) -= length;
  if (!task_key.empty()) {
    if (!tally) tally = &tally_[std::string(task_key)];
    tally->minutes += length;
    // Ends compare as texts; two the engine wrote compare by time alike.
    const bool shaped = e.task ? FormatsInEngineShape(e.end) : IsEngineInstant(end_text);
    // Engine-shaped ends compare by milliseconds while the tally holds no text; otherwise both
    // sides are compared as texts, formatting a stored millisecond end when no text was kept.
    bool later = !tally->hasEnd;
    if (!later && shaped && tally->latestText.empty())
      later = e.end > tally->latestMs;
    else if (!later)
      later = (shaped ? FormatInstant(e.end) : std::string(end_text)) >
              (tally->latestText.empty() ? FormatInstant(tally->latestMs) : tally->latestText);
    if (later) {
      tally->hasEnd = true;
      tally->latestMs = e.end;
      tally->latestText = shaped ? std::string() : std::string(end_text);
    }
  }
  days_[day].blocks.push_back({entries_.size(), span, task_key, category});
  // The blocked span widens by the buffer on both sides: with gap_ 10, a block from 540 to 600
  // blocks 530 to 610.
  days_[day].blocked.push_back({span.start - gap_, span.end + gap_});
  // The day block records entries_.size() before the push, which is the index this entry receives.
  entries_.push_back(e);
}

void Solver::PlaceFixedBlocks() {
  const auto& tasks = in_.task_defs;
  for (const Constraint& c : enabled_) {
    const ConstraintPayload& p = c.payload;
    if (p.type != "fixed_block") continue;
    const TaskDef* linked = nullptr;
    // A title shared by two tasks links to neither, so the block gets an empty task key.
    if (auto it = tasksByTitle_.find(std::string(trim_space(p.title)));
        it != tasksByTitle_.end() && it->second.size() == 1)
      linked = &tasks[it->second.front()];
    const std::string linkedKey = linked ? linked->key : "";
    std::optional<Interval> span;
    for (Day& d : days_) {
      const bool applies = !p.date.empty() ? p.date == d.name : (p.weekday && *p.weekday == d.weekday);
      if (!applies) continue;
      // Parsed on the first day that applies and reused on every later day.
      if (!span) span = Interval{ParseClock(p.start), ParseClock(p.end)};
      const int64_t start_ms = InstantAt(d.index, span->start);
      // An appointment on a past day, or starting before now, becomes a compromise and places no
      // block.
      if (d.past || (in_.now_ms && start_ms < *in_.now_ms)) {
        compromises_.push_back(FixedBlockPastCompromise(d.name, p.title, linkedKey, c.id));
        continue;
      }
      const int64_t end_ms = InstantAt(d.index, span->end);
      Block& b = blocks_.emplace_back();
      const int64_t id = NextId();
      b.id = "eng-" + std::to_string(id);
      b.task_key = linkedKey;
      b.title = p.title;
      b.category = p.category;
      b.start_utc = FormatInstant(start_ms);
      b.end_utc = FormatInstant(end_ms);
      b.priority = "high";
      b.pinned = true;
      b.origin = "fixed";

      const std::string start_text = FormatClock(span->start), end_text = FormatClock(span->end);
      // Only busy windows with positive length that overlap the appointment count, and the loop
      // breaks after the first, so one clash at most is raised per day.
      for (size_t k : d.busyWindows) {
        const Interval& w = SpanOf(busy_[k]);
        if (w.start >= w.end || !(span->start < w.end && w.start < span->end)) continue;
        const ConstraintPayload& wp = busy_[k].c->payload;
        // The busy window that this appointment itself was made from.
        if (wp.labelOr("") == b.title && wp.start == start_text && wp.end == end_text) continue;
        Raise(FixedClashViolation(d.name, p.title, wp.labelOr("已有占用"), linkedKey, c.id));
        break;
      }
      CheckOverlap(b, d.index, *span, c.id);
      // An Entry with a null task stands for a stored block, here the one just added at the back
      // of blocks_.
      Commit(Entry{nullptr, blocks_.size() - 1, id, start_ms, end_ms, FormatsInEngineShape(start_ms)}, d.index, *span,
             linked ? std::string_view(linked->key) : std::string_view(), p.category, CapSlot(p.category), nullptr,
             b.end_utc);
      if (linked) {
        Pinned& pe = pinned_[linked->key];
        ++pe.count;
        pe.days.resize(days_.size());
        pe.days[d.index] = 1;
      }
    }
  }
}

void Solver::PlaceKeptBlocks() {
  const auto& kept = in_.pinned_blocks;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (pinnedDay_[i] < 0) continue;
    const int64_t end_ms = ParseInstant(kept[i].end_utc);
    // A block that runs past midnight holds the rest of its start day; read
    // as the end's own clock time it would block nothing and give its
    // minutes back to the daily cap.
    const int64_t end_minute = end_ms >= InstantAt(pinnedDay_[i], 1440) ? 1440 : LocalMinutesOfMs(end_ms, zone_);
    // A kept block from 23:00 to 01:00 the next day gets the span 1380 to 1440 on its start day.
    const Interval span{LocalMinutesOfMs(pinnedStart_[i], zone_), end_minute};
    CheckOverlap(kept[i], pinnedDay_[i], span, "");
    blocks_.push_back(kept[i]);
    // Kept blocks carry id 0 here; Finish moves them out with their own ids unchanged.
    Commit(Entry{nullptr, blocks_.size() - 1, 0, pinnedStart_[i], end_ms, IsEngineInstant(kept[i].start_utc)},
           pinnedDay_[i], span, kept[i].task_key, kept[i].category, CapSlot(kept[i].category), nullptr,
           kept[i].end_utc);
  }
}

void Solver::FindCycles() {
  const auto& tasks = in_.task_defs;
  knownDeps_.resize(tasks.size());
  missingDeps_.resize(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i)
    for (const std::string& dep : tasks[i].depends_on) {
      // A task that depends on itself is ignored; keys naming no task go to missingDeps_ rather
      // than the traversal.
      if (dep == tasks[i].key) continue;
      (taskByKey_.contains(dep) ? knownDeps_ : missingDeps_)[i].push_back(dep);
    }

  // Depth-first over the known dependencies, with an explicit stack so that
  // a long chain cannot exhaust the call stack.
  enum State : char { Fresh, OnPath, Done };
  std::unordered_map<std::string, State> state;
  std::vector<std::string> order;
  struct Frame {
    const std::string* key;
    size_t next;
  };
  std::vector<Frame> stack;
  auto enter = [&](const std::string& key) {
    State& s = state[key];
    // Reaching a key still on the current path marks just that key: with a depending on b and b on
    // a, only a becomes cyclic, and b is still placed.
    if (s == OnPath) {
      if (cyclic_.insert(key).second) order.push_back(key);
    } else if (s == Fresh) {
      s = OnPath;
      stack.push_back({&key, 0});
    }
  };
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (knownDeps_[i].empty()) continue;
    enter(tasks[i].key);
    while (!stack.empty()) {
      Frame& f = stack.back();
      // Frame keys point into task keys and knownDeps_, which stay unchanged during the walk, so
      // the pointers remain valid.
      const auto& deps = knownDeps_[taskByKey_.at(*f.key)];
      if (f.next < deps.size()) {
        enter(deps[f.next++]);
      } else {
        state[*f.key] = Done;
        stack.pop_back();
      }
    }
  }
  for (const std::string& key : order) Raise(CycleViolation(tasks[taskByKey_.at(key)]));
}

std::vector<size_t> Solver::PlacementOrder() {
  const auto& tasks = in_.task_defs;
  // Unknown priorities rank -1 so that the comparator can detect them.
  auto rank = [](const std::string& p) { return p == "high" ? 0 : p == "mid" ? 1 : p == "low" ? 2 : -1; };
  std::vector<size_t> sorted(tasks.size());
  std::iota(sorted.begin(), sorted.end(), 0);
  std::stable_sort(sorted.begin(), sorted.end(), [&](size_t x, size_t y) {
    const TaskDef &a = tasks[x], &b = tasks[y];
    // A task without a deadline sorts after every dated one.
    auto deadline = [](const TaskDef& t) { return t.deadline.empty() ? std::string_view("9999-99-99") : t.deadline; };
    const std::string_view da = deadline(a), db = deadline(b);
    if (da != db) return CompareText(da, db) < 0;
    const int ra = rank(a.priority), rb = rank(b.priority);
    // Any pair with an unknown priority compares as equal in both directions, and the stable sort
    // then leaves them in their input order.
    if (ra < 0 || rb < 0) return false;  // an unknown priority ties the rest
    if (ra != rb) return ra < rb;
    if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
    return CompareText(a.key, b.key) < 0;
  });

  // Dependencies first, each task once; cyclic tasks never.
  std::vector<size_t> order;
  std::unordered_set<std::string> visited;
  struct Frame {
    size_t task;
    size_t next;
  };
  std::vector<Frame> stack;
  auto enter = [&](size_t ti) {
    // Cyclic tasks are never entered, so their dependants are still placed, just without them;
    // visited stops a shared dependency from being placed twice.
    if (cyclic_.contains(tasks[ti].key) || !visited.insert(tasks[ti].key).second) return;
    stack.push_back({ti, 0});
  };
  for (size_t ti : sorted) {
    enter(ti);
    while (!stack.empty()) {
      Frame& f = stack.back();
      const auto& deps = knownDeps_[f.task];
      if (f.next < deps.size()) {
        enter(taskByKey_.at(deps[f.next++]));
      } else {
        // Post-order puts a task after its dependencies: if c is sorted first but depends on a,
        // the order is a, then c.
        order.push_back(f.task);
        stack.pop_back();
      }
    }
  }
  return order;
}

SolveOutput Solver::Finish() {
  const auto& tasks = in_.task_defs;
  auto taskIndex = [&](const Entry& e) { return static_cast<size_t>(e.task - tasks.data()); };

  // Minutes placed per task key; occurrences are counted by task first, so
  // that only fixed and kept blocks need their key looked up.
  std::vector<int64_t> placedByTask(tasks.size());
  std::vector<char> hasEntry(tasks.size());
  std::unordered_map<std::string_view, int64_t> placed;
  for (const Entry& e : entries_) {
    const double minutes = static_cast<double>(e.end - e.start) / 60000.0;
    // Rounds half up to whole minutes, so 90,000 ms counts as 2.
    const int64_t rounded = static_cast<int64_t>(std::floor(minutes + 0.5));
    if (e.task) {
      placedByTask[taskIndex(e)] += rounded;
      hasEntry[taskIndex(e)] = 1;
    } else if (const std::string& key = blocks_[e.block].task_key; !key.empty()) {
      placed[key] += rounded;
    }
  }
  // A task's placed minutes join the total only if it has at least one placed entry.
  for (size_t i = 0; i < tasks.size(); ++i)
    if (hasEntry[i] && !tasks[i].key.empty()) placed[tasks[i].key] += placedByTask[i];
  // Only keys of defined tasks reach placedByKey; minutes of fixed or kept blocks under unknown
  // keys are dropped.
  std::unordered_map<std::string, int64_t> placedByKey;
  for (const TaskDef& t : tasks)
    if (auto it = placed.find(t.key); it != placed.end()) placedByKey.emplace(t.key, it->second);

  // The start texts of placed occurrences, made once for the order and the
  // output alike.
  std::vector<std::string> made(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].task) made[i] = FormatInstant(entries_[i].start);
  auto startText = [&](size_t i) -> const std::string& {
    return entries_[i].task ? made[i] : blocks_[entries_[i].block].start_utc;
  };

  // A handful of titles recur on thousands of blocks: rank them once by the
  // text ordering, texts that order as equal sharing a rank.
  std::vector<std::string_view> titles;
  for (const TaskDef& t : tasks) titles.push_back(t.title);
  for (const Block& b : blocks_) titles.push_back(b.title);
  // Exact duplicates go first, then the stable text ordering runs, and titles that compare equal
  // share the same rank below.
  std::sort(titles.begin(), titles.end());
  titles.erase(std::unique(titles.begin(), titles.end()), titles.end());
  std::stable_sort(titles.begin(), titles.end(),
                   [](std::string_view a, std::string_view b) { return CompareText(a, b) < 0; });
  std::unordered_map<std::string_view, int> titleRank;
  // The rank rises only where the text ordering sees a difference, so ranks are dense from 0.
  for (size_t i = 0, rank = 0; i < titles.size(); ++i) {
    if (i > 0 && CompareText(titles[i - 1], titles[i]) != 0) ++rank;
    titleRank.emplace(titles[i], static_cast<int>(rank));
  }
  std::vector<int> taskTitleRank(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) taskTitleRank[i] = titleRank.at(tasks[i].title);

  // By start, then title. Starts the engine wrote order as their times do;
  // compare those by time and leave the rest to the text ordering.
  struct SortKey {
    int64_t start;
    int title;
    uint32_t entry;
  };
  std::vector<SortKey> order;
  order.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    const int rank = e.task ? taskTitleRank[taskIndex(e)] : titleRank.at(blocks_[e.block].title);
    order.push_back({e.start, rank, static_cast<uint32_t>(i)});
  }
  // When every start was written by the engine, times alone decide, with title rank breaking ties.
  if (std::all_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.engineShaped; })) {
    std::stable_sort(order.begin(), order.end(), [](const SortKey& a, const SortKey& b) {
      return a.start != b.start ? a.start < b.start : a.title < b.title;
    });
  } else {
    std::stable_sort(order.begin(), order.end(), [&](const SortKey& a, const SortKey& b) {
      // For a mixed pair the start texts decide, and equal texts fall through to title rank; the
      // stable sort keeps entry order for full ties.
      if (entries_[a.entry].engineShaped && entries_[b.entry].engineShaped) {
        if (a.start != b.start) return a.start < b.start;
      } else if (int c = CompareText(startText(a.entry), startText(b.entry)); c != 0) {
        return c < 0;
      }
      return a.title < b.title;
    });
  }

  SolveOutput out;
  out.blocks.reserve(entries_.size());
  for (const SortKey& k : order) {
    const Entry& e = entries_[k.entry];
    if (!e.task) {
      // Stored blocks are moved out; blocks_ is not read after this.
      out.blocks.push_back(std::move(blocks_[e.block]));
      continue;
    }
    const TaskDef& t = *e.task;
    Block& b = out.blocks.emplace_back();
    b.id = "eng-" + std::to_string(e.id);
    b.task_key = t.key;
    b.title = t.title;
    b.category = t.category;
    b.start_utc = std::move(made[k.entry]);
    b.end_utc = FormatInstant(e.end);
    b.priority = t.priority;
    b.pinned = false;
    b.origin = "engine";
    b.notes = t.notes;
  }
  // Violations and compromises are moved out, leaving the Solver emptied of them.
  out.violations = std::move(violations_);
  out.compromises = std::move(compromises_);
  // The summary gets the task definitions, the targets and the per-key totals, plus whether any
  // hard violation was raised.
  SummariseSolve(out, in_.task_defs, target_, placedByKey, hard_);
  return out;
}

}  // namespace internal
}  // namespace tarvo::engine
