// The learned profile: what the calendar shows about the user's habits, from
// the blocks that have already ended. Recomputed after a plan is committed and
// after a block is completed.

import { DateTime } from "luxon";
import { weekdayName } from "../cards/describe";
import { isBlock, isObject } from "../records/guards";
import { KV, type LearnedProfile, type PlanRecord, type RecordStore } from "../records/types";
import type { Block, Json } from "../runtime/types";
import { FIXED_NOTE, zoneOr } from "./save";

export const TOO_FEW_BLOCKS = "日历安排还少，继续记录几天才能形成稳定画像";
const MIN_BLOCKS = 5;

/** Periods of the day as [label, from, to] in minutes; the night runs over midnight. */
const PERIODS: ReadonlyArray<readonly [string, number, number]> = [
  ["清晨", 300, 540],
  ["上午", 540, 720],
  ["下午", 720, 1080],
  ["晚上", 1080, 1380],
  ["深夜", 1380, 1740],
];

interface Sample {
  date: string;
  /** 0 = Monday … 6 = Sunday */
  weekday: number;
  start: number;
  end: number;
  title: string;
}

/** Monday-first weekday name for 0 = Monday … 6 = Sunday. */
const mondayFirstName = (day: number) => weekdayName((day + 1) % 7);

function sample(block: Block, zone: string): Sample {
  const start = DateTime.fromISO(block.start_utc, { zone: "utc" }).setZone(zoneOr(zone));
  const minutes = Math.max(0, Math.round((Date.parse(block.end_utc) - Date.parse(block.start_utc)) / 60_000));
  const from = start.hour * 60 + start.minute;
  return { date: start.toISODate()!, weekday: start.weekday - 1, start: from, end: from + minutes, title: block.title };
}

/** Minutes of [start, end) that fall in [from, to), the day repeated so that late blocks count on both sides of midnight. */
function overlap(start: number, end: number, from: number, to: number): number {
  let total = 0;
  for (const shift of [-1440, 0, 1440]) {
    total += Math.max(0, Math.min(end, to + shift) - Math.max(start, from + shift));
  }
  return total;
}

const counted = (b: Block) => b.status !== "cancelled" && b.status !== "skipped";

/**
 * The profile of every ended block of all plans, each in its own zone, and
 * of the shared calendar apart from fixed appointments, in the system's zone.
 * Cancelled and skipped blocks never happened, so they are left out.
 */
export function learnProfile(
  plans: readonly PlanRecord[],
  shared: readonly Block[],
  now: Date,
  systemZone: string,
): LearnedProfile {
  const ended = (b: Block) => counted(b) && Date.parse(b.end_utc) <= now.getTime();
  const samples = [
    ...plans.flatMap((p) => p.blocks.filter(ended).map((b) => sample(b, p.timezone || systemZone))),
    ...shared.filter((b) => ended(b) && b.notes !== FIXED_NOTE).map((b) => sample(b, systemZone)),
  ];

  const minutesByWeekday = [0, 0, 0, 0, 0, 0, 0];
  const blocksByWeekday = [0, 0, 0, 0, 0, 0, 0];
  const weekdayDates = new Set<string>();
  const weekendDates = new Set<string>();
  const minutesByPeriod = PERIODS.map(() => 0);
  const titleCounts = new Map<string, number>();
  for (const s of samples) {
    minutesByWeekday[s.weekday]! += s.end - s.start;
    blocksByWeekday[s.weekday]!++;
    (s.weekday < 5 ? weekdayDates : weekendDates).add(s.date);
    PERIODS.forEach(([, from, to], i) => {
      minutesByPeriod[i]! += overlap(s.start, s.end, from, to);
    });
    if (s.title.trim() !== "") {
      titleCounts.set(s.title, (titleCounts.get(s.title) ?? 0) + 1);
    }
  }
  const sum = (xs: number[]) => xs.reduce((a, b) => a + b, 0);
  const weekdayAvg = weekdayDates.size === 0 ? 0 : Math.round(sum(minutesByWeekday.slice(0, 5)) / weekdayDates.size);
  const weekendAvg = weekendDates.size === 0 ? 0 : Math.round(sum(minutesByWeekday.slice(5)) / weekendDates.size);
  const topTitles = [...titleCounts]
    .sort(([a, x], [b, y]) => y - x || (a < b ? -1 : a > b ? 1 : 0))
    .slice(0, 5)
    .map(([title, count]) => ({ title, count }));
  // The first maximum wins, so ties go to the earlier day or period.
  const busiest = (xs: number[]) => xs.reduce((best, x, i) => (x > xs[best]! ? i : best), 0);

  let summary = TOO_FEW_BLOCKS;
  if (samples.length >= MIN_BLOCKS) {
    const parts = [`工作日平均 ${weekdayAvg} 分钟/天、周末 ${weekendAvg} 分钟/天`];
    const day = busiest(minutesByWeekday);
    if (minutesByWeekday[day]! > 0) {
      parts.push(`最忙是${mondayFirstName(day)}`);
    }
    const period = busiest(minutesByPeriod);
    if (minutesByPeriod[period]! > 0) {
      parts.push(`安排多集中在${PERIODS[period]![0]}`);
    }
    if (topTitles.length > 0) {
      parts.push(`常见活动：${topTitles.slice(0, 3).map((t) => t.title).join("、")}`);
    }
    summary = parts.join("；");
  }
  const stats: Json = {
    minutes_by_weekday: minutesByWeekday,
    blocks_by_weekday: blocksByWeekday,
    weekday_avg_min: weekdayAvg,
    weekend_avg_min: weekendAvg,
    minutes_by_period: Object.fromEntries(PERIODS.map(([label], i) => [label, minutesByPeriod[i]!])),
    top_titles: topTitles,
    block_count: samples.length,
  };
  const date = DateTime.fromJSDate(now).setZone(zoneOr(systemZone)).toISODate()!;
  return { version: 1, date, summary, stats };
}

/** The zone of this machine, or the stand-in when it names none. */
export function systemZone(): string {
  return zoneOr(Intl.DateTimeFormat().resolvedOptions().timeZone);
}

/** Recomputes the learned profile from the stored plans and shared calendar and stores it. */
export async function refreshLearnedProfile(store: RecordStore, now: Date, zone: string = systemZone()): Promise<LearnedProfile> {
  const shared = (await store.list<unknown>("shared")).map((e) => e.value).filter(isBlock);
  return store.transact((draft) => {
    const learned = learnProfile([...draft.plans.values()], shared, now, zone);
    const current = draft.kv.get(KV.profile);
    const base = isObject(current) ? current : { habits: "" };
    const at = now.toISOString();
    draft.set("kv", KV.profile, { ...base, learned: learned as unknown as Json, learned_at: at, updated_at: at });
    return learned;
  });
}
