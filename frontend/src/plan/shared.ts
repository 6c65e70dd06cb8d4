// The shared calendar: blocks that belong to no plan. Patches address it as
// the plan "calendar"; only block operations are accepted, and each change
// records the operation that takes it back.

import { isBlock, isObject } from "../records/guards";
import { KV, type RecordStore } from "../records/types";
import type { ApplyOp, Block, Json, Mutation } from "../runtime/types";
import { failure, guarded, notFound, placementInvalid, success, validationFailed, type OpResult } from "./errors";
import { END_BEFORE_START, localDay } from "./placement";
import { FIXED_NOTE, deletionIdentities, sharedMutations, type SharedChange } from "./save";

/** The plan id by which a patch operation addresses the shared calendar. */
export const CALENDAR_PLAN_ID = "calendar";
export const SHARED_OPS_ONLY = "公共日历只接受块的增删改移";
export const BLOCK_NOT_FOUND = "时间块不存在";
const TITLE_LIMIT = 60;
const SHARED_OPS = new Set(["add_block", "update_block", "move_block", "remove_block"]);

export function isFixedAppointment(block: Block): boolean {
  return block.notes === FIXED_NOTE;
}

/** The stored deletion identities; anything that is not a list of strings counts as none. */
export function parseDeletions(stored: unknown): string[] {
  return Array.isArray(stored) ? stored.filter((item): item is string => typeof item === "string") : [];
}

export interface SharedState {
  blocks: Block[];
  deletions: string[];
}

export interface SharedOpsResult extends SharedState {
  changes: SharedChange[];
  /** Applied in order, these take the whole change back. */
  inverse: ApplyOp[];
}

function endsAfterStart(block: Block): boolean {
  const start = Date.parse(block.start_utc);
  const end = Date.parse(block.end_utc);
  return !Number.isNaN(start) && !Number.isNaN(end) && end > start;
}

function withoutId(block: Block): Json {
  const { id: _id, ...rest } = block;
  return rest as unknown as Json;
}

function newBlock(op: ApplyOp, newId: () => string): Block | null {
  const value = op.value;
  if (!isObject(value) || typeof value.start_utc !== "string" || typeof value.end_utc !== "string") return null;
  const stored = value as unknown as Partial<Block>;
  return {
    ...stored,
    id: op.client_id || newId(),
    title: typeof stored.title === "string" ? stored.title.slice(0, TITLE_LIMIT) : "",
    category: stored.category || "other",
    start_utc: value.start_utc,
    end_utc: value.end_utc,
    priority: stored.priority || "mid",
    pinned: stored.pinned === true,
    origin: stored.origin || "manual",
  };
}

/** The field changes of an update or a move, as one patch. */
function changeOf(op: ApplyOp): { [key: string]: Json } {
  if (op.op === "update_block") {
    const { id: _id, ...patch } = op.patch ?? {};
    return patch;
  }
  const patch: { [key: string]: Json } = { start_utc: op.start_utc ?? "", end_utc: op.end_utc ?? "", origin: "manual" };
  if (op.recurrence_weekday !== undefined) patch.recurrence_weekday = op.recurrence_weekday;
  if (op.unavailable_date !== undefined) patch.unavailable_date = op.unavailable_date;
  return patch;
}

/** Merges a change into a block; returns the block and the patch that restores the old one. */
function merge(block: Block, change: { [key: string]: Json }, zone: string): { block: Block; back: { [key: string]: Json } } {
  const fields = { ...(block as unknown as { [key: string]: Json }) };
  const patch = { ...change };
  const timeChanged =
    (patch.start_utc !== undefined && patch.start_utc !== block.start_utc) || (patch.end_utc !== undefined && patch.end_utc !== block.end_utc);
  if (timeChanged && !("recurrence_weekday" in patch) && block.recurrence_weekday !== undefined) {
    patch.recurrence_weekday = null;
  }
  if (
    typeof patch.start_utc === "string" &&
    !("unavailable_date" in patch) &&
    block.unavailable_date !== undefined &&
    localDay(patch.start_utc, zone) !== localDay(block.start_utc, zone)
  ) {
    patch.unavailable_date = null;
  }
  const back: { [key: string]: Json } = {};
  for (const [key, value] of Object.entries(patch)) {
    back[key] = key in fields ? fields[key]! : null;
    if (value === null) delete fields[key];
    else fields[key] = value;
  }
  return { block: fields as unknown as Block, back };
}

/**
 * Applies block operations to the shared calendar. Nothing is applied when
 * any operation is not a block operation; the first failing step fails the
 * whole list. `zone` is the zone in which the calendar's days are read.
 */
export function applySharedOps(
  state: SharedState,
  ops: readonly ApplyOp[],
  zone: string,
  newId: () => string = () => crypto.randomUUID(),
): OpResult<SharedOpsResult> {
  if (ops.some((op) => !SHARED_OPS.has(op.op))) return failure(validationFailed(SHARED_OPS_ONLY));
  const blocks = new Map(state.blocks.map((b) => [b.id, b]));
  let deletions = [...state.deletions];
  const changes = new Map<string, SharedChange>();
  const inverse: ApplyOp[] = [];
  const put = (block: Block) => {
    blocks.set(block.id, block);
    changes.set(block.id, { put: block });
  };

  for (const op of ops) {
    if (op.op === "add_block") {
      const block = newBlock(op, newId);
      if (block === null || !endsAfterStart(block)) return failure(placementInvalid(END_BEFORE_START));
      const old = blocks.get(block.id);
      inverse.push(
        old
          ? { op: "add_block", plan_id: CALENDAR_PLAN_ID, client_id: old.id, value: withoutId(old) }
          : { op: "remove_block", plan_id: CALENDAR_PLAN_ID, id: block.id },
      );
      // Putting a fixed appointment back lifts what kept it from coming back.
      if (isFixedAppointment(block)) {
        const identities = deletionIdentities(block);
        deletions = deletions.filter((d) => !identities.includes(d));
      }
      put(block);
      continue;
    }
    const current = blocks.get(op.id ?? "");
    if (!current) return failure(notFound(BLOCK_NOT_FOUND));
    if (op.op === "remove_block") {
      blocks.delete(current.id);
      changes.set(current.id, { remove: current.id });
      if (isFixedAppointment(current)) {
        deletions.push(...deletionIdentities(current).filter((d) => !deletions.includes(d)));
      }
      inverse.push({ op: "add_block", plan_id: CALENDAR_PLAN_ID, client_id: current.id, value: withoutId(current) });
      continue;
    }
    const { block, back } = merge(current, changeOf(op), zone);
    if (!endsAfterStart(block)) return failure(placementInvalid(END_BEFORE_START));
    put(block);
    inverse.push({ op: "update_block", plan_id: CALENDAR_PLAN_ID, id: block.id, patch: back });
  }
  return success({ blocks: [...blocks.values()], deletions, changes: [...changes.values()], inverse: inverse.reverse() });
}

/** The shared calendar as stored; malformed entries are left out. */
export async function loadShared(store: RecordStore): Promise<SharedState> {
  const [entries, deletions] = await Promise.all([store.list("shared"), store.get("kv", KV.sharedDeletions)]);
  return { blocks: entries.flatMap(({ value }) => (isBlock(value) ? [value] : [])), deletions: parseDeletions(deletions) };
}

export interface SharedOpsOptions {
  zone: string;
  newId?: () => string;
}

/**
 * Applies the operations to the stored shared calendar in one write; the undo
 * applies their inverse the same way.
 */
export function commitSharedOps(store: RecordStore, ops: readonly ApplyOp[], options: SharedOpsOptions): Promise<OpResult<SharedOpsResult>> {
  return guarded(async () => {
    const before = await loadShared(store);
    const result = applySharedOps(before, ops, options.zone, options.newId);
    if (!result.ok) return result;
    const mutations: Mutation[] = sharedMutations(result.value.changes);
    if (result.value.deletions.join("\n") !== before.deletions.join("\n")) {
      mutations.push({ store: "kv", key: KV.sharedDeletions, value: result.value.deletions });
    }
    await store.writeAll(mutations);
    const inverse = result.value.inverse;
    return success(result.value, [], () => commitSharedOps(store, inverse, options));
  });
}
