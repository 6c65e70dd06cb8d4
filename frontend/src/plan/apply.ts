// Applying a patch to a stored plan and to the shared calendar: the page's
// checks and versions around the engine's rules, the store write, and the
// undo that takes it all back.

import { isObject, isPlanRecord } from "../records/guards";
import { KV, type ConversationRecord, type PlanRecord, type RecordStore } from "../records/types";
import type { AppMethods } from "../runtime/app";
import type { ApplyOp, Block, Constraint, Json, PlanState, ScheduleConflict, SolveOutput } from "../runtime/types";
import {
  engineInfeasible,
  failure,
  guarded,
  notFound,
  patchTargetMissing,
  placementInvalid,
  success,
  validationFailed,
  versionConflict,
  type OpError,
  type OpResult,
} from "./errors";
import { DEFAULT_DAY, checkPlacement, isDropped, localDay, localTime } from "./placement";
import { ENGINE_VERSION, clampTaskDates } from "./commit";
import { addDays, isDerivedConstraint, materialiseBusyWindows, savePlan, sharedMutations, zoneOr, type SharedChange } from "./save";
import { CALENDAR_PLAN_ID, commitSharedOps, isFixedAppointment, loadShared, type SharedOpsResult } from "./shared";

export type PlanEngine = Pick<AppMethods, "Solve" | "ApplyPatch" | "ReschedulePinnedBlocks" | "BlockBusyCuts" | "ScheduleConflicts">;

/** What every plan operation works with. */
export interface PlanOpsContext {
  app: PlanEngine;
  store: RecordStore;
  now: () => Date;
  /** The display time zone. */
  zone: string;
  newId?: () => string;
  /** Preview ids of patches applied in this run of the page. */
  appliedPreviews: Set<string>;
}

export interface PatchRequest {
  ops: ApplyOp[];
  /** The plan the patch is meant for, when the caller knows it. */
  planId?: string;
  /** The plan version the patch was made on; absent for edits made on the current plan. */
  baseVersion?: number;
  previewId?: string;
  /** What the change is, in a few words for the user. */
  summary?: string;
}

export interface PatchOutcome {
  /** The plan as stored afterwards; null when the patch touched only the shared calendar or removed a plan. */
  plan: PlanRecord | null;
  summary?: string;
}

export const MAX_PATCH_OPS = 30;
export const TOO_MANY_OPS = "一次最多应用 30 条调整";
export const PLAN_GONE = "要调整的计划已经不存在了";
export const PLAN_UNCLEAR = "不确定要调整哪个计划，请从计划页打开对话再试";
export const DELETED_PLAN_GONE = "要删除的计划已经不存在";
export const PLAN_NOT_FOUND = "计划不存在";
const PLACEMENT_FALLBACK = "时间块位置不合法";
const BLOCK_OPS = new Set(["add_block", "update_block", "move_block", "remove_block"]);
const RULE_OPS = new Set([
  "add_task_def",
  "update_task_def",
  "remove_task_def",
  "add_constraint",
  "update_constraint",
  "remove_constraint",
  "update_plan",
  "clear_plan",
]);

// ---- Reading the stored plans ------------------------------------------------

async function loadPlans(store: RecordStore): Promise<PlanRecord[]> {
  return (await store.list("plans")).flatMap(({ value }) => (isPlanRecord(value) ? [value] : []));
}

/** A plan's blocks without those of the shared calendar. */
function ownBlocks(blocks: readonly Block[], sharedIds: ReadonlySet<string>): Block[] {
  return blocks.filter((b) => !sharedIds.has(b.id) && !isFixedAppointment(b));
}

/** The plan as the engine's patch sees it: no shared blocks, no derived rules. */
function patchableState(plan: PlanRecord, sharedIds: ReadonlySet<string>): PlanState {
  const { task_defs, constraints, blocks, ...header } = plan;
  return { plan: header, task_defs, constraints: constraints.filter((c) => !isDerivedConstraint(c)), blocks: ownBlocks(blocks, sharedIds) };
}

// ---- Whole-day absences ------------------------------------------------------

/** A block that takes its whole local day away. */
function isWholeDayAbsence(block: Block, zone: string): boolean {
  const start = localTime(block.start_utc, zone);
  const end = localTime(block.end_utc, zone);
  const day = start.toISODate();
  if (block.unavailable_date !== undefined && block.unavailable_date === day) return true;
  if (!isFixedAppointment(block)) return false;
  // An end at the next midnight still closes the same day.
  const endMin = end.toISODate() === day ? end.hour * 60 + end.minute : +end === +start.plus({ days: 1 }).startOf("day") ? 1440 : -1;
  return start.hour * 60 + start.minute <= DEFAULT_DAY.start && endMin >= DEFAULT_DAY.end;
}

/**
 * Blocks a patch adds on the day of a whole-day absence it removes, where they
 * overlap it, take over its mark; the caller's operations are not changed.
 */
function carryAbsences(ops: readonly ApplyOp[], shared: readonly Block[], zone: string): ApplyOp[] {
  const removed = new Set(ops.filter((op) => op.op === "remove_block" && op.plan_id === CALENDAR_PLAN_ID).map((op) => op.id));
  const absences = shared.filter((b) => removed.has(b.id) && isWholeDayAbsence(b, zone));
  if (absences.length === 0) return [...ops];
  return ops.map((op) => {
    if (op.op !== "add_block" || !isObject(op.value)) return op;
    const value = op.value;
    if (typeof value.start_utc !== "string" || typeof value.end_utc !== "string") return op;
    if (value.task_key || value.recurrence_weekday != null || value.unavailable_date || value.origin === "engine") return op;
    const day = localDay(value.start_utc, zone);
    const start = Date.parse(value.start_utc);
    const end = Date.parse(value.end_utc);
    const hit = absences.find(
      (a) => localDay(a.start_utc, zone) === day && start < Date.parse(a.end_utc) && Date.parse(a.start_utc) < end,
    );
    return hit ? { ...op, value: { ...value, unavailable_date: day } } : op;
  });
}

// ---- The parts of applying a patch -----------------------------------------

/** Busy cuts of blocks that still count, for the solver. */
async function busyCuts(app: PlanEngine, blocks: readonly Block[], zone: string): Promise<Constraint[]> {
  const live = blocks.filter((b) => !isDropped(b));
  return live.length === 0 ? [] : app.BlockBusyCuts({ blocks: live, timezone: zone });
}

function needsSolve(ops: readonly ApplyOp[], requiresReschedule: boolean, hadBlocks: boolean): boolean {
  const reschedule = ops.some((op) => op.op === "reschedule");
  const touchesBlocks = ops.some((op) => BLOCK_OPS.has(op.op));
  const changesRules = ops.some((op) => RULE_OPS.has(op.op));
  return requiresReschedule && (hadBlocks || reschedule) && (!touchesBlocks || (reschedule && changesRules));
}

/** Blocks whose content the patch changed or which it added. */
function changedIds(before: readonly Block[], after: readonly Block[]): Set<string> {
  const old = new Map(before.map((b) => [b.id, JSON.stringify(b)]));
  return new Set(after.filter((b) => old.get(b.id) !== JSON.stringify(b)).map((b) => b.id));
}

/** Blocks whose change the caller accepts even when it overlaps. */
function overlapAllowed(ops: readonly ApplyOp[], inverse: readonly ApplyOp[]): Set<string> {
  return new Set(
    [...ops, ...inverse].filter((op) => op.allow_overlap).flatMap((op) => [op.id, op.client_id].filter((id): id is string => !!id)),
  );
}

/** Of a daily or one-off task that cannot be split, one block per local day; the patch's own blocks win. */
function dropDuplicates(state: PlanState, changed: ReadonlySet<string>): Block[] {
  const single = new Set(
    state.task_defs.filter((t) => !t.splittable && (t.frequency.type === "daily" || t.frequency.type === "once")).map((t) => t.key),
  );
  const zone = state.plan.timezone;
  const winner = new Map<string, Block>();
  for (const b of state.blocks) {
    if (!b.task_key || !single.has(b.task_key) || isDropped(b)) continue;
    const key = `${b.task_key}|${localDay(b.start_utc, zone)}`;
    const held = winner.get(key);
    if (!held || (changed.has(b.id) && !changed.has(held.id))) winner.set(key, b);
  }
  return state.blocks.filter((b) => {
    if (!b.task_key || !single.has(b.task_key) || isDropped(b)) return true;
    return winner.get(`${b.task_key}|${localDay(b.start_utc, zone)}`) === b;
  });
}

function conflictKey(c: ScheduleConflict): string {
  return `${c.proposed.title}|${c.proposed.start_utc}|${c.proposed.end_utc}|${c.existing.id}`;
}

async function conflictsAgainst(app: PlanEngine, state: PlanState, existing: Block[]): Promise<ScheduleConflict[]> {
  const proposed = state.blocks.filter((b) => !isDropped(b));
  if (proposed.length === 0 || existing.length === 0) return [];
  return app.ScheduleConflicts({
    proposed,
    constraints: [],
    existing,
    horizon_start: state.plan.horizon_start,
    days: state.plan.horizon_days,
    timezone: zoneOr(state.plan.timezone),
  });
}

function compromiseNotes(output: SolveOutput | null): string[] {
  return output ? output.compromises.map((c) => c.reason).filter((r) => r !== "") : [];
}

// ---- Applying a patch ----------------------------------------------------------

interface Target {
  plan: PlanRecord;
  others: PlanRecord[];
}

function resolveTarget(plans: PlanRecord[], request: PatchRequest, planOps: readonly ApplyOp[]): OpResult<Target> {
  const given = request.planId || planOps.find((op) => op.plan_id)?.plan_id;
  let plan: PlanRecord | undefined;
  if (given) {
    plan = plans.find((p) => p.id === given);
    if (!plan) return failure(notFound(PLAN_GONE));
  } else if (plans.length === 1) {
    plan = plans[0];
  } else {
    return failure(plans.length === 0 ? notFound(PLAN_GONE) : validationFailed(PLAN_UNCLEAR));
  }
  return success({ plan: plan!, others: plans.filter((p) => p.id !== plan!.id) });
}

/**
 * Applies a patch: a card of kind "patch", a block edit, a snooze or a zone
 * alignment. The plan is stored first, then the shared-calendar operations;
 * when those fail the plan change is taken back.
 */
export function applyPatch(ctx: PlanOpsContext, request: PatchRequest): Promise<OpResult<PatchOutcome>> {
  return guarded(async () => {
    const result = await apply(ctx, request);
    return result.ok && request.summary !== undefined ? { ...result, value: { ...result.value, summary: request.summary } } : result;
  });
}

async function apply(ctx: PlanOpsContext, request: PatchRequest): Promise<OpResult<PatchOutcome>> {
  const deletion = request.ops.find((op) => op.op === "delete_plan");
  if (deletion) {
    const removed = await removePlan(ctx, deletion.plan_id ?? request.planId ?? "", DELETED_PLAN_GONE);
    return removed.ok ? success<PatchOutcome>({ plan: null }, removed.notes, removed.undo) : removed;
  }
  if (request.ops.length > MAX_PATCH_OPS) return failure(validationFailed(TOO_MANY_OPS));
  const calendarOps = request.ops.filter((op) => op.plan_id === CALENDAR_PLAN_ID);
  const planOps = request.ops.filter((op) => op.plan_id !== CALENDAR_PLAN_ID);
  if (planOps.length === 0) {
    return applyCalendarOnly(ctx, request, carryAbsences(calendarOps, (await loadShared(ctx.store)).blocks, ctx.zone));
  }

  const [plans, shared] = await Promise.all([loadPlans(ctx.store), loadShared(ctx.store)]);
  const target = resolveTarget(plans, request, planOps);
  if (!target.ok) return target;
  const { plan: current, others } = target.value;
  // Checked before the version: applying the same card again must not turn into a conflict with its own result.
  if (request.previewId && ctx.appliedPreviews.has(request.previewId)) return success<PatchOutcome>({ plan: current });
  if (request.baseVersion !== undefined && request.baseVersion !== current.version) return failure(versionConflict(current));

  const zone = zoneOr(current.timezone);
  const sharedIds = new Set(shared.blocks.map((b) => b.id));
  const before = patchableState(current, sharedIds);
  const marked = carryAbsences(request.ops, shared.blocks, zone);
  const ops = marked.filter((op) => op.plan_id !== CALENDAR_PLAN_ID);
  const markedCalendarOps = marked.filter((op) => op.plan_id === CALENDAR_PLAN_ID);
  const patched = await ctx.app.ApplyPatch({ ops, state: before });
  if (patched.missing.length > 0) return failure(patchTargetMissing(patched.missing));
  const header = { ...before.plan, ...pickHeader(patched.state) };
  const clamped = clampTaskDates(patched.state.task_defs, header.horizon_start, addDays(header.horizon_start, header.horizon_days));
  const after: PlanState = { ...patched.state, plan: header, task_defs: clamped.tasks };
  const notes = [...clamped.notes];
  const changed = changedIds(before.blocks, after.blocks);
  const allowed = overlapAllowed(ops, patched.inverse_ops);

  const placement = checkChangedBlocks(after, changed, allowed, shared.blocks, before.blocks, notes);
  if (placement) return failure(placementInvalid(placement));

  const otherBlocks = others.flatMap((p) => ownBlocks(p.blocks, sharedIds));
  let solved: SolveOutput | null = null;
  if (needsSolve(ops, patched.requires_reschedule, before.blocks.length > 0)) {
    const [keep, otherCuts, sharedCuts] = await Promise.all([
      ctx.app.ReschedulePinnedBlocks({ ops, before, after }),
      busyCuts(ctx.app, otherBlocks, after.plan.timezone),
      busyCuts(ctx.app, shared.blocks, after.plan.timezone),
    ]);
    solved = await ctx.app.Solve({
      engine_version: ENGINE_VERSION,
      now_ms: ctx.now().getTime(),
      horizon_start: after.plan.horizon_start,
      horizon_days: after.plan.horizon_days,
      timezone: zoneOr(after.plan.timezone),
      task_defs: after.task_defs,
      constraints: [...after.constraints, ...otherCuts, ...sharedCuts],
      pinned_blocks: [...keep.keep, ...shared.blocks],
    });
    if (solved.violations.length > 0) {
      const { violations, compromises, feasibility, unplaced } = solved;
      return failure(engineInfeasible({ violations, compromises, feasibility, unplaced }));
    }
    after.blocks = [...solved.blocks.filter((b) => !sharedIds.has(b.id)), ...after.blocks.filter(isDropped)];
  }
  after.blocks = dropDuplicates(after, changed);

  if (!request.ops.some((op) => op.allow_overlap)) {
    const existing = [...otherBlocks, ...shared.blocks];
    const [was, now] = await Promise.all([conflictsAgainst(ctx.app, before, existing), conflictsAgainst(ctx.app, after, existing)]);
    const known = new Set(was.map(conflictKey));
    const fresh = now.find((c) => !known.has(conflictKey(c)));
    if (fresh) {
      const day = localDay(fresh.start_utc, zone);
      return failure(placementInvalid(`${day}「${fresh.proposed.title}」与「${fresh.existing.title}」冲突，请先确认调整方式`));
    }
  }
  notes.push(...compromiseNotes(solved));

  const next: PlanRecord = {
    ...current,
    ...after.plan,
    id: current.id,
    version: current.version + 1,
    task_defs: after.task_defs,
    constraints: after.constraints,
    blocks: after.blocks,
  };
  const stored = await storePlan(ctx, next, current.version, shared.blocks);
  if (!stored.ok) return stored;
  if (request.previewId) ctx.appliedPreviews.add(request.previewId);

  let sharedUndo: (() => Promise<OpResult<unknown>>) | undefined;
  if (markedCalendarOps.length > 0) {
    const sharedResult = await commitSharedOps(ctx.store, markedCalendarOps, { zone, newId: ctx.newId });
    if (!sharedResult.ok) {
      const rolledBack = await restorePlan(ctx, current);
      if (request.previewId) ctx.appliedPreviews.delete(request.previewId);
      return rolledBack.ok ? sharedResult : rolledBack;
    }
    sharedUndo = sharedResult.undo;
  }
  const undo = async (): Promise<OpResult<unknown>> => {
    if (sharedUndo) {
      const back = await sharedUndo();
      if (!back.ok) return back;
    }
    const restored = await restorePlan(ctx, current);
    if (restored.ok && request.previewId) ctx.appliedPreviews.delete(request.previewId);
    return restored;
  };
  return success<PatchOutcome>({ plan: stored.value }, notes, undo);
}

function pickHeader(state: PlanState): Partial<PlanRecord> {
  const { title, timezone, horizon_start, horizon_days } = state.plan;
  return { title, timezone, horizon_start, horizon_days };
}

/** The first placement failure among the blocks the patch added or changed; notes go to `notes`. */
function checkChangedBlocks(
  after: PlanState,
  changed: ReadonlySet<string>,
  allowed: ReadonlySet<string>,
  shared: readonly Block[],
  beforeBlocks: readonly Block[],
  notes: string[],
): string | null {
  const existedBefore = new Set(beforeBlocks.map((b) => b.id));
  for (const block of after.blocks) {
    if (!changed.has(block.id) || allowed.has(block.id) || isDropped(block)) continue;
    const added = !existedBefore.has(block.id);
    const result = checkPlacement(block, {
      timezone: after.plan.timezone,
      constraints: after.constraints,
      blocks: added ? [...after.blocks, ...shared] : after.blocks,
    });
    notes.push(...result.notes.filter((n) => !notes.includes(n)));
    if (!result.ok) return result.reason || PLACEMENT_FALLBACK;
  }
  return null;
}

async function applyCalendarOnly(ctx: PlanOpsContext, request: PatchRequest, ops: ApplyOp[]): Promise<OpResult<PatchOutcome>> {
  if (request.previewId && ctx.appliedPreviews.has(request.previewId)) return success<PatchOutcome>({ plan: null });
  const result: OpResult<SharedOpsResult> = await commitSharedOps(ctx.store, ops, { zone: ctx.zone, newId: ctx.newId });
  if (!result.ok) return result;
  if (request.previewId) ctx.appliedPreviews.add(request.previewId);
  const sharedUndo = result.undo!;
  const undo = async () => {
    const back = await sharedUndo();
    if (back.ok && request.previewId) ctx.appliedPreviews.delete(request.previewId);
    return back;
  };
  return success<PatchOutcome>({ plan: null }, [], undo);
}

// ---- Storing ---------------------------------------------------------------

/**
 * Stores a changed plan when the stored one is still at `expectedVersion`,
 * then brings the busy windows onto the shared calendar.
 */
async function storePlan(
  ctx: PlanOpsContext,
  plan: PlanRecord,
  expectedVersion: number,
  shared: readonly Block[],
): Promise<OpResult<PlanRecord>> {
  const now = ctx.now();
  type Stored = { error: OpError } | { saved: PlanRecord; changes: SharedChange[] };
  const outcome = await ctx.store.transact((draft): Stored => {
    const stored = draft.plans.get(plan.id);
    if (!stored) return { error: notFound(PLAN_NOT_FOUND) };
    if (stored.version !== expectedVersion) return { error: versionConflict(stored) };
    savePlan(draft, plan, now, shared);
    const changes = materialiseBusyWindows(draft, shared, now);
    return { saved: draft.plans.get(plan.id)!, changes };
  });
  if ("error" in outcome) return failure(outcome.error);
  if (outcome.changes.length > 0) await ctx.store.writeAll(sharedMutations(outcome.changes));
  return success(outcome.saved);
}

/** Puts an earlier plan record back, with a version one higher than both. */
async function restorePlan(ctx: PlanOpsContext, previous: PlanRecord): Promise<OpResult<PlanRecord>> {
  return guarded(async () => {
    const now = ctx.now().toISOString();
    const outcome = await ctx.store.transact((draft) => {
      const stored = draft.plans.get(previous.id);
      if (!stored) return null;
      const restored: PlanRecord = { ...previous, version: Math.max(stored.version, previous.version) + 1, updated_at: now };
      draft.set("plans", restored.id, restored as unknown as Json);
      return restored;
    });
    return outcome ? success(outcome) : failure(notFound(PLAN_NOT_FOUND));
  });
}

// ---- Removing a plan -------------------------------------------------------------

interface RemovedPlan {
  plan: PlanRecord;
  fixed: Block[];
  selection: Json | undefined;
}

/**
 * Removes a plan with its conversations and their messages, and, when no plan
 * remains, every fixed appointment. The undo puts all of it back, the plan
 * with its version raised by one.
 */
export function removePlan(ctx: PlanOpsContext, planId: string, goneMessage = PLAN_NOT_FOUND): Promise<OpResult<PlanRecord>> {
  return guarded(async () => {
    const [conversations, messages, shared] = await Promise.all([
      ctx.store.list<ConversationRecord>("conversations"),
      ctx.store.list("messages"),
      loadShared(ctx.store),
    ]);
    const removed = await ctx.store.transact((draft): RemovedPlan | null => {
      const plan = draft.plans.get(planId);
      if (!plan) return null;
      const selection = draft.kv.get(KV.planSelection);
      draft.set("plans", planId, undefined);
      if (selection === planId) draft.set("kv", KV.planSelection, null);
      const lastPlan = draft.plans.size === 0;
      return { plan, fixed: lastPlan ? shared.blocks.filter(isFixedAppointment) : [], selection };
    });
    if (!removed) return failure(notFound(goneMessage));
    const owned = conversations.filter(({ value }) => value.plan_id === planId).map(({ value }) => value);
    const ownedIds = new Set(owned.map((c) => c.id));
    const ownedMessages = messages.filter(({ value }) => {
      const id = (value as { conversation_id?: unknown } | null)?.conversation_id;
      return typeof id === "string" && ownedIds.has(id);
    });
    await ctx.store.writeAll([
      ...owned.map((c) => ({ store: "conversations" as const, key: c.id, deleted: true })),
      ...ownedMessages.map((m) => ({ store: "messages" as const, key: m.key, deleted: true })),
      ...removed.fixed.map((b) => ({ store: "shared" as const, key: b.id, deleted: true })),
    ]);
    const undo = (): Promise<OpResult<unknown>> =>
      guarded(async () => {
        const now = ctx.now().toISOString();
        const restored: PlanRecord = { ...removed.plan, version: removed.plan.version + 1, updated_at: now };
        await ctx.store.transact((draft) => {
          draft.set("plans", restored.id, restored as unknown as Json);
          if (removed.selection === planId && draft.kv.get(KV.planSelection) == null) draft.set("kv", KV.planSelection, planId);
        });
        await ctx.store.writeAll([
          ...owned.map((c) => ({ store: "conversations" as const, key: c.id, value: c as unknown as Json })),
          ...ownedMessages.map((m) => ({ store: "messages" as const, key: m.key, value: m.value })),
          ...removed.fixed.map((b) => ({ store: "shared" as const, key: b.id, value: b as unknown as Json })),
        ]);
        return success(restored);
      });
    return success(removed.plan, [], undo);
  });
}
