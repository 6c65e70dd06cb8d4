// The user's direct work on blocks: progress, moving to a free slot, adding,
// editing and removing events, aligning a plan's zone, and the profile texts.

import { isObject, isPlanRecord } from "../records/guards";
import { emptyMoves, parseMoves } from "../records/settings";
import { KV, type BlockMove, type MobileSettings, type PlanRecord, type ProfileRecord } from "../records/types";
import type { ApplyOp, Block, BlockStatus, Json } from "../runtime/types";
import { applyPatch, type PatchOutcome, type PlanOpsContext } from "./apply";
import { failure, guarded, notFound, placementInvalid, success, validationFailed, type OpResult } from "./errors";
import { clockMinutes, isDropped, localTime } from "./placement";
import { refreshLearnedProfile } from "./profile";
import { zoneOr } from "./save";
import { BLOCK_NOT_FOUND, CALENDAR_PLAN_ID, loadShared } from "./shared";

export const NO_FREE_SLOT = "接下来几天都排满了，找不到合适的空档";
export const EVENT_END_BEFORE_START = "结束时间要晚于开始时间";
export const BUSY_TIME_FIXED = "忙碌时段来自作息约束，不能单独删除";
export const ACTUAL_DURATION_RANGE = "实际用时要在 0 到 1440 分钟之间";
export const EDIT_SUMMARY = "手动调整";
export const DEFAULT_EVENT_TITLE = "新日程";
const TITLE_LIMIT = 60;
const NOTES_LIMIT = 500;
const STEP_MIN = 15;
const MAX_STEPS = 288;
const MIN_SHORTENED = 5;
const MOVES_KEPT = 1000;
const MINUTE_MS = 60_000;

// ---- Finding a block -----------------------------------------------------------

interface Located {
  block: Block;
  /** The plan holding the block; null for the shared calendar. */
  plan: PlanRecord | null;
}

async function locate(ctx: PlanOpsContext, blockId: string): Promise<Located | null> {
  for (const { value } of await ctx.store.list("plans")) {
    if (!isPlanRecord(value)) continue;
    const block = value.blocks.find((b) => b.id === blockId);
    if (block) return { block, plan: value };
  }
  const block = (await loadShared(ctx.store)).blocks.find((b) => b.id === blockId);
  return block ? { block, plan: null } : null;
}

/** Busy times are drawn from a plan's rules; they are not blocks of their own. */
export function isBusyTime(block: Pick<Block, "id">): boolean {
  return block.id.startsWith("busy-") || block.id.startsWith("cut-");
}

/** A patch on the block wherever it lives: its plan, or the shared calendar. */
function patchOn(ctx: PlanOpsContext, where: Located, ops: ApplyOp[], summary?: string): Promise<OpResult<PatchOutcome>> {
  const planId = where.plan?.id ?? CALENDAR_PLAN_ID;
  return applyPatch(ctx, { ops: ops.map((op) => ({ ...op, plan_id: planId })), planId: where.plan?.id, summary });
}

// ---- Status and actual duration -------------------------------------------------

export interface Progress {
  status: BlockStatus;
  /** Minutes actually spent, 0 to 1440; rounded. */
  actualMin?: number;
}

/** The block's progress fields after a mark. */
export function markedBlock(block: Block, progress: Progress, now: Date): Block {
  const next: Block = { ...block, status: progress.status, progress_updated_at: now.toISOString() };
  if (progress.status === "completed") next.completed_at = now.toISOString();
  if (progress.status === "planned") {
    delete next.completed_at;
    delete next.actual_duration_min;
  }
  if (progress.actualMin !== undefined) next.actual_duration_min = Math.round(progress.actualMin);
  return next;
}

/**
 * Marks a block's progress, with the actual duration when given. Completing
 * recomputes the learned profile. The undo puts the block's old fields back.
 */
export function markBlock(ctx: PlanOpsContext, blockId: string, progress: Progress): Promise<OpResult<Block>> {
  return guarded(async () => {
    const minutes = progress.actualMin;
    if (minutes !== undefined && !(Number.isFinite(minutes) && minutes >= 0 && minutes <= 1440)) {
      return failure(validationFailed(ACTUAL_DURATION_RANGE));
    }
    const now = ctx.now();
    const changed = await replaceBlock(ctx, blockId, (block) => markedBlock(block, progress, now));
    if (!changed.ok) return changed;
    if (progress.status === "completed") await refreshLearnedProfile(ctx.store, now);
    const { before } = changed.value;
    return success(changed.value.after, [], () => replaceBlock(ctx, blockId, () => before));
  });
}

/** Records only the minutes actually spent on a block, keeping its status. */
export function recordActualDuration(ctx: PlanOpsContext, blockId: string, minutes: number): Promise<OpResult<Block>> {
  return guarded(async () => {
    const where = await locate(ctx, blockId);
    if (!where) return failure(notFound(BLOCK_NOT_FOUND));
    return markBlock(ctx, blockId, { status: where.block.status ?? "planned", actualMin: minutes });
  });
}

/**
 * Replaces one block in place, in its plan (version raised by one) or in the
 * shared calendar. Progress is not a change of placement, so no checks run.
 */
async function replaceBlock(
  ctx: PlanOpsContext,
  blockId: string,
  change: (block: Block) => Block,
): Promise<OpResult<{ before: Block; after: Block }>> {
  return guarded(async () => {
    const nowText = ctx.now().toISOString();
    const inPlan = await ctx.store.transact((draft) => {
      for (const plan of draft.plans.values()) {
        const index = plan.blocks.findIndex((b) => b.id === blockId);
        if (index < 0) continue;
        const before = plan.blocks[index]!;
        const after = change(before);
        const blocks = plan.blocks.map((b, i) => (i === index ? after : b));
        draft.set("plans", plan.id, { ...plan, blocks, version: plan.version + 1, updated_at: nowText } as unknown as Json);
        return { before, after };
      }
      return null;
    });
    if (inPlan) return success(inPlan);
    const before = (await loadShared(ctx.store)).blocks.find((b) => b.id === blockId);
    if (!before) return failure(notFound(BLOCK_NOT_FOUND));
    const after = change(before);
    await ctx.store.put("shared", blockId, after as unknown as Json);
    return success({ before, after });
  });
}

// ---- Moving to a free slot --------------------------------------------------------

export type MoveKind = "snooze" | "tomorrow" | "shorten";

export type SlotRequest =
  /** Later by a delay in minutes; a delay of 0 catches a missed block up to now. */
  | { kind: "snooze"; delayMin: number }
  /** The same clock time on the next day, or the first free slot after it. */
  | { kind: "tomorrow" }
  /** A shorter block (at least 5 minutes) from now or its start on. */
  | { kind: "shorten"; durationMin: number };

export interface SlotDay {
  /** Minutes of the local day, from "wakeAt" and "sleepAt". */
  wake: number;
  sleep: number;
}

export function slotDay(settings: Pick<MobileSettings, "wakeAt" | "sleepAt">): SlotDay {
  return { wake: clockMinutes(settings.wakeAt) ?? 420, sleep: clockMinutes(settings.sleepAt) ?? 1380 };
}

/** Where a block may go: the first candidate start and its length. */
function slotStart(block: Block, request: SlotRequest, now: Date, zone: string): { from: number; length: number } {
  const start = Date.parse(block.start_utc);
  const length = Date.parse(block.end_utc) - start;
  if (request.kind === "tomorrow") {
    return { from: localTime(block.start_utc, zone).plus({ days: 1 }).toMillis(), length };
  }
  const delay = request.kind === "snooze" ? Math.max(0, request.delayMin) : 0;
  const shortened = request.kind === "shorten" ? Math.max(MIN_SHORTENED, Math.round(request.durationMin)) * MINUTE_MS : length;
  return { from: Math.max(now.getTime(), start + delay * MINUTE_MS), length: shortened };
}

/**
 * Candidate starts, quarter-hour aligned in the zone, 15 minutes apart, at
 * most 288 of them, that keep the block between wake and sleep time on one
 * local day and clear of every other live block.
 */
export function freeSlots(from: number, length: number, zone: string, day: SlotDay, others: readonly Block[]): number[] {
  const busy = others.filter((b) => !isDropped(b)).map((b) => [Date.parse(b.start_utc), Date.parse(b.end_utc)] as const);
  const exact = localTime(new Date(from).toISOString(), zone);
  const first = exact.second === 0 && exact.millisecond === 0 ? exact : exact.startOf("minute").plus({ minutes: 1 });
  const aligned = first.plus({ minutes: (STEP_MIN - (first.minute % STEP_MIN)) % STEP_MIN });
  const slots: number[] = [];
  for (let step = 0; step < MAX_STEPS; step++) {
    const start = aligned.plus({ minutes: step * STEP_MIN });
    const end = start.plus({ milliseconds: length });
    const startMin = start.hour * 60 + start.minute;
    const endMin = end.hasSame(start, "day") ? end.hour * 60 + end.minute : 1440 + end.hour * 60 + end.minute;
    // With sleep at or before wake the usable day runs from wake to midnight and from midnight to sleep.
    const awake =
      day.sleep > day.wake ? startMin >= day.wake && endMin <= day.sleep : startMin >= day.wake || endMin <= day.sleep;
    if (!awake || endMin > 1440) continue;
    const s = start.toMillis();
    const e = s + length;
    if (busy.some(([bs, be]) => s < be && bs < e)) continue;
    slots.push(s);
  }
  return slots;
}

/** Keeps the last 1,000 moves. */
export function withMove(stored: unknown, move: BlockMove, now: Date): Json {
  const record = parseMoves(stored) ?? emptyMoves(now);
  return { since: record.since, moves: [...record.moves, move].slice(-MOVES_KEPT) } as unknown as Json;
}

/**
 * Moves a block to the first free slot that passes the plan's checks, and
 * records the move. Later candidates are tried only after a placement refusal.
 */
export function moveToFreeSlot(
  ctx: PlanOpsContext,
  blockId: string,
  request: SlotRequest,
  settings: Pick<MobileSettings, "wakeAt" | "sleepAt">,
): Promise<OpResult<PatchOutcome>> {
  return guarded(async () => {
    const where = await locate(ctx, blockId);
    if (!where) return failure(notFound(BLOCK_NOT_FOUND));
    const zone = zoneOr(where.plan?.timezone ?? ctx.zone);
    const now = ctx.now();
    const { from, length } = slotStart(where.block, request, now, zone);
    const plans = (await ctx.store.list("plans")).flatMap(({ value }) => (isPlanRecord(value) ? [value] : []));
    const others = [...plans.flatMap((p) => p.blocks), ...(await loadShared(ctx.store)).blocks].filter((b) => b.id !== blockId);
    for (const start of freeSlots(from, length, zone, slotDay(settings), others)) {
      const move: ApplyOp = {
        op: "move_block",
        id: blockId,
        start_utc: new Date(start).toISOString(),
        end_utc: new Date(start + length).toISOString(),
      };
      const result = await patchOn(ctx, where, [move]);
      if (!result.ok && result.error.code === "placement_invalid") continue;
      if (!result.ok) return result;
      const record: BlockMove = {
        at: now.toISOString(),
        kind: request.kind,
        block_id: blockId,
        title: where.block.title,
        from: where.block.start_utc,
        to: move.start_utc!,
      };
      await ctx.store.put("kv", KV.moves, withMove(await ctx.store.get("kv", KV.moves), record, now));
      return result;
    }
    return failure(placementInvalid(NO_FREE_SLOT));
  });
}

// ---- Events ---------------------------------------------------------------------

export interface EventInput {
  title: string;
  start_utc: string;
  end_utc: string;
  category?: string;
  notes?: string;
}

function endsAfterStart(start: string, end: string): boolean {
  const s = Date.parse(start);
  const e = Date.parse(end);
  return !Number.isNaN(s) && !Number.isNaN(e) && e > s;
}

/** Adds an event to the shared calendar. */
export function addEvent(ctx: PlanOpsContext, input: EventInput): Promise<OpResult<PatchOutcome>> {
  if (!endsAfterStart(input.start_utc, input.end_utc)) return Promise.resolve(failure(placementInvalid(EVENT_END_BEFORE_START)));
  const value: { [key: string]: Json } = {
    title: input.title.trim().slice(0, TITLE_LIMIT) || DEFAULT_EVENT_TITLE,
    category: input.category ?? "other",
    start_utc: input.start_utc,
    end_utc: input.end_utc,
    pinned: false,
  };
  const notes = input.notes?.trim().slice(0, NOTES_LIMIT);
  if (notes) value.notes = notes;
  return applyPatch(ctx, { ops: [{ op: "add_block", plan_id: CALENDAR_PLAN_ID, value }] });
}

export interface BlockEdit {
  title?: string;
  notes?: string;
  category?: string;
  start_utc?: string;
  end_utc?: string;
}

/** Edits a block: fields as an update, times as a move, in its plan or in the shared calendar. */
export function editBlock(ctx: PlanOpsContext, blockId: string, edit: BlockEdit): Promise<OpResult<PatchOutcome>> {
  return guarded(async () => {
    const where = await locate(ctx, blockId);
    if (!where) return failure(notFound(BLOCK_NOT_FOUND));
    const start = edit.start_utc ?? where.block.start_utc;
    const end = edit.end_utc ?? where.block.end_utc;
    if (!endsAfterStart(start, end)) return failure(placementInvalid(EVENT_END_BEFORE_START));
    const patch: { [key: string]: Json } = {};
    if (edit.title !== undefined) patch.title = edit.title.trim().slice(0, TITLE_LIMIT) || where.block.title;
    if (edit.notes !== undefined) patch.notes = edit.notes.trim() === "" ? null : edit.notes.trim().slice(0, NOTES_LIMIT);
    if (edit.category !== undefined) patch.category = edit.category;
    const ops: ApplyOp[] = [];
    if (Object.keys(patch).length > 0) ops.push({ op: "update_block", id: blockId, patch });
    if (start !== where.block.start_utc || end !== where.block.end_utc) {
      ops.push({ op: "move_block", id: blockId, start_utc: start, end_utc: end });
    }
    if (ops.length === 0) return success<PatchOutcome>({ plan: where.plan });
    return patchOn(ctx, where, ops, EDIT_SUMMARY);
  });
}

/** Removes a block: a plan's block is cancelled, a shared one deleted; busy times cannot be removed. */
export function removeBlock(ctx: PlanOpsContext, blockId: string): Promise<OpResult<PatchOutcome>> {
  return guarded(async () => {
    if (isBusyTime({ id: blockId })) return failure(validationFailed(BUSY_TIME_FIXED));
    const where = await locate(ctx, blockId);
    if (!where) return failure(notFound(BLOCK_NOT_FOUND));
    const op: ApplyOp = where.plan
      ? { op: "update_block", id: blockId, patch: { status: "cancelled", progress_updated_at: ctx.now().toISOString() } }
      : { op: "remove_block", id: blockId };
    return patchOn(ctx, where, [op]);
  });
}

/** Re-plans a plan in the display time zone. */
export function alignPlanZone(ctx: PlanOpsContext, planId: string): Promise<OpResult<PatchOutcome>> {
  return applyPatch(ctx, { ops: [{ op: "update_plan", patch: { timezone: ctx.zone } }], planId, summary: `按 ${ctx.zone} 重排` });
}

// ---- Profile --------------------------------------------------------------------

function profileOf(stored: unknown): ProfileRecord {
  const value = isObject(stored) ? (stored as Partial<ProfileRecord>) : {};
  return {
    ...value,
    habits: typeof value.habits === "string" ? value.habits : "",
    learned: isObject(value.learned) ? value.learned : null,
    learned_at: typeof value.learned_at === "string" ? value.learned_at : "",
    updated_at: typeof value.updated_at === "string" ? value.updated_at : "",
  };
}

function updateProfile(ctx: PlanOpsContext, change: Partial<ProfileRecord>): Promise<OpResult<ProfileRecord>> {
  return guarded(async () => {
    const updated_at = ctx.now().toISOString();
    const next = await ctx.store.transact((draft) => {
      const profile: ProfileRecord = { ...profileOf(draft.kv.get(KV.profile)), ...change, updated_at };
      if (profile.nickname === "") delete profile.nickname;
      draft.set("kv", KV.profile, profile as unknown as Json);
      return profile;
    });
    return success(next);
  });
}

export function saveHabits(ctx: PlanOpsContext, habits: string): Promise<OpResult<ProfileRecord>> {
  return updateProfile(ctx, { habits: habits.trim() });
}

const JPEG_DATA_URL = /^data:image\/jpeg;base64,[A-Za-z0-9+/]+={0,2}$/;

/** The avatar to store: a JPEG data URL (the page draws it 160 × 160 first), or null when it is not one. */
export function avatarValue(dataUrl: string): string | null {
  return JPEG_DATA_URL.test(dataUrl) ? dataUrl : null;
}

/** Saves the nickname and, when given, the avatar; an empty nickname removes it. */
export function saveNickname(ctx: PlanOpsContext, nickname: string, avatarDataUrl?: string): Promise<OpResult<ProfileRecord>> {
  const change: Partial<ProfileRecord> = { nickname: nickname.trim() };
  if (avatarDataUrl !== undefined) {
    const avatar = avatarValue(avatarDataUrl);
    if (avatar === null) return Promise.resolve(failure(validationFailed("头像图片无法使用")));
    change.avatar = avatar;
  }
  return updateProfile(ctx, change);
}
