/*
 * Decides which blocks of a patched plan survive into the next solve. Keep first settles the
 * scope: a full reset follows from the first reschedule op's scope being "all", or from any
 * clear_plan or horizon-moving update_plan. It then folds every op into a Change, which collects
 * touched and affected task keys, moved block ids and new preferred-period windows. Change reads
 * `before` for the old blocks and constraints and `after` for a category's tasks. Keep then walks
 * after's blocks once, in order, through a fixed chain of reasons to keep, and
 * ReschedulePinnedBlocks runs all of this inside internal::Boundary so that raised invalid input
 * becomes the Result's error.
 */
#include "engine/reschedule.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "engine/internal/invalid_input.h"
#include "engine/internal/time.h"

namespace tarvo::engine {
namespace {

using internal::ParseClock;

// Only an update_plan whose patch MovesHorizon counts; other plan updates leave the reset decision
// alone.
bool ChangesHorizon(const ApplyOp& op) { return op.op == "update_plan" && op.patch && MovesHorizon(*op.patch); }

// What the operations changed, read off the operations themselves.
class Change {
 public:
  Change(const PlanState& before, const PlanState& after) : before_(before), after_(after) {}

  void add(const ApplyOp& op) {
    const std::string& name = op.op;
    // Both the op's own task_key and the task of the block as it stood in `before` are affected,
    // so reassigning a block to another task affects both tasks.
    if (name == "remove_block" || name == "move_block" || name == "update_block") {
      affect(op.task_key);
      if (const Block* b = find(before_.blocks, &Block::id, op.id)) affect(b->task_key);
      // A removed block is not in `after`, so only moved and updated ids are recorded; Keep keeps
      // each of them.
      if (name != "remove_block") moved.insert(op.id);
    } else if (name == "add_task_def") {
      // A new definition carries its key inside task_def, while updates and removals name it in
      // op.key.
      if (op.task_def) mark(op.task_def->key);
    } else if (name == "update_task_def" || name == "remove_task_def") {
      mark(op.key);
    } else if (name == "add_constraint") {
      if (op.payload) markPayload(*op.payload, true);
    } else if (name == "update_constraint") {
      // The patch holds the payload as raw JSON text; the literal "null" clears it and marks
      // nothing, and any other text that fails to decode aborts the whole call as invalid input.
      if (op.patch && op.patch->has("payload")) {
        const std::string& raw = op.patch->values.at("payload");
        if (raw != "null") {
          auto p = jsjson::Decode<ConstraintPayload>(raw);
          if (!p) internal::RaiseInvalid("invalid constraint payload: " + p.error().text());
          markPayload(*p, true);
        }
      }
      // The old payload is marked too, without windows, so tasks that lose a rule count as
      // touched; only new payloads add windows.
      if (const Constraint* c = find(before_.constraints, &Constraint::id, op.id)) markPayload(c->payload, false);
    } else if (name == "remove_constraint") {
      if (const Constraint* c = find(before_.constraints, &Constraint::id, op.id)) markPayload(c->payload, false);
    }
  }

  std::unordered_set<std::string> touched;   // definition or rules changed
  std::unordered_set<std::string> affected;  // touched, or blocks moved or removed
  std::unordered_set<std::string> moved;     // block ids
  // Minutes of the local day, as half-open spans compared with a block's local start and end
  // minutes.
  std::vector<Interval> windows;             // new preferred-period bounds

 private:
  template <class T>
  static const T* find(const std::vector<T>& list, std::string T::*member, const std::string& value) {
    auto it = std::find_if(list.begin(), list.end(), [&](const T& x) { return x.*member == value; });
    return it == list.end() ? nullptr : &*it;
  }

  void affect(const std::string& key) {
    if (!key.empty()) affected.insert(key);
  }
  void mark(const std::string& key) {
    if (key.empty()) return;
    touched.insert(key);
    affected.insert(key);
  }
  // A category rule marks every task of that category in `after`, so a task added to the category
  // by the same ops is included.
  void markPayload(const ConstraintPayload& p, bool with_window) {
    mark(p.task_key);
    if (!p.category.empty())
      for (const TaskDef& t : after_.task_defs)
        if (t.category == p.category) mark(t.key);
    // A missing start reads as 0 and a missing end as 1440, so a window with only an end of
    // "09:00" spans from midnight up to that clock time.
    if (with_window && p.type == "preferred_period" && (!p.start.empty() || !p.end.empty()))
      windows.push_back({p.start.empty() ? 0 : ParseClock(p.start), p.end.empty() ? 1440 : ParseClock(p.end)});
  }

  const PlanState& before_;
  const PlanState& after_;
};

std::vector<Block> Keep(const std::vector<ApplyOp>& ops, const PlanState& before, const PlanState& after) {
  // Only the first reschedule op's scope counts; a later one with another scope is ignored, and an
  // empty scope keeps affected_only.
  std::string scope = "affected_only";
  bool full_reset = false;
  auto first = std::find_if(ops.begin(), ops.end(), [](const ApplyOp& op) { return op.op == "reschedule"; });
  if (first != ops.end() && !first->scope.empty()) scope = first->scope;
  // With a full reset the unaffected-task branch below is skipped, so only linked, pinned,
  // progressed, moved and untouched manual blocks remain.
  full_reset = scope == "all" || std::any_of(ops.begin(), ops.end(), [](const ApplyOp& op) {
                 return op.op == "clear_plan" || ChangesHorizon(op);
               });

  Change change(before, after);
  for (const ApplyOp& op : ops) change.add(op);

  // Both sides of a parallel link are collected, so a block named only in another block's
  // parallel_with is kept as well.
  std::unordered_set<std::string> parallel;
  for (const Block& b : after.blocks) {
    if (b.parallel_with.empty()) continue;
    parallel.insert(b.id);
    parallel.insert(b.parallel_with.begin(), b.parallel_with.end());
  }

  // The zone comes from before's plan, so an update that changes the timezone still reads windows
  // in the old zone.
  const std::string zone_name = before.plan.timezone.empty() ? "Asia/Shanghai" : before.plan.timezone;
  // An engine block of an unaffected task goes when it lies in a new
  // preferred period of any task: the solver may want that time now.
  auto in_new_window = [&](const Block& b) {
    // The overlap test is half-open: a block at minutes 480 to 540 and a window from 540 to 600 do
    // not meet, so the block stays.
    if (b.origin != "engine" || change.windows.empty()) return false;
    const absl::TimeZone zone = internal::LoadZone(zone_name);
    const int64_t s = internal::LocalMinutesOf(b.start_utc, zone), e = internal::LocalMinutesOf(b.end_utc, zone);
    return std::any_of(change.windows.begin(), change.windows.end(),
                       [&](const Interval& w) { return s < w.end && w.start < e; });
  };

  std::vector<Block> keep;
  for (const Block& b : after.blocks) {
    bool kept;
    // The first matching reason decides. Because mark puts every touched key into affected as
    // well, a manual block of a touched task is never kept, and a non-manual block without a
    // task_key is kept only by the earlier reasons.
    if (parallel.contains(b.id))
      kept = true;
    else if (b.pinned || b.status == "completed" || b.status == "in_progress" || b.status == "partial")
      kept = true;
    else if (change.moved.contains(b.id))
      kept = true;
    else if (b.origin == "manual" && (b.task_key.empty() || !change.touched.contains(b.task_key)))
      kept = true;
    else if (!full_reset && !b.task_key.empty() && !change.affected.contains(b.task_key))
      kept = !in_new_window(b);
    else
      kept = false;
    // Kept blocks are copied in their order in `after`.
    if (kept) keep.push_back(b);
  }
  return keep;
}

}  // namespace

// Boundary turns anything raised inside Keep into the returned error instead of letting it escape.
Result<std::vector<Block>> ReschedulePinnedBlocks(const std::vector<ApplyOp>& ops, const PlanState& before,
                                                  const PlanState& after) {
  return internal::Boundary([&] { return Keep(ops, before, after); });
}

}  // namespace tarvo::engine
