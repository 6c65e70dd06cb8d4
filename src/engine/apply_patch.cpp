/*
 * Applies a list of named edit operations to a copy of a plan's state and records how to undo each
 * one. First the prepare helpers rewrite block ids and carry unavailable dates, using the state
 * before any change. Then run copies that state into the result and sends each operation to its
 * handler in order. Handlers change out_.state, push undo operations, list targets they cannot
 * find in missing, and set the reschedule flag. The undo list is reversed at the end, so the last
 * change is undone first.
 */
#include "engine/apply_patch.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "engine/internal/apply_patch_prepare.h"
#include "engine/internal/invalid_input.h"
#include "engine/internal/patch_records.h"
#include "engine/internal/time.h"

namespace tarvo::engine {
namespace {

using internal::FieldPatch;
using internal::RaiseInvalid;

// Returns the first element whose given string member equals value, or end() when none does.
template <class T>
auto FindBy(std::vector<T>& list, std::string T::*member, const std::string& value) {
  return std::find_if(list.begin(), list.end(), [&](const T& x) { return x.*member == value; });
}

ApplyOp Op(std::string name) {
  ApplyOp op;
  op.op = std::move(name);
  return op;
}

ApplyOp AddConstraintOp(const Constraint& c) {
  ApplyOp op = Op("add_constraint");
  op.client_id = uuidOrEmpty(c.id);
  op.payload = c.payload;
  op.source = c.source;
  op.enabled = c.enabled;
  return op;
}

// Builds the undo op that re-adds a block as a manual block; an empty client_id makes addBlock
// generate a fresh ai-b id instead.
ApplyOp AddBlockOp(const Block& b, std::string client_id) {
  ApplyOp op = Op("add_block");
  op.client_id = std::move(client_id);
  op.block = internal::blockToManual(b);
  return op;
}

ApplyOp AddTaskOp(const TaskDef& t) {
  ApplyOp op = Op("add_task_def");
  op.task_def = internal::taskCopyForUndo(t);
  return op;
}

class Applier {
 public:
  explicit Applier(const PlanState& state)
      : zone_(state.plan.timezone.empty() ? "Asia/Shanghai" : state.plan.timezone), before_(state) {}

  PatchResult run(std::vector<ApplyOp> ops) {
    // ops is this call's own copy, so the prepare helpers may rewrite it; both match against
    // before_ blocks, not against blocks that earlier operations have changed.
    internal::ReconcileBlockOps(ops, before_.blocks, zone_);
    internal::CarryUnavailableDates(ops, before_.blocks, zone_);
    // Records are values: the copy shares nothing with the caller's state.
    out_.state = before_;
    for (const ApplyOp& op : ops) apply(op);
    // The reversal also flips the undo ops of a single operation: for a removed task, its blocks
    // are re-added before the task itself.
    std::reverse(out_.inverse_ops.begin(), out_.inverse_ops.end());
    // out_ is moved out here, so each Applier runs once.
    return std::move(out_);
  }

 private:
  void apply(const ApplyOp& op) {
    const std::string& name = op.op;
    if (name == "add_block") return addBlock(op);
    if (name == "remove_block") return removeBlock(op);
    if (name == "move_block") return moveBlock(op);
    if (name == "update_block") return updateBlock(op);
    if (name == "add_task_def") return addTask(op);
    if (name == "remove_task_def") return removeTask(op);
    if (name == "update_task_def") return updateTask(op);
    if (name == "add_constraint") return addConstraint(op);
    if (name == "remove_constraint") return removeConstraint(op);
    if (name == "update_constraint") return updateConstraint(op);
    if (name == "update_plan") return updatePlan(op);
    if (name == "clear_plan") return clearPlan();
    // Unknown names change nothing and add neither an undo op nor a missing entry; reschedule only
    // raises the flag.
    if (name == "reschedule") out_.requiresReschedule = true;
  }

  std::string day(std::string_view instant) { return internal::LocalDayOf(instant, internal::LoadZone(zone_)); }
  // A missing patch acts as an empty one, so FieldPatch receives no changes.
  const Patch& patchOf(const ApplyOp& op) { return op.patch ? *op.patch : empty_patch_; }
  void invert(ApplyOp op) { out_.inverse_ops.push_back(std::move(op)); }
  void unresolved(std::string_view kind, const std::string& ref) {
    out_.missing.push_back(fmt::format("{}:{}", kind, ref));
  }

  void addBlock(const ApplyOp& op) {
    if (!op.block) RaiseInvalid("add_block without value");
    // Generated ids count from ai-b-0 again in every ApplyPatch call.
    std::string id = op.client_id.empty() ? fmt::format("ai-b-{}", next_block_++) : op.client_id;
    out_.state.blocks.push_back(op.block->toBlock(id));
    ApplyOp inv = Op("remove_block");
    inv.id = std::move(id);
    invert(std::move(inv));
  }

  void removeBlock(const ApplyOp& op) {
    auto& blocks = out_.state.blocks;
    auto it = FindBy(blocks, &Block::id, op.id);
    if (it == blocks.end()) return unresolved("block", op.id);
    // The undo op is built before erasing, while the iterator is still valid, and it keeps the
    // block's own id.
    ApplyOp inv = AddBlockOp(*it, it->id);
    std::erase_if(blocks, [&](const Block& b) { return b.id == op.id; });
    invert(std::move(inv));
  }

  void moveBlock(const ApplyOp& op) {
    auto it = FindBy(out_.state.blocks, &Block::id, op.id);
    if (it == out_.state.blocks.end()) return unresolved("block", op.id);
    Block& b = *it;
    // The undo op carries every field this method may change, so moving back also restores origin,
    // weekday and date.
    ApplyOp inv = Op("move_block");
    inv.id = b.id;
    inv.start_utc = b.start_utc;
    inv.end_utc = b.end_utc;
    inv.origin = b.origin;
    inv.recurrence_weekday = b.recurrence_weekday;
    inv.unavailable_date = b.unavailable_date;

    const std::string old_start = b.start_utc;
    b.start_utc = op.start_utc;
    b.end_utc = op.end_utc;
    // Without an explicit origin, a moved engine-made block becomes manual; undo restores engine.
    if (!op.origin.empty())
      b.origin = op.origin;
    else if (b.origin == "engine")
      b.origin = "manual";
    // The weekday always comes from the operation, so an op without one clears it.
    b.recurrence_weekday = op.recurrence_weekday;
    // A block marked unavailable on day D that is moved to start on another local day loses its
    // mark unless the op gives one; a move within D keeps it.
    if (!op.unavailable_date.empty())
      b.unavailable_date = op.unavailable_date;
    else if (!b.unavailable_date.empty() && day(op.start_utc) != day(old_start))
      b.unavailable_date.clear();
    invert(std::move(inv));
  }

  void updateBlock(const ApplyOp& op) {
    auto it = FindBy(out_.state.blocks, &Block::id, op.id);
    if (it == out_.state.blocks.end()) return unresolved("block", op.id);
    const Patch& patch = patchOf(op);
    Block cur = *it;
    ApplyOp inv = Op("update_block");
    inv.id = op.id;
    inv.allow_overlap = op.allow_overlap;
    inv.patch.emplace();
    // A block moved to other times no longer repeats on its weekday, and one
    // moved to another day no longer marks its old day.
    if ((patch.has("start_utc") || patch.has("end_utc")) && !patch.has("recurrence_weekday") &&
        cur.recurrence_weekday) {
      // The old weekday goes into the inverse patch so that undo brings the repetition back; a
      // change to the end alone also clears it.
      inv.patch->values["recurrence_weekday"] = std::to_string(*cur.recurrence_weekday);
      cur.recurrence_weekday.reset();
    }
    // This is empty when the patch has no start, so a patch that only moves the end never clears
    // the unavailable date.
    const std::string new_start = patch.str("start_utc");
    if (!new_start.empty() && !patch.has("unavailable_date") && !cur.unavailable_date.empty() &&
        day(new_start) != day(cur.start_utc)) {
      // The date is marshalled into JSON text, the same form the weekday's decimal digits already
      // have.
      inv.patch->values["unavailable_date"] = jsjson::Marshal(cur.unavailable_date).value();
      cur.unavailable_date.clear();
    }
    *it = FieldPatch(cur, patch, *inv.patch);
    invert(std::move(inv));
  }

  void addTask(const ApplyOp& op) {
    if (!op.task_def) RaiseInvalid("add_task_def without value");
    out_.state.task_defs.push_back(*op.task_def);
    ApplyOp inv = Op("remove_task_def");
    // Undo removes by key, which erases every task with that key.
    inv.key = op.task_def->key;
    invert(std::move(inv));
    out_.requiresReschedule = true;
  }

  void removeTask(const ApplyOp& op) {
    auto& tasks = out_.state.task_defs;
    auto it = FindBy(tasks, &TaskDef::key, op.key);
    if (it == tasks.end()) return unresolved("task", op.key);
    invert(AddTaskOp(*it));
    std::erase_if(tasks, [&](const TaskDef& t) { return t.key == op.key; });
    // Pinned blocks outlive their task.
    std::vector<Block> kept;
    for (Block& b : out_.state.blocks) {
      // Unpinned blocks of the task are dropped and recorded with no client id, so undo gives them
      // fresh ai-b ids; every other block moves to kept.
      if (b.task_key == op.key && !b.pinned)
        invert(AddBlockOp(b, ""));
      else
        kept.push_back(std::move(b));
    }
    out_.state.blocks = std::move(kept);
    out_.requiresReschedule = true;
  }

  void updateTask(const ApplyOp& op) {
    auto it = FindBy(out_.state.task_defs, &TaskDef::key, op.key);
    if (it == out_.state.task_defs.end()) return unresolved("task", op.key);
    ApplyOp inv = Op("update_task_def");
    inv.key = op.key;
    inv.patch.emplace();
    *it = FieldPatch(*it, patchOf(op), *inv.patch);
    invert(std::move(inv));
    out_.requiresReschedule = true;
  }

  void addConstraint(const ApplyOp& op) {
    if (!op.payload) RaiseInvalid("add_constraint without value");
    Constraint c;
    // The defaults are a generated ai-c id, source ai, and enabled.
    c.id = op.client_id.empty() ? fmt::format("ai-c-{}", next_constraint_++) : op.client_id;
    c.payload = *op.payload;
    c.source = op.source.empty() ? "ai" : op.source;
    c.enabled = op.enabled.value_or(true);
    ApplyOp inv = Op("remove_constraint");
    inv.id = c.id;
    out_.state.constraints.push_back(std::move(c));
    invert(std::move(inv));
    out_.requiresReschedule = true;
  }

  void removeConstraint(const ApplyOp& op) {
    auto& list = out_.state.constraints;
    auto it = FindBy(list, &Constraint::id, op.id);
    if (it == list.end()) return unresolved("constraint", op.id);
    invert(AddConstraintOp(*it));
    std::erase_if(list, [&](const Constraint& c) { return c.id == op.id; });
    out_.requiresReschedule = true;
  }

  void updateConstraint(const ApplyOp& op) {
    auto it = FindBy(out_.state.constraints, &Constraint::id, op.id);
    if (it == out_.state.constraints.end()) return unresolved("constraint", op.id);
    ApplyOp inv = Op("update_constraint");
    inv.id = op.id;
    inv.patch.emplace();
    *it = FieldPatch(*it, patchOf(op), *inv.patch);
    invert(std::move(inv));
    out_.requiresReschedule = true;
  }

  void updatePlan(const ApplyOp& op) {
    const Patch& patch = patchOf(op);
    ApplyOp inv = Op("update_plan");
    inv.patch.emplace();
    out_.state.plan = FieldPatch(out_.state.plan, patch, *inv.patch);
    invert(std::move(inv));
    // Plan edits ask for a reschedule only when MovesHorizon reports that the patch shifts the
    // horizon.
    if (MovesHorizon(patch)) out_.requiresReschedule = true;
  }

  void clearPlan() {
    PlanState& st = out_.state;
    // Once the list is reversed, blocks come back first and tasks last.
    for (const TaskDef& t : st.task_defs) invert(AddTaskOp(t));
    for (const Constraint& c : st.constraints) invert(AddConstraintOp(c));
    // A block keeps its id on undo only as far as uuidOrEmpty returns it; an empty result gets a
    // generated ai-b id.
    for (const Block& b : st.blocks) invert(AddBlockOp(b, uuidOrEmpty(b.id)));
    st.task_defs.clear();
    st.constraints.clear();
    st.blocks.clear();
  }

  const std::string zone_;
  const PlanState& before_;
  const Patch empty_patch_;
  PatchResult out_;
  int next_block_ = 0;
  int next_constraint_ = 0;
};

}  // namespace

Result<PatchResult> ApplyPatch(const std::vector<ApplyOp>& ops, const PlanState& state) {
  // Boundary turns what RaiseInvalid raises into the Result's error. The Applier is a temporary,
  // so its reference to state stays valid.
  return internal::Boundary([&] { return Applier(state).run(ops); });
}

}  // namespace tarvo::engine
