// What the calendar draws: every plan's blocks and the shared calendar as
// entries with their look (plan hue, status, fixed or busy) and whether they
// can be dragged. Times stay instants; the calendar places them in the
// display zone.

import type { PlanRecord } from "../records/types";
import type { Block } from "../runtime/types";
import { isFixedAppointment } from "../plan/shared";
import { isBusyTime } from "../plan/blocks";

export const HUE_COUNT = 8;

export type EntryKind = "plan" | "fixed" | "busy" | "event";
export type EntryStatus = "done" | "skipped" | "active" | "overdue" | "planned";

export interface CalendarEntry {
  /** The first block's id; a parallel group is known by its first block. */
  id: string;
  /** Every block the entry stands for, in order; two or more for parallel blocks. */
  blockIds: string[];
  title: string;
  start: string;
  end: string;
  kind: EntryKind;
  /** The owning plan, or null for the shared calendar. */
  planId: string | null;
  planTitle: string | null;
  /** 1 to 8 for plan blocks. */
  hue: number | null;
  status: EntryStatus;
  pinned: boolean;
  editable: boolean;
  notes: string;
}

function hashOf(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619);
  }
  return h >>> 0;
}

/**
 * A hue per plan that does not change when other plans come and go: each plan
 * hashes to a hue, and older plans keep theirs when two collide (the younger
 * takes the next free one while any is free).
 */
export function planHues(plans: readonly Pick<PlanRecord, "id" | "created_at">[]): Map<string, number> {
  const hues = new Map<string, number>();
  const taken = new Set<number>();
  const byAge = [...plans].sort((a, b) => a.created_at.localeCompare(b.created_at) || a.id.localeCompare(b.id));
  for (const plan of byAge) {
    let hue = hashOf(plan.id) % HUE_COUNT;
    for (let i = 0; i < HUE_COUNT && taken.has(hue); i++) hue = (hue + 1) % HUE_COUNT;
    taken.add(hue);
    if (taken.size === HUE_COUNT) taken.clear();
    hues.set(plan.id, hue + 1);
  }
  return hues;
}

/** How a block's progress reads at `now`. */
export function statusOf(block: Block, now: number): EntryStatus {
  switch (block.status) {
    case "completed":
    case "partial":
      return "done";
    case "skipped":
      return "skipped";
    case "in_progress":
      return "active";
    default: {
      const start = Date.parse(block.start_utc);
      const end = Date.parse(block.end_utc);
      if (end <= now) return "overdue";
      return start <= now ? "active" : "planned";
    }
  }
}

/**
 * Blocks of one plan that name each other as parallel, as groups in start
 * order; a block without live partners is a group of its own.
 */
export function parallelGroups(blocks: readonly Block[]): Block[][] {
  const byId = new Map(blocks.map((b) => [b.id, b]));
  const seen = new Set<string>();
  const groups: Block[][] = [];
  for (const block of blocks) {
    if (seen.has(block.id)) continue;
    const group: Block[] = [];
    const queue = [block];
    seen.add(block.id);
    while (queue.length > 0) {
      const next = queue.shift()!;
      group.push(next);
      const partners = [...(next.parallel_with ?? []), ...blocks.filter((b) => b.parallel_with?.includes(next.id)).map((b) => b.id)];
      for (const id of partners) {
        const partner = byId.get(id);
        if (partner && !seen.has(id)) {
          seen.add(id);
          queue.push(partner);
        }
      }
    }
    // Stable: blocks that start together keep the plan's order.
    groups.push(group.sort((a, b) => Date.parse(a.start_utc) - Date.parse(b.start_utc)));
  }
  return groups;
}

function earliest(blocks: readonly Block[], pick: (b: Block) => string, later: boolean): string {
  return blocks.map(pick).reduce((best, t) => ((Date.parse(t) > Date.parse(best)) === later ? t : best));
}

/** A group's status: done or skipped only when all are; otherwise the most urgent. */
function groupStatus(blocks: readonly Block[], now: number): EntryStatus {
  const all = blocks.map((b) => statusOf(b, now));
  for (const s of ["overdue", "active", "planned"] as const) if (all.includes(s)) return s;
  return all.every((s) => s === "skipped") ? "skipped" : "done";
}

export interface EntryOptions {
  now: number;
  /** Plans whose blocks are left out. */
  hidden?: ReadonlySet<string>;
}

/**
 * Every entry the calendar shows. Cancelled blocks are gone from the user's
 * view; copies of shared blocks inside a plan are shown once, from the shared
 * calendar.
 */
export function calendarEntries(plans: readonly PlanRecord[], shared: readonly Block[], options: EntryOptions): CalendarEntry[] {
  const hues = planHues(plans);
  const sharedIds = new Set(shared.map((b) => b.id));
  const entries: CalendarEntry[] = [];
  for (const plan of plans) {
    if (options.hidden?.has(plan.id)) continue;
    const own = plan.blocks.filter((b) => !sharedIds.has(b.id) && !isFixedAppointment(b) && b.status !== "cancelled" && validSpan(b));
    for (const group of parallelGroups(own)) {
      const first = group[0]!;
      const status = groupStatus(group, options.now);
      entries.push({
        id: first.id,
        blockIds: group.map((b) => b.id),
        title: group.map((b) => b.title).join(" + "),
        start: earliest(group, (b) => b.start_utc, false),
        end: earliest(group, (b) => b.end_utc, true),
        kind: "plan",
        planId: plan.id,
        planTitle: plan.title,
        hue: hues.get(plan.id) ?? 1,
        status,
        pinned: group.some((b) => b.pinned),
        editable: true,
        notes: group.length === 1 ? (first.notes ?? "") : "",
      });
    }
  }
  for (const block of shared) {
    if (block.status === "cancelled" || !validSpan(block)) continue;
    const busy = isBusyTime(block);
    entries.push({
      id: block.id,
      blockIds: [block.id],
      title: block.title,
      start: block.start_utc,
      end: block.end_utc,
      kind: busy ? "busy" : isFixedAppointment(block) ? "fixed" : "event",
      planId: null,
      planTitle: null,
      hue: null,
      status: busy ? "planned" : statusOf(block, options.now),
      pinned: block.pinned,
      editable: !busy,
      notes: isFixedAppointment(block) ? "" : (block.notes ?? ""),
    });
  }
  return entries;
}

function validSpan(block: Block): boolean {
  const start = Date.parse(block.start_utc);
  const end = Date.parse(block.end_utc);
  return !Number.isNaN(start) && !Number.isNaN(end) && end > start;
}

/** Class names that give an entry its look in calendar.css. */
export function entryClasses(entry: CalendarEntry): string[] {
  const classes = ["cal-entry", `cal-${entry.kind}`];
  if (entry.hue !== null) classes.push(`cal-hue-${entry.hue}`);
  if (entry.kind !== "busy" && entry.status !== "planned") classes.push(`cal-${entry.status}`);
  if (entry.pinned) classes.push("cal-pinned");
  return classes;
}

const STATUS_WORDS: Record<EntryStatus, string> = {
  done: "已完成",
  skipped: "已跳过",
  active: "进行中",
  overdue: "已过期",
  planned: "",
};

/** The full text shown on hover and read by screen readers. */
export function entryLabel(entry: CalendarEntry, timeText: string): string {
  const parts = [entry.title, timeText];
  if (entry.kind === "busy") parts.push("忙碌时段");
  else if (entry.kind === "fixed") parts.push("固定日程");
  else if (entry.planTitle) parts.push(entry.planTitle);
  if (entry.kind !== "busy" && STATUS_WORDS[entry.status]) parts.push(STATUS_WORDS[entry.status]);
  if (entry.pinned) parts.push("已固定");
  if (entry.notes) parts.push(entry.notes);
  return parts.filter((p) => p !== "").join(" · ");
}

/**
 * The next moment at which some entry's look changes by the clock alone (a
 * block starts or ends), or null when none will. Redrawing only then spares
 * a full redraw every minute.
 */
export function nextChange(entries: readonly Pick<CalendarEntry, "start" | "end">[], now: number): number | null {
  let next: number | null = null;
  for (const entry of entries) {
    for (const t of [Date.parse(entry.start), Date.parse(entry.end)]) {
      if (t > now && (next === null || t < next)) next = t;
    }
  }
  return next;
}
