import { describe, expect, it } from "vitest";
import { MemoryMethods } from "../records/memoryMethods";
import { BridgeRecordStore } from "../records/store";
import { KV, type PlanRecord, type ProfileRecord } from "../records/types";
import type { Block, Json } from "../runtime/types";
import { learnProfile, refreshLearnedProfile, TOO_FEW_BLOCKS } from "./profile";
import { FIXED_NOTE, instantAt } from "./save";

const ZONE = "Asia/Shanghai";
const NOW = new Date("2026-12-20T12:00:00Z"); // Sunday 20:00 in the zone

let n = 0;
/** A block on a local date from a clock time, lasting some minutes. */
function at(date: string, clock: string, minutes: number, title = "读书", extra: Partial<Block> = {}): Block {
  const start = instantAt(date, clock, ZONE);
  const end = new Date(Date.parse(start) + minutes * 60_000).toISOString();
  return { id: `b${++n}`, title, category: "study", start_utc: start, end_utc: end, pinned: false, origin: "engine", ...extra };
}

const plan = (blocks: Block[], timezone = ZONE) => ({ id: "p", timezone, blocks }) as unknown as PlanRecord;

describe("learnProfile", () => {
  it("needs five ended blocks; later, cancelled ones and fixed appointments do not count", () => {
    const blocks = [
      at("2026-12-14", "09:00", 60),
      at("2026-12-15", "09:00", 60),
      at("2026-12-16", "09:00", 60, "读书", { status: "cancelled" }),
      at("2026-12-17", "09:00", 60),
      at("2026-12-21", "09:00", 60), // not ended yet
    ];
    const shared = [at("2026-12-18", "09:00", 60, "开会"), at("2026-12-18", "14:00", 60, "上班", { notes: FIXED_NOTE })];
    const profile = learnProfile([plan(blocks)], shared, NOW, ZONE);
    expect(profile.summary).toBe(TOO_FEW_BLOCKS);
    expect(profile).toMatchObject({ version: 1, date: "2026-12-20", stats: { block_count: 4 } });
  });

  it("counts blocks of Saturday and Sunday only for the weekend", () => {
    const blocks = [
      at("2026-12-19", "09:00", 60, "跑步"),
      at("2026-12-19", "10:00", 30, "跑步"),
      at("2026-12-20", "09:00", 60, "读书"),
      at("2026-12-13", "15:00", 120, "读书"),
      at("2026-12-13", "19:00", 60, "写作"),
    ];
    const profile = learnProfile([plan(blocks)], [], NOW, ZONE);
    // 330 minutes over three weekend dates; the two titles seen twice tie and go by title
    expect(profile.summary).toBe("工作日平均 0 分钟/天、周末 110 分钟/天；最忙是周日；安排多集中在上午；常见活动：读书、跑步、写作");
  });

  it("reads each plan in its own zone and splits late blocks between periods, ties to the earlier", () => {
    const utcPlan = plan(
      [
        { ...at("2026-12-14", "09:00", 60), start_utc: "2026-12-14T22:00:00.000Z", end_utc: "2026-12-15T00:00:00.000Z" },
      ],
      "UTC",
    );
    const blocks = [
      at("2026-12-15", "06:00", 120, "a"), // 清晨 120
      at("2026-12-16", "09:00", 120, "b"), // 上午 120
      at("2026-12-17", "09:00", 60, "b"),
      at("2026-12-18", "04:00", 60, "c"), // 深夜 60, 清晨 0
    ];
    const profile = learnProfile([utcPlan, plan(blocks)], [], NOW, ZONE);
    expect(profile.stats).toMatchObject({
      minutes_by_period: { 清晨: 120, 上午: 180, 下午: 0, 晚上: 60, 深夜: 120 },
      minutes_by_weekday: [120, 120, 120, 60, 60, 0, 0],
      weekday_avg_min: 96,
    });
    expect(profile.summary).toBe("工作日平均 96 分钟/天、周末 0 分钟/天；最忙是周一；安排多集中在上午；常见活动：b、a、c");
  });

  it("is stored in the profile record next to the habits", async () => {
    const memory = new MemoryMethods({
      plans: { p: { ...plan([at("2026-12-14", "09:00", 60)]), title: "p", horizon_start: "2026-12-14", horizon_days: 7, task_defs: [], constraints: [] } as unknown as Json },
      kv: { [KV.profile]: { habits: "早起", learned: null, learned_at: "", updated_at: "" } },
    });
    await refreshLearnedProfile(new BridgeRecordStore(memory), NOW, ZONE);
    const stored = memory.value("kv", KV.profile) as unknown as ProfileRecord;
    expect(stored).toMatchObject({ habits: "早起", learned_at: NOW.toISOString(), learned: { summary: TOO_FEW_BLOCKS, stats: { block_count: 1 } } });
  });
});
