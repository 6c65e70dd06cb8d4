// The page's own settings record and the records the page reads before it
// shows anything. Stored values may be missing, partial or written by another
// version; each unusable member falls back to its default rather than failing.

import type { Block } from "../runtime/types";
import { isBlock, isObject, isPlanRecord } from "./guards";
import { KV, type BlockMove, type CardMarks, type MobileSettings, type MovesRecord, type PlanRecord, type ProfileRecord, type RecordStore } from "./types";

export const DEFAULT_SETTINGS: Readonly<MobileSettings> = Object.freeze({
  notify: true,
  leadMin: 5,
  theme: "system",
  onboarded: false,
  wakeAt: "07:00",
  sleepAt: "23:00",
});

const CLOCK = /^(?:[01]\d|2[0-3]):[0-5]\d$/;
const THEMES: readonly string[] = ["system", "light", "dark"];

/** A clock time "HH:MM" from 00:00 to 23:59. */
export function isClockTime(value: unknown): value is string {
  return typeof value === "string" && CLOCK.test(value);
}

/** The settings in a stored value, each member that is missing or unusable replaced by its default. */
export function parseSettings(stored: unknown): MobileSettings {
  const value = isObject(stored) ? stored : {};
  const leadMin = value.leadMin;
  return {
    notify: typeof value.notify === "boolean" ? value.notify : DEFAULT_SETTINGS.notify,
    leadMin:
      typeof leadMin === "number" && Number.isInteger(leadMin) && leadMin >= 0 && leadMin <= 1440 ? leadMin : DEFAULT_SETTINGS.leadMin,
    theme: typeof value.theme === "string" && THEMES.includes(value.theme) ? (value.theme as MobileSettings["theme"]) : DEFAULT_SETTINGS.theme,
    onboarded: typeof value.onboarded === "boolean" ? value.onboarded : DEFAULT_SETTINGS.onboarded,
    wakeAt: isClockTime(value.wakeAt) ? value.wakeAt : DEFAULT_SETTINGS.wakeAt,
    sleepAt: isClockTime(value.sleepAt) ? value.sleepAt : DEFAULT_SETTINGS.sleepAt,
  };
}

export async function loadSettings(store: RecordStore): Promise<MobileSettings> {
  return parseSettings(await store.get("kv", KV.settings));
}

export function saveSettings(store: RecordStore, settings: MobileSettings): Promise<void> {
  return store.put("kv", KV.settings, { ...settings });
}

/** The card marks in a stored value: only members set to true count. */
export function parseCardMarks(stored: unknown): CardMarks {
  const marks: CardMarks = {};
  if (isObject(stored)) {
    for (const [key, value] of Object.entries(stored)) {
      if (value === true) {
        marks[key] = true;
      }
    }
  }
  return marks;
}

export function emptyMoves(now: Date): MovesRecord {
  return { since: now.toISOString(), moves: [] };
}

/** The moves record in a stored value, or null when it is not one; moves without a time are dropped. */
export function parseMoves(stored: unknown): MovesRecord | null {
  if (!isObject(stored) || typeof stored.since !== "string" || !Array.isArray(stored.moves)) {
    return null;
  }
  const moves = stored.moves.filter((move): move is BlockMove => isObject(move) && typeof move.at === "string");
  return { since: stored.since, moves };
}

export interface StartState {
  settings: MobileSettings;
  applied: CardMarks;
  undone: CardMarks;
  moves: MovesRecord;
  /** Well-formed plans only, in key order. */
  plans: PlanRecord[];
  /** Well-formed shared-calendar blocks only, in key order. */
  shared: Block[];
  /** The profile record as stored, when it is an object; readers take its members with care. */
  profile: ProfileRecord | null;
}

/**
 * Everything the page shows from its first frame on. A moves record that is
 * missing, or unreadable, is started anew and stored. Malformed plans and
 * shared blocks are left out instead of failing the whole start.
 */
export async function loadStartState(store: RecordStore, now: () => Date = () => new Date()): Promise<StartState> {
  const [settings, applied, undone, storedMoves, profile] = await Promise.all([
    store.get("kv", KV.settings),
    store.get("kv", KV.applied),
    store.get("kv", KV.undone),
    store.get("kv", KV.moves),
    store.get("kv", KV.profile),
  ]);
  let moves = parseMoves(storedMoves);
  if (moves === null) {
    moves = emptyMoves(now());
    await store.put("kv", KV.moves, { ...moves });
  }
  const [plans, shared] = await Promise.all([store.list("plans"), store.list("shared")]);
  return {
    settings: parseSettings(settings),
    applied: parseCardMarks(applied),
    undone: parseCardMarks(undone),
    moves,
    plans: plans.flatMap(({ value }) => (isPlanRecord(value) ? [value] : [])),
    shared: shared.flatMap(({ value }) => (isBlock(value) ? [value] : [])),
    profile: isObject(profile) ? (profile as unknown as ProfileRecord) : null,
  };
}

/** Why a wake and sleep time cannot be used together, or null when they can. */
export function daySpanProblem(wakeAt: string, sleepAt: string): string | null {
  if (!isClockTime(wakeAt) || !isClockTime(sleepAt)) {
    return "请填写完整的时间";
  }
  // Both are "HH:MM", so text order is time order.
  return wakeAt < sleepAt ? null : "睡觉时间要晚于起床时间";
}
