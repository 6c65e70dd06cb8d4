// One run of the solver: the day model, the blocks laid down so far and the
// account kept while tasks are placed. Built and driven by Solve.
#pragma once

#include <absl/time/time.h>

#include <cstdint>
#include <string_view>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/internal/diagnostics.h"
#include "engine/internal/periods.h"
#include "engine/internal/time.h"
#include "engine/solve.h"

namespace tarvo::engine::internal {

class Solver {
 public:
  explicit Solver(const SolveInput& in) : in_(in) {}
  SolveOutput Run();

 private:
  // A block on a day with its span in local minutes. The views point into
  // the input (the task, constraint or kept block the block came from), which
  // outlives the run.
  struct DayBlock {
    size_t entry;  // index into entries_
    Interval span;
    std::string_view task_key, category;
  };

  struct Day {
    std::string name;
    CivilDay civil;
    int64_t midnightAsUtc = 0;            // the day's midnight read as UTC
    std::optional<int64_t> steadyOffset;  // ms, when no offset change is near
    int index = 0;
    int weekday = 0;
    std::vector<Interval> active;
    bool hasActiveCons = false;
    std::vector<Interval> busy;
    std::vector<Interval> blocked;    // busy, then every occupied span widened by the gap
    std::vector<Interval> open;       // active minus the first openCuts of blocked
    size_t openCuts = 0;
    std::vector<size_t> busyWindows;  // indices into busy_ of the windows that apply
    std::vector<DayBlock> blocks;
    bool past = false;
    bool full = false;
  };

  // A constraint with clock texts, read when it first applies to a day.
  struct Timed {
    const Constraint* c;
    std::optional<Interval> span;
  };

  struct MutexRule {
    std::string id, kind, a, b, mode, strength;
    bool byTask = false;   // kind "task": sides are task keys, else categories
    bool sameDay = false;  // mode "no_same_day", else a gap is kept
    bool hard = false;
    bool soft = false;
  };

  // What the blocks of one task key add up to so far. The latest end is
  // the greatest end instant as text; an end the engine wrote is kept as ms
  // alone, since such texts order as their times do.
  struct Tally {
    int64_t minutes = 0;
    bool hasEnd = false;
    int64_t latestMs = 0;
    std::string latestText;  // empty when the latest end is engine-written
  };

  // A block of the output. Fixed and kept blocks live in blocks_; an
  // occurrence the solver places is held as its task and times and written
  // out as a Block only once the order of the output is known.
  struct Entry {
    const TaskDef* task = nullptr;  // set for a placed occurrence
    size_t block = 0;               // index into blocks_ otherwise
    int64_t id = 0;                 // n of the placed occurrence's name "eng-n"
    int64_t start = 0, end = 0;     // ms
    bool engineShaped = false;      // its start text is written as the engine writes
  };

  // A mutex rule that involves a task, with the side opposite the task.
  struct Involved {
    const MutexRule* rule;
    std::string other;
  };

  // What holds for a task's days: allowed list and kept-block days.
  struct TaskDays {
    bool restricted = false;
    std::vector<char> allowed;
    std::vector<char> pinned;
  };

  // The state of one task while it is placed.
  struct TaskRun {
    const TaskDef* task = nullptr;
    TaskDays days;
    std::optional<PeriodPref> pref;
    std::string periodLabel;
    std::vector<char> occupied;   // days holding an occurrence
    std::vector<char> beforeDep;  // days before the dependency day
    std::optional<int64_t> depTime;
    std::optional<std::string> depDay;
    int capSlot = -1;
    std::vector<Involved> mutexes;
    Tally* tally = nullptr;
    size_t cursor = 0;  // days before it cannot take an occurrence any more
  };

  struct Candidate {
    int day = -1;
    Interval span;
    int64_t score = 0;
  };

  struct Chunk {
    size_t begin, end;
  };

  // Preparation and the day model (solve.cpp).
  void Prepare();
  void CheckMagnitudes() const;
  void BuildDays(const std::vector<std::string>& names);
  const Interval& SpanOf(Timed& t);
  void MarkFullDays();
  void PlaceFixedBlocks();
  void PlaceKeptBlocks();
  void FindCycles();
  std::vector<size_t> PlacementOrder();
  SolveOutput Finish();

  // UTCMsAt for a day of the horizon, without zone lookups on steady days.
  int64_t InstantAt(size_t day, int64_t minute) const;
  // The number n of the next free name "eng-n".
  int64_t NextId();
  void CheckOverlap(const Block& added, size_t day, const Interval& span, const std::string& constraint_id);
  // Lays an entry down on its day: occupied time, the category's remaining
  // cap and its task's tally (looked up when null). task_key and category
  // are the entry's, as views into the input; end_text is the end instant's
  // text for a fixed or kept block.
  void Commit(const Entry& e, size_t day, const Interval& span, std::string_view task_key, std::string_view category,
              int cap_slot, Tally* tally, std::string_view end_text);
  int CapSlot(const std::string& category) const;
  int64_t& Remaining(size_t day, int slot) { return remaining_[day * capMax_.size() + slot]; }
  void Raise(Raised r);

  // Placement (placement.cpp).
  void PlaceTask(size_t ti);
  TaskDays DaysOf(const TaskDef& t) const;
  bool Blocked(const TaskDays& td, size_t d) const;
  int64_t ChunkWanted(const TaskDef& t, const TaskDays& td, size_t begin, size_t end) const;
  int64_t Wanted(const TaskDef& t, const TaskDays& td) const;
  bool PlaceOne(TaskRun& run, const std::optional<Chunk>& chunk);
  void PlaceRemainder(TaskRun& run, size_t first_day, int64_t remainder, const std::optional<Chunk>& chunk);
  bool DayClosed(const TaskRun& run, size_t d) const;
  void FreeIntervals(const TaskRun& run, size_t d, int64_t min_len);
  template <class F>
  bool ForEachCandidate(TaskRun& run, size_t d, int64_t duration, int64_t needed, F&& f);
  const MutexRule* MutexHit(const TaskRun& run, size_t d, const Interval& span) const;
  bool OutsidePeriod(const TaskRun& run, const Interval& span) const;
  void PlacePiece(TaskRun& run, const Candidate& c);

  const SolveInput& in_;
  absl::TimeZone zone_;
  std::optional<std::string> today_;
  std::optional<std::string> todayCut_;
  std::vector<Constraint> enabled_;
  std::vector<Day> days_;
  std::unordered_map<std::string, size_t> dayIndex_;

  std::vector<const Constraint*> caps_;
  std::unordered_map<std::string, int> capSlot_;
  std::vector<int64_t> capMax_;
  std::vector<int64_t> remaining_;  // per day and cap slot
  std::vector<Timed> busy_;
  std::vector<Timed> active_;
  std::vector<MutexRule> mutex_;
  int64_t gap_ = 0;
  int64_t mutexGap_ = 15;

  std::unordered_map<std::string, size_t> taskByKey_;
  std::unordered_map<std::string, std::vector<size_t>> tasksByTitle_;
  std::vector<std::vector<std::string>> knownDeps_, missingDeps_;
  std::unordered_set<std::string> dailyMutex_;
  std::unordered_set<std::string> cyclic_;
  bool hard_ = false;

  struct Pinned {
    int64_t count = 0;
    std::vector<char> days;
  };
  std::unordered_map<std::string, Pinned> pinned_;
  std::vector<int64_t> pinnedStart_;  // start of every kept block, ms
  std::vector<int> pinnedDay_;        // its horizon day, or -1

  std::vector<Block> blocks_;
  std::vector<Entry> entries_;
  std::unordered_set<int64_t> keptEngineIds_;  // n of every kept block named "eng-n"
  int64_t idCounter_ = 0;
  std::unordered_map<std::string, Tally> tally_;
  std::vector<std::optional<int64_t>> target_;

  std::vector<Violation> violations_;
  std::vector<Compromise> compromises_;

  // Scratch space reused across candidates.
  std::vector<Interval> base_, blocked_, free_, cut_;
  std::vector<int64_t> starts_, mutexStarts_;
};

}  // namespace tarvo::engine::internal
