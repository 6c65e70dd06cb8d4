// What the calendar's gestures and buttons do to the records: a drop or
// resize becomes a move of the plan's blocks (checked on the spot, then
// applied as a patch) or an edit of a shared block; the event panel's
// buttons become marks, snoozes and removals. Every success carries its undo.

import type { MobileSettings, PlanRecord } from "../records/types";
import type { ApplyOp, Block } from "../runtime/types";
import { applyPatch, type PatchOutcome, type PlanOpsContext } from "../plan/apply";
import { BUSY_TIME_FIXED, EDIT_SUMMARY, addEvent, editBlock, markBlock, moveToFreeSlot, removeBlock, type SlotRequest } from "../plan/blocks";
import { failure, notFound, placementInvalid, success, validationFailed, type OpError, type OpResult } from "../plan/errors";
import { checkPlacement } from "../plan/placement";
import { BLOCK_NOT_FOUND } from "../plan/shared";
import type { CalendarEntry } from "./events";

export type Undo = () => Promise<OpResult<unknown>>;

/** A refusal the user may override: the block collides with something already there. */
export function isConflict(error: OpError): boolean {
  return error.code === "placement_invalid" && /冲突|重叠/.test(error.message);
}

export interface Drop {
  /** The entry's new start and end, as instants. */
  start: string;
  end: string;
  /** Set when the user chose "仍然安排" after a conflict. */
  allowOverlap?: boolean;
}

/** The blocks of a plan entry moved by a drop: all shifted alike; a single block may also change length. */
export function movedBlocks(entry: CalendarEntry, blocks: readonly Block[], drop: Drop): Block[] {
  const shift = Date.parse(drop.start) - Date.parse(entry.start);
  const single = entry.blockIds.length === 1;
  return entry.blockIds.map((id) => {
    const block = blocks.find((b) => b.id === id);
    if (!block) throw new Error(BLOCK_NOT_FOUND);
    const start = new Date(Date.parse(block.start_utc) + shift).toISOString();
    const end = single ? new Date(Date.parse(drop.end)).toISOString() : new Date(Date.parse(block.end_utc) + shift).toISOString();
    return { ...block, start_utc: start, end_utc: end };
  });
}

/** The plan's own placement check of each moved block, before anything is stored. */
export function checkMove(plan: PlanRecord, moved: readonly Block[]): OpError | null {
  const movedIds = new Set(moved.map((b) => b.id));
  const blocks = [...plan.blocks.filter((b) => !movedIds.has(b.id)), ...moved];
  for (const block of moved) {
    const result = checkPlacement(block, { timezone: plan.timezone, constraints: plan.constraints, blocks });
    if (!result.ok) return placementInvalid(result.reason);
  }
  return null;
}

/** Turns a drop or resize into the operation for where the entry lives. */
export async function dropEntry(
  ctx: PlanOpsContext,
  entry: CalendarEntry,
  plans: readonly PlanRecord[],
  drop: Drop,
): Promise<OpResult<PatchOutcome>> {
  if (entry.kind === "busy") return failure(validationFailed(BUSY_TIME_FIXED));
  if (entry.planId === null) return editBlock(ctx, entry.id, { start_utc: new Date(drop.start).toISOString(), end_utc: new Date(drop.end).toISOString() });
  const plan = plans.find((p) => p.id === entry.planId);
  if (!plan) return failure(notFound(BLOCK_NOT_FOUND));
  let moved: Block[];
  try {
    moved = movedBlocks(entry, plan.blocks, drop);
  } catch {
    return failure(notFound(BLOCK_NOT_FOUND));
  }
  if (!drop.allowOverlap) {
    const refused = checkMove(plan, moved);
    if (refused) return failure(refused);
  }
  const ops: ApplyOp[] = moved.map((b) => ({
    op: "move_block",
    plan_id: plan.id,
    id: b.id,
    start_utc: b.start_utc,
    end_utc: b.end_utc,
    ...(drop.allowOverlap ? { allow_overlap: true } : {}),
  }));
  return applyPatch(ctx, { ops, planId: plan.id, summary: EDIT_SUMMARY });
}

/** Runs one step per block; when a later step fails, the earlier ones are taken back. */
async function eachBlock<T>(ids: readonly string[], step: (id: string) => Promise<OpResult<T>>): Promise<OpResult<null>> {
  const undos: Undo[] = [];
  const notes: string[] = [];
  for (const id of ids) {
    const result = await step(id);
    if (!result.ok) {
      for (const undo of undos.reverse()) await undo();
      return result;
    }
    notes.push(...result.notes);
    if (result.undo) undos.push(result.undo);
  }
  const undo: Undo = async () => {
    for (const u of [...undos].reverse()) {
      const back = await u();
      if (!back.ok) return back;
    }
    return success(null);
  };
  return success(null, notes, undo);
}

export type EntryAction =
  | { kind: "complete" }
  | { kind: "skip" }
  | { kind: "remove" }
  | { kind: "snooze"; request: SlotRequest };

export const SNOOZES: ReadonlyArray<{ label: string; request: SlotRequest }> = [
  { label: "15 分钟", request: { kind: "snooze", delayMin: 15 } },
  { label: "30 分钟", request: { kind: "snooze", delayMin: 30 } },
  { label: "60 分钟", request: { kind: "snooze", delayMin: 60 } },
  { label: "明天", request: { kind: "tomorrow" } },
];

/** What a button in the event panel does, on every block the entry stands for. */
export function runEntryAction(
  ctx: PlanOpsContext,
  entry: CalendarEntry,
  action: EntryAction,
  settings: Pick<MobileSettings, "wakeAt" | "sleepAt">,
): Promise<OpResult<unknown>> {
  if (entry.kind === "busy") return Promise.resolve(failure(validationFailed(BUSY_TIME_FIXED)));
  switch (action.kind) {
    case "complete":
      return eachBlock(entry.blockIds, (id) => markBlock(ctx, id, { status: "completed" }));
    case "skip":
      return eachBlock(entry.blockIds, (id) => markBlock(ctx, id, { status: "skipped" }));
    case "remove":
      return eachBlock(entry.blockIds, (id) => removeBlock(ctx, id));
    case "snooze":
      // A parallel group moves as one only by dragging; a snooze finds a slot for one block.
      if (entry.blockIds.length > 1) return Promise.resolve(failure(validationFailed(GROUP_SNOOZE)));
      return moveToFreeSlot(ctx, entry.id, action.request, settings);
  }
}

export const GROUP_SNOOZE = "并行的安排请拖动来改时间";

/** A new event on the shared calendar from a selected stretch of time. */
export function createEvent(ctx: PlanOpsContext, title: string, start: string, end: string): Promise<OpResult<PatchOutcome>> {
  return addEvent(ctx, { title, start_utc: new Date(start).toISOString(), end_utc: new Date(end).toISOString() });
}

/** Saves the panel's title and times for an entry. */
export function saveEntry(ctx: PlanOpsContext, entry: CalendarEntry, edit: { title: string; start: string; end: string }): Promise<OpResult<PatchOutcome>> {
  if (entry.kind === "busy") return Promise.resolve(failure(validationFailed(BUSY_TIME_FIXED)));
  const times = edit.start === entry.start && edit.end === entry.end ? {} : { start_utc: edit.start, end_utc: edit.end };
  const title = entry.blockIds.length === 1 && edit.title !== entry.title ? { title: edit.title } : {};
  return editBlock(ctx, entry.id, { ...title, ...times });
}
