/*
 * Decides whether a model's artifact can be applied. checkArtifact decodes the JSON and drops
 * no-op patch operations; validateSchedule sends patches to ValidatePatch and constraint sets to
 * ValidateSet, returning question cards unchanged. A patch is applied per target plan, its new or
 * moved blocks checked against all other blocks, re-solved when the apply requires it, then
 * checked against claims and limits. A new constraint set is refused while a plan exists, checked
 * for fixed-time conflicts, then solved around other plans' busy time. Each outcome is a problem
 * text, a conflict card or a validated payload.
 */
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agent/internal/claims.h"
#include "agent/internal/validate.h"
#include "engine/apply_patch.h"
#include "engine/calendar.h"
#include "engine/reschedule.h"

namespace tarvo::agent {
namespace {

// Wrapped around the decode error text in checkArtifact.
constexpr std::string_view kFieldsProblemHead = "字段不符合契约（";
constexpr std::string_view kFieldsProblemTail = "）：核对字段名、类型和枚举，frequency 是对象，ops 每项用 op 字段。";
constexpr std::string_view kCalendarOnlyBlockOps =
    "plan_id:\"calendar\" 只能用于 add_block / update_block / move_block / remove_block。";
constexpr std::string_view kNoSavedPlan =
    "当前没有已保存计划：新计划应输出 constraint_set；只是往日历里加不属于任何计划的日程时，用 add_block 并写 "
    "plan_id:\"calendar\"。";
constexpr std::string_view kUnknownPlan = "patch 引用了不存在的计划 ID。";
constexpr std::string_view kPatchNotApplicable = "修改无法应用。请使用上下文中存在的任务 key、约束或日程 ID。";
constexpr std::string_view kPatchTimesUnverifiable = "无法验证修改后的时间。";
constexpr std::string_view kPinnedUnverifiable = "修改后的重排无法验证。";
constexpr std::string_view kPatchBusyUnverifiable = "重排无法核对已有安排。";
constexpr std::string_view kPatchInfeasible = "修改后的硬约束无法排程，请输出取舍问题卡。";
constexpr std::string_view kPlanExists = "当前已有计划，应改用 patch。";
constexpr std::string_view kFixedUnverifiable = "无法校验固定安排，请核对日期与时区。";
constexpr std::string_view kSetBusyUnverifiable = "无法校验已有安排，请核对时间。";
constexpr std::string_view kSetUnsolvable = "方案无法预排，请检查任务、时区和限制。";
constexpr std::string_view kSetInfeasible = "任务与硬约束不可同时满足，请输出取舍问题卡。";

// Stamped into every solve input built by SolveFor.
constexpr int64_t kEngineVersion = 1;

// A Validation carrying only the problem text; kind and payload keep their defaults.
Validation Problem(std::string_view text) {
  Validation v;
  v.problem = std::string(text);
  return v;
}

Validation Card(questionCard card) {
  Validation v;
  v.kind = std::string(kQuestionCard);
  v.payload = std::move(card);
  return v;
}

Validation Accept(std::string_view kind, validated ok) {
  Validation v;
  v.kind = std::string(kind);
  v.payload = std::move(ok);
  return v;
}

// Packs the accepted payload with its optional preview and the blocks of the current plan or new
// set.
validated Accepted(std::variant<constraintSet, patch> payload, std::optional<schedulePreview> preview,
                   std::vector<engine::Block> blocks) {
  validated ok;
  ok.payload = std::move(payload);
  ok.preview = std::move(preview);
  ok.blocks = std::move(blocks);
  return ok;
}

// The turn clock as milliseconds since the epoch.
int64_t NowMs(const turnContext& turn) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(turn.now.time_since_epoch()).count();
}

engine::SolveInput SolveFor(const turnContext& turn, std::string horizon_start, int64_t horizon_days,
                            std::string_view zone, std::vector<engine::TaskDef> defs,
                            std::vector<engine::Constraint> constraints, std::vector<engine::Block> pinned) {
  engine::SolveInput in;
  in.engine_version = kEngineVersion;
  in.now_ms = NowMs(turn);
  in.horizon_start = std::move(horizon_start);
  in.horizon_days = horizon_days;
  in.timezone = std::string(zone);
  in.task_defs = std::move(defs);
  in.constraints = std::move(constraints);
  in.pinned_blocks = std::move(pinned);
  return in;
}

// The shared blocks and the blocks of every plan but the current one, with
// those plans' fixed times (their enabled busy windows and fixed blocks).
struct BusySet {
  std::vector<engine::Block> blocks;
  std::vector<engine::Constraint> fixed_times;
};

// Starts from the shared blocks, then adds each other plan's blocks and its enabled busy_window
// and fixed_block constraints. Plans with an empty id, duplicate ids and the current plan are
// skipped, so the current plan's own times never count as busy.
BusySet BuildBusySet(const ChatInput& in) {
  BusySet busy;
  busy.blocks = in.shared_blocks;
  std::set<std::string, std::less<>> seen;
  auto walk = [&](const engine::PlanState& s) {
    if (s.plan.id.empty() || !seen.insert(s.plan.id).second) return;
    if (in.plan && in.plan->plan.id == s.plan.id) return;
    busy.blocks.insert(busy.blocks.end(), s.blocks.begin(), s.blocks.end());
    for (const engine::Constraint& c : s.constraints)
      if (c.enabled && (c.payload.type == "busy_window" || c.payload.type == "fixed_block"))
        busy.fixed_times.push_back(c);
  };
  for (const engine::PlanState& s : in.plans) walk(s);
  if (in.plan) walk(*in.plan);
  return busy;
}

// Changed blocks: new ids, or a start or end that moved.
std::pair<std::vector<engine::Block>, std::vector<engine::Block>> SplitChanged(
    const std::vector<engine::Block>& before, const std::vector<engine::Block>& after) {
  std::map<std::string_view, const engine::Block*> old;
  for (const engine::Block& b : before) old.emplace(b.id, &b);
  std::vector<engine::Block> changed, unchanged;
  for (const engine::Block& b : after) {
    auto it = old.find(b.id);
    const bool same = it != old.end() && it->second->start_utc == b.start_utc && it->second->end_utc == b.end_utc;
    (same ? unchanged : changed).push_back(b);
  }
  return {std::move(changed), std::move(unchanged)};
}

// The operations aimed at each target plan, in order of first appearance.
std::vector<std::pair<std::string, std::vector<engine::ApplyOp>>> GroupByTarget(
    const std::vector<engine::ApplyOp>& ops, const ChatInput& in) {
  const std::string current = in.plan ? in.plan->plan.id : std::string();
  // An explicit plan_id wins. Otherwise the current plan is used, unless the op's id names a block
  // or constraint of another plan. If several plans match, the last one in in.plans is used.
  auto owner = [&](const engine::ApplyOp& op) -> std::string {
    if (!op.plan_id.empty()) return op.plan_id;
    std::string found = current;
    if (op.id.empty()) return found;
    for (const engine::PlanState& s : in.plans) {
      if (s.plan.id.empty() || s.plan.id == current) continue;
      const bool has_block =
          std::any_of(s.blocks.begin(), s.blocks.end(), [&](const engine::Block& b) { return b.id == op.id; });
      const bool has_constraint = std::any_of(s.constraints.begin(), s.constraints.end(),
                                              [&](const engine::Constraint& c) { return c.id == op.id; });
      if (has_block || has_constraint) found = s.plan.id;
    }
    return found;
  };
  std::vector<std::pair<std::string, std::vector<engine::ApplyOp>>> groups;
  for (const engine::ApplyOp& op : ops) {
    std::string target = owner(op);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == target; });
    if (it == groups.end()) it = groups.insert(groups.end(), {std::move(target), {}});
    it->second.push_back(op);
  }
  return groups;
}

const engine::PlanState* FindPlan(std::string_view id, const ChatInput& in) {
  // The current plan is checked first, then in.plans; nullptr when none matches.
  if (in.plan && in.plan->plan.id == id) return &*in.plan;
  for (const engine::PlanState& s : in.plans)
    if (s.plan.id == id) return &s;
  return nullptr;
}

bool ValidHorizon(const engine::Plan& p) { return internal::IsDate(p.horizon_start) && p.horizon_days > 0; }

Validation ValidatePatch(const patch& p, std::string_view zone, const turnContext& turn) {
  const ChatInput& in = turn.in;
  // An empty Validation, with neither problem nor payload.
  if (p.ops.empty()) return {};
  const CalendarSplit split = splitCalendarOps(p.ops, in.shared_blocks);
  // A misplaced calendar operation is refused before any plan is touched.
  if (split.misplaced) return Problem(kCalendarOnlyBlockOps);

  const DeleteCheck del = checkDeletePlan(p.ops, turn);
  // A plan deletion that passes its check is accepted at once, without a preview or blocks.
  if (del.is_delete) {
    if (!del.problem.empty()) return Problem(del.problem);
    return Accept(kPatch, Accepted(p, std::nullopt, {}));
  }
  // Plan operations need a saved plan; calendar-only operations do not.
  if (!in.plan && !split.plan.empty()) return Problem(kNoSavedPlan);

  const std::string current = in.plan ? in.plan->plan.id : std::string();
  PlanBlocks computed;
  std::optional<schedulePreview> preview;
  std::vector<engine::Block> current_blocks;
  for (const auto& [target, ops] : GroupByTarget(split.plan, in)) {
    const engine::PlanState* before = FindPlan(target, in);
    if (before == nullptr) return Problem(kUnknownPlan);
    auto applied = engine::ApplyPatch(ops, *before);
    // Operations that fail to apply, or that name missing keys or ids, are refused.
    if (!applied || !applied->missing.empty()) return Problem(kPatchNotApplicable);
    const engine::PlanState& after = applied->state;

    // Existing blocks are this plan's unchanged blocks plus the blocks of other plans in in.plans
    // and the shared blocks.
    auto [changed, existing] = SplitChanged(before->blocks, after.blocks);
    for (const engine::PlanState& s : in.plans)
      if (s.plan.id != target) existing.insert(existing.end(), s.blocks.begin(), s.blocks.end());
    existing.insert(existing.end(), in.shared_blocks.begin(), in.shared_blocks.end());

    const bool horizon = ValidHorizon(after.plan);
    // Without a valid horizon, both the conflict check and the reschedule are skipped.
    if (horizon) {
      auto conflicts = engine::ScheduleConflicts(changed, {}, existing, after.plan.horizon_start,
                                                 after.plan.horizon_days, zone);
      if (!conflicts) return Problem(kPatchTimesUnverifiable);
      // The first target with conflicts ends validation with a conflict card.
      if (!conflicts->empty()) return Card(conflictCard(*conflicts, zone));
    }

    std::vector<engine::Block> result = after.blocks;
    // Pinned blocks come from the apply, other blocks become busy cuts, and the solver places the
    // rest. When several targets are re-solved, preview keeps the last one's hint.
    if (applied->requiresReschedule && horizon) {
      auto pinned = engine::ReschedulePinnedBlocks(ops, *before, after);
      if (!pinned) return Problem(kPinnedUnverifiable);
      auto cuts = engine::BlockBusyCuts(existing, zone);
      if (!cuts) return Problem(kPatchBusyUnverifiable);
      std::vector<engine::Constraint> constraints = after.constraints;
      constraints.insert(constraints.end(), cuts->begin(), cuts->end());
      const engine::SolveInput solve = SolveFor(turn, after.plan.horizon_start, after.plan.horizon_days, zone,
                                                after.task_defs, std::move(constraints), std::move(*pinned));
      auto out = engine::Solve(solve);
      if (!out || out->feasibility == "INFEASIBLE") return Problem(kPatchInfeasible);
      result = out->blocks;
      preview = scheduleHint(after.task_defs, zone, *out);
    }

    if (std::string problem = checkClaims(turn.prose, after.task_defs, result, zone); !problem.empty())
      return Problem(problem);
    // Limits are checked only for the current plan, and only its blocks are returned as accepted.
    if (in.plan && target == current) {
      std::vector<engine::ConstraintPayload> payloads;
      for (const engine::Constraint& c : after.constraints)
        if (c.enabled) payloads.push_back(c.payload);
      std::string problem = checkLimits(in.limits.daily_max_min, in.limits.session_max_min, payloads,
                                        after.task_defs, result, zone);
      if (!problem.empty()) return Problem(problem);
      current_blocks = result;
    }
    computed.emplace_back(target, std::move(result));
  }

  if (!split.calendar.empty()) {
    // Calendar operations are checked against the plan results computed above.
    CalendarCheck cal = checkCalendarOps(split.calendar, zone, computed, turn);
    if (!cal.problem.empty()) return Problem(cal.problem);
    if (cal.card) return Card(std::move(*cal.card));
  }

  patch accepted = p;
  // Operations on shared blocks get the calendar plan id in the accepted patch.
  for (engine::ApplyOp& op : accepted.ops)
    if (OnCalendar(op, in.shared_blocks)) op.plan_id = std::string(kCalendarPlan);
  return Accept(kPatch, Accepted(std::move(accepted), std::move(preview), std::move(current_blocks)));
}

Validation ValidateSet(const constraintSet& set, std::string_view zone, const turnContext& turn) {
  const ChatInput& in = turn.in;
  if (in.plan) return Problem(kPlanExists);
  if (std::string problem = vagueTasks(set.plan_title, set.task_defs); !problem.empty()) return Problem(problem);

  // An empty horizon start defaults to today.
  const std::string start = set.horizon_start.empty() ? in.today : set.horizon_start;
  const int64_t days = set.horizon_days;
  std::vector<engine::Constraint> own;
  std::vector<engine::Constraint> busy_windows;
  for (size_t i = 0; i < set.constraints.size(); ++i) {
    // Constraints get ids "pre-0", "pre-1" and so on, in order; busy windows are also collected
    // for the conflict check.
    own.push_back(engine::Constraint{
        .id = fmt::format("pre-{}", i), .payload = set.constraints[i], .source = "ai", .enabled = true});
    if (set.constraints[i].type == "busy_window") busy_windows.push_back(own.back());
  }

  const BusySet busy = BuildBusySet(in);
  // The set's fixed blocks and busy windows are checked against other plans' blocks before
  // solving.
  auto conflicts = engine::ScheduleConflicts(fixedBlocks(own, start, days, zone), busy_windows, busy.blocks, start,
                                             days, zone);
  if (!conflicts) return Problem(kFixedUnverifiable);
  if (!conflicts->empty()) return Card(conflictCard(*conflicts, zone));

  auto cuts = engine::BlockBusyCuts(busy.blocks, zone);
  if (!cuts) return Problem(kSetBusyUnverifiable);
  // The solve sees the set's own constraints, other plans' fixed times, and cuts for their blocks;
  // there are no pinned blocks.
  std::vector<engine::Constraint> constraints = own;
  constraints.insert(constraints.end(), busy.fixed_times.begin(), busy.fixed_times.end());
  constraints.insert(constraints.end(), cuts->begin(), cuts->end());
  auto out = engine::Solve(SolveFor(turn, start, days, zone, set.task_defs, std::move(constraints), {}));
  if (!out) return Problem(kSetUnsolvable);
  if (out->feasibility == "INFEASIBLE") return Problem(kSetInfeasible);

  // Claims, then slots, then limits; only the first problem found is reported.
  std::string problem = checkClaims(turn.prose, set.task_defs, out->blocks, zone);
  if (problem.empty()) problem = checkSlots(in.slots, out->blocks, zone);
  if (problem.empty())
    problem = checkLimits(in.limits.daily_max_min, in.limits.session_max_min, set.constraints, set.task_defs,
                          out->blocks, zone);
  if (!problem.empty()) return Problem(problem);

  schedulePreview preview;
  preview.feasibility = out->feasibility;
  preview.unplaced = out->unplaced;
  preview.violations = out->violations;
  preview.compromises = out->compromises;
  return Accept(kConstraintSet, Accepted(set, std::move(preview), out->blocks));
}

}  // namespace

Validation checkArtifact(std::string_view json, std::string_view prose, std::string_view zone,
                         const turnContext& turn) {
  auto artifact = decodeArtifact(json, turn.in.today, zone);
  // The decode error text is placed between the head and the tail.
  if (!artifact)
    return Problem(fmt::format("{}{}{}", kFieldsProblemHead, artifact.error().text(), kFieldsProblemTail));
  if (auto* p = std::get_if<patch>(&artifact->payload)) {
    p->ops = filterNoops(p->ops, turn);
    // An all-no-op patch returns with kind patch and the bare patch as payload, without
    // validation.
    if (p->ops.empty()) {
      Validation v;
      v.kind = std::string(kPatch);
      v.payload = std::move(*p);
      return v;
    }
  }
  // The prose argument replaces the turn's prose for the claims check.
  const turnContext with_prose{turn.in, std::string(prose), turn.now};
  return validateSchedule(*artifact, zone, with_prose);
}

Validation validateSchedule(const Artifact& artifact, std::string_view zone, const turnContext& turn) {
  if (const auto* p = std::get_if<patch>(&artifact.payload)) return ValidatePatch(*p, zone, turn);
  if (const auto* s = std::get_if<constraintSet>(&artifact.payload)) return ValidateSet(*s, zone, turn);
  // A question card is passed through with the artifact's own kind.
  Validation v;
  v.kind = artifact.kind;
  v.payload = std::get<questionCard>(artifact.payload);
  return v;
}

}  // namespace tarvo::agent
