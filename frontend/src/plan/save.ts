// Saving a plan: block ids made unique across plans and the shared calendar,
// and busy windows turned into appointments of the shared calendar.

import { DateTime } from "luxon";
import { KV, type PlanRecord, type TransactionDraft } from "../records/types";
import type { Block, Constraint, ConstraintPayload, Json, Mutation } from "../runtime/types";

/** The notes that mark a shared-calendar block as a fixed appointment. */
export const FIXED_NOTE = "共享日历：固定日程，与普通任务一样可拖拽/编辑/删除";

// Busy cuts and the elapsed part of today are made from the calendar for each
// solve; they are never part of what a plan says by itself.
export function isDerivedConstraint(c: Constraint): boolean {
  return c.id.startsWith("cut-") || c.id === "now-past";
}

/** How far past today busy windows are turned into appointments. */
export const MATERIALISE_DAYS = 92;

/** Weekly busy windows at least this long that the user did not state stay rules of their plan. */
const LONG_WINDOW_MIN = 16 * 60;

const DEFAULT_ZONE = "Asia/Shanghai";

/** A usable zone: the given one when known, otherwise the stand-in. */
export function zoneOr(zone: string | undefined): string {
  return zone !== undefined && zone !== "" && DateTime.local().setZone(zone).isValid ? zone : DEFAULT_ZONE;
}

/** The instant ("…Z") of a local date and "HH:mm" clock in a zone. */
export function instantAt(date: string, clock: string, zone: string): string {
  return DateTime.fromISO(`${date}T${clock}`, { zone: zoneOr(zone) }).toUTC().toISO()!;
}

/** An instant's local date, weekday (0 = Sunday) and minute of the day in a zone. */
export function localOf(instant: string, zone: string): { date: string; weekday: number; minutes: number } {
  const t = DateTime.fromISO(instant, { zone: "utc" }).setZone(zoneOr(zone));
  return { date: t.toISODate()!, weekday: t.weekday % 7, minutes: t.hour * 60 + t.minute };
}

/** A date moved by whole days. */
export function addDays(date: string, days: number): string {
  return DateTime.fromISO(date, { zone: "utc" }).plus({ days }).toISODate()!;
}

/** The weekday (0 = Sunday) of a date. */
export function weekdayOf(date: string): number {
  return DateTime.fromISO(date, { zone: "utc" }).weekday % 7;
}

/** The identities under which a deleted fixed appointment is remembered. */
export function deletionIdentities(block: Pick<Block, "title" | "start_utc" | "end_utc">): [string, string] {
  const start = new Date(block.start_utc).toISOString();
  const end = new Date(block.end_utc).toISOString();
  return [`${block.title}|${start}`, `${start}|${end}`];
}

/** A write to the shared calendar: a block put under its id, or an id removed. */
export type SharedChange = { put: Block } | { remove: string };

export function sharedMutations(changes: readonly SharedChange[]): Mutation[] {
  return changes.map((c) =>
    "put" in c ? { store: "shared", key: c.put.id, value: c.put as unknown as Json } : { store: "shared", key: c.remove, deleted: true },
  );
}

/**
 * Gives every block of the plan an id of its own: one taken by another plan
 * or the shared calendar, repeated within the plan, or handed out by the
 * solver ("eng-…", numbered afresh on every solve) is replaced by a new UUID,
 * and parallel references follow the block they name.
 */
export function normaliseBlockIds(
  plan: PlanRecord,
  others: Iterable<PlanRecord>,
  shared: readonly Block[],
  newId: () => string = () => crypto.randomUUID(),
): PlanRecord {
  const taken = new Set<string>(shared.map((b) => b.id));
  for (const other of others) {
    if (other.id !== plan.id) {
      for (const b of other.blocks) {
        taken.add(b.id);
      }
    }
  }
  const seen = new Set<string>();
  // Parallel references name the block's old id; when that id was repeated the
  // first holder keeps the name, as it is the one the reference was made for.
  const renamed = new Map<string, string>();
  const blocks = plan.blocks.map((block) => {
    if (!taken.has(block.id) && !seen.has(block.id) && !block.id.startsWith("eng-")) {
      seen.add(block.id);
      return block;
    }
    const id = newId();
    if (!renamed.has(block.id) && !seen.has(block.id)) {
      renamed.set(block.id, id);
    }
    seen.add(id);
    return { ...block, id };
  });
  const withRefs = blocks.map((block) =>
    block.parallel_with === undefined
      ? block
      : { ...block, parallel_with: block.parallel_with.map((ref) => renamed.get(ref) ?? ref) },
  );
  return { ...plan, blocks: withRefs };
}

/**
 * Writes the plan into the draft with its block ids normalised and updated_at
 * set to now. The caller sets the version. `shared` is the shared calendar as
 * it will stand after the save.
 */
export function savePlan(draft: TransactionDraft, plan: PlanRecord, now: Date, shared: readonly Block[] = []): void {
  const saved = { ...normaliseBlockIds(plan, draft.plans.values(), shared), updated_at: now.toISOString() };
  draft.set("plans", saved.id, saved as unknown as Json);
}

const minuteOf = (clock: string | undefined): number | null => {
  const m = /^(\d{2}):(\d{2})$/.exec(clock ?? "");
  return m === null ? null : Number(m[1]) * 60 + Number(m[2]);
};

function windowLength(p: ConstraintPayload): number {
  const start = minuteOf(p.start);
  const end = minuteOf(p.end);
  if (start === null || end === null) {
    return 0;
  }
  return end > start ? end - start : 1440 - start + end;
}

const isBusy = (c: Constraint) => c.payload.type === "busy_window";
const isWeekly = (p: ConstraintPayload) => p.date === undefined && typeof p.weekday === "number";

/** A weekly busy window that stays a rule of its plan instead of becoming appointments. */
export function isLongWeeklyWindow(c: Constraint): boolean {
  return isBusy(c) && c.source !== "user" && isWeekly(c.payload) && windowLength(c.payload) >= LONG_WINDOW_MIN;
}

const busyTitle = (p: ConstraintPayload) => (p.label !== undefined && p.label !== "" ? p.label : "忙碌").slice(0, 60);

const overlaps = (a: Pick<Block, "start_utc" | "end_utc">, b: Pick<Block, "start_utc" | "end_utc">) =>
  Date.parse(a.start_utc) < Date.parse(b.end_utc) && Date.parse(b.start_utc) < Date.parse(a.end_utc);

/**
 * Turns the plans' weekly and dated busy windows into fixed appointments of
 * the shared calendar and strips busy windows and fixed blocks from the plans
 * in the draft. The span runs from the earliest plan start to the latest plan
 * end, but never further than 92 days past today, so that an old plan still
 * gets its coming appointments. Returns the shared-calendar writes for the
 * caller to apply.
 */
export function materialiseBusyWindows(
  draft: TransactionDraft,
  shared: readonly Block[],
  now: Date,
  newId: () => string = () => crypto.randomUUID(),
): SharedChange[] {
  const plans = [...draft.plans.values()];
  if (plans.length === 0) {
    return [];
  }
  const first = plans.reduce((a, b) => (b.horizon_start < a.horizon_start ? b : a));
  const spanStart = first.horizon_start;
  const today = DateTime.fromJSDate(now).setZone(zoneOr(first.timezone)).toISODate()!;
  const latestEnd = plans.map((p) => addDays(p.horizon_start, p.horizon_days)).reduce((a, b) => (b > a ? b : a));
  const cap = addDays(spanStart > today ? spanStart : today, MATERIALISE_DAYS);
  const spanEnd = latestEnd < cap ? latestEnd : cap;

  const deletions = new Set(
    (Array.isArray(draft.kv.get(KV.sharedDeletions)) ? (draft.kv.get(KV.sharedDeletions) as Json[]) : []).filter(
      (d): d is string => typeof d === "string",
    ),
  );
  const calendar = new Map(shared.map((b) => [b.id, b]));
  const changes: SharedChange[] = [];
  const known = new Set([...calendar.values()].flatMap((b) => deletionIdentities(b)));

  for (const plan of plans) {
    const zone = zoneOr(plan.timezone);
    for (const c of plan.constraints.filter((c) => isBusy(c) && c.enabled)) {
      const p = c.payload;
      const title = busyTitle(p);
      if (isLongWeeklyWindow(c)) {
        for (const b of [...calendar.values()]) {
          if (b.notes === FIXED_NOTE && b.recurrence_weekday === p.weekday && b.title === title) {
            calendar.delete(b.id);
            changes.push({ remove: b.id });
          }
        }
        continue;
      }
      const start = minuteOf(p.start);
      const end = minuteOf(p.end);
      if (start === null || end === null) {
        continue;
      }
      const days: string[] = [];
      if (p.date !== undefined) {
        if (p.date >= spanStart && p.date < spanEnd) {
          days.push(p.date);
        }
      } else if (typeof p.weekday === "number") {
        for (let d = spanStart; d < spanEnd; d = addDays(d, 1)) {
          if (weekdayOf(d) === p.weekday) {
            days.push(d);
          }
        }
      }
      for (const day of days) {
        const block: Block = {
          id: newId(),
          title,
          category: p.category ?? "work",
          start_utc: instantAt(day, p.start!, zone),
          end_utc: instantAt(end > start ? day : addDays(day, 1), p.end!, zone),
          priority: "high",
          pinned: false,
          origin: "manual",
          notes: FIXED_NOTE,
        };
        if (p.date === undefined) {
          block.recurrence_weekday = p.weekday!;
        } else if (start <= 7 * 60 && (end <= start || end >= 23 * 60)) {
          block.unavailable_date = day;
        }
        const identities = deletionIdentities(block);
        if (identities.some((i) => deletions.has(i) || known.has(i))) {
          continue;
        }
        if ([...calendar.values()].some((b) => overlaps(b, block))) {
          continue;
        }
        calendar.set(block.id, block);
        identities.forEach((i) => known.add(i));
        changes.push({ put: block });
      }
    }
    const kept = plan.constraints.filter(
      (c) => !(isBusy(c) || c.payload.type === "fixed_block") || isLongWeeklyWindow(c),
    );
    if (kept.length !== plan.constraints.length) {
      draft.set("plans", plan.id, { ...plan, constraints: kept } as unknown as Json);
    }
  }
  return changes;
}
