import { DateTime } from "luxon";
import { beforeEach, describe, expect, it } from "vitest";
import type { MemoryMethods } from "../records/memoryMethods";
import { BridgeRecordStore } from "../records/store";
import type { MovesRecord, PlanRecord, ProfileRecord } from "../records/types";
import type { Block, Json } from "../runtime/types";
import { engineToolApp } from "../testing/engineTool";
import type { PlanOpsContext } from "./apply";
import {
  addEvent,
  alignPlanZone,
  avatarValue,
  editBlock,
  freeSlots,
  markBlock,
  markedBlock,
  moveToFreeSlot,
  recordActualDuration,
  removeBlock,
  saveHabits,
  saveNickname,
  withMove,
} from "./blocks";

const ZONE = "Asia/Shanghai";
// Monday 2026-03-02, 10:05 in Shanghai.
const NOW = new Date("2026-03-02T02:05:00.000Z");
const DAY = { wake: 420, sleep: 1380 };

const local = (day: string, clock: string) => DateTime.fromISO(`${day}T${clock}`, { zone: ZONE }).toUTC().toISO()!;

function block(id: string, title: string, start: string, end: string, extra: Partial<Block> = {}): Block {
  return { id, title, category: "study", start_utc: start, end_utc: end, priority: "mid", pinned: false, origin: "manual", ...extra };
}

const reading = block("b-read", "读书", local("2026-03-02", "09:00"), local("2026-03-02", "10:00"));
const lunch = block("s-lunch", "午饭", local("2026-03-02", "12:00"), local("2026-03-02", "13:00"), { category: "life" });

const study: PlanRecord = {
  id: "p1",
  title: "学习",
  horizon_start: "2026-03-02",
  horizon_days: 7,
  timezone: ZONE,
  status: "active",
  version: 2,
  created_at: "2026-02-01T00:00:00.000Z",
  updated_at: "2026-02-01T00:00:00.000Z",
  task_defs: [],
  constraints: [],
  blocks: [reading],
};

let memory: MemoryMethods;
let ctx: PlanOpsContext;

function setup(shared: Block[] = [lunch], plans: PlanRecord[] = [study]) {
  const seeded = engineToolApp({
    plans: Object.fromEntries(plans.map((p) => [p.id, p as unknown as Json])),
    shared: Object.fromEntries(shared.map((b) => [b.id, b as unknown as Json])),
  });
  memory = seeded.memory;
  let n = 0;
  ctx = {
    app: seeded.app,
    store: new BridgeRecordStore(seeded.app),
    now: () => NOW,
    zone: "Europe/Berlin",
    newId: () => `00000000-0000-4000-8000-${String(n++).padStart(12, "0")}`,
    appliedPreviews: new Set(),
  };
}

const plan = () => memory.value("plans", "p1") as unknown as PlanRecord;
const planBlock = (id: string) => plan().blocks.find((b) => b.id === id)!;

beforeEach(() => setup());

describe("markedBlock", () => {
  const done = { ...reading, status: "completed" as const, completed_at: "2026-03-01T00:00:00.000Z", actual_duration_min: 50 };
  it.each<[string, Block, Parameters<typeof markedBlock>[1], Partial<Block>, Array<keyof Block>]>([
    ["completing stamps completed_at", reading, { status: "completed" }, { status: "completed", completed_at: NOW.toISOString() }, []],
    ["planned clears the completion", done, { status: "planned" }, { status: "planned" }, ["completed_at", "actual_duration_min"]],
    ["an actual duration is rounded", reading, { status: "partial", actualMin: 42.6 }, { status: "partial", actual_duration_min: 43 }, ["completed_at"]],
  ])("%s", (_name, from, progress, has, lacks) => {
    const marked = markedBlock(from, progress, NOW);
    expect(marked).toMatchObject({ ...has, progress_updated_at: NOW.toISOString() });
    for (const key of lacks) expect(marked[key]).toBeUndefined();
  });
});

describe("markBlock", () => {
  it("marks a plan's block, raises the version, learns the profile, and undoes", async () => {
    const result = await markBlock(ctx, "b-read", { status: "completed", actualMin: 55 });
    if (!result.ok) throw new Error(result.error.message);
    expect(plan().version).toBe(3);
    expect(planBlock("b-read")).toMatchObject({ status: "completed", actual_duration_min: 55, completed_at: NOW.toISOString() });
    expect((memory.value("kv", "profile") as unknown as ProfileRecord).learned).not.toBeNull();
    await result.undo!();
    expect(planBlock("b-read")).toEqual(reading);
  });

  it("marks a shared block in the shared calendar", async () => {
    expect(await markBlock(ctx, "s-lunch", { status: "skipped" })).toMatchObject({ ok: true });
    expect(memory.value("shared", "s-lunch")).toMatchObject({ status: "skipped" });
  });

  it.each([-1, 1441, Number.NaN])("refuses an actual duration of %s", async (minutes) => {
    expect(await recordActualDuration(ctx, "b-read", minutes)).toMatchObject({ ok: false, error: { code: "validation_failed" } });
  });

  it("keeps the status when only the duration is recorded", async () => {
    await markBlock(ctx, "b-read", { status: "in_progress" });
    await recordActualDuration(ctx, "b-read", 1440);
    expect(planBlock("b-read")).toMatchObject({ status: "in_progress", actual_duration_min: 1440 });
  });

  it("says when the block is gone", async () => {
    expect(await markBlock(ctx, "nope", { status: "completed" })).toMatchObject({ ok: false, error: { code: "not_found", message: "时间块不存在" } });
  });
});

describe("freeSlots", () => {
  const from = Date.parse(local("2026-03-02", "10:05"));
  const hour = 3_600_000;
  it.each<[string, number, number, typeof DAY, Block[], string[]]>([
    ["rounds up to the quarter hour", from, hour, DAY, [], ["10:15", "10:30"]],
    ["steps past a busy block", from, hour, DAY, [block("x", "x", local("2026-03-02", "10:00"), local("2026-03-02", "11:00"))], ["11:00", "11:15"]],
    ["ignores cancelled blocks", from, hour, DAY, [block("x", "x", local("2026-03-02", "10:00"), local("2026-03-02", "12:00"), { status: "cancelled" })], ["10:15", "10:30"]],
    ["waits for the wake time", Date.parse(local("2026-03-02", "05:00")), hour, DAY, [], ["07:00", "07:15"]],
    ["ends by the sleep time and moves to the next morning", Date.parse(local("2026-03-02", "21:50")), hour, DAY, [], ["22:00", "07:00"]],
    ["an overnight day keeps the small hours, but a slot never crosses midnight", Date.parse(local("2026-03-02", "22:45")), hour, { wake: 480, sleep: 60 }, [], ["22:45", "23:00"]],
    ["after midnight an overnight day runs until the sleep time", Date.parse(local("2026-03-02", "23:30")), hour, { wake: 480, sleep: 60 }, [], ["00:00", "08:00"]],
  ])("%s", (_name, start, length, day, others, firstTwo) => {
    const clocks = freeSlots(start, length, ZONE, day, others)
      .slice(0, 2)
      .map((ms) => DateTime.fromMillis(ms, { zone: ZONE }).toFormat("HH:mm"));
    expect(clocks).toEqual(firstTwo);
  });

  it("looks at most 288 quarter hours ahead", () => {
    const slots = freeSlots(from, 15 * 60_000, ZONE, { wake: 0, sleep: 1440 }, []);
    expect(slots).toHaveLength(288);
  });
});

describe("moveToFreeSlot", () => {
  const settings = { wakeAt: "07:00", sleepAt: "23:00" };

  it("snoozes to the next free quarter hour and records the move", async () => {
    const result = await moveToFreeSlot(ctx, "b-read", { kind: "snooze", delayMin: 30 }, settings);
    if (!result.ok) throw new Error(result.error.message);
    // Now (10:05) is later than the start plus 30 minutes; 10:15 is next, and lunch starts at 12:00.
    expect(planBlock("b-read")).toMatchObject({ start_utc: local("2026-03-02", "10:15"), end_utc: local("2026-03-02", "11:15") });
    const moves = memory.value("kv", "mobile_moves") as unknown as MovesRecord;
    expect(moves.moves).toEqual([
      { at: NOW.toISOString(), kind: "snooze", block_id: "b-read", title: "读书", from: reading.start_utc, to: local("2026-03-02", "10:15") },
    ]);
  });

  it("moves to the same time tomorrow", async () => {
    const result = await moveToFreeSlot(ctx, "b-read", { kind: "tomorrow" }, settings);
    expect(result.ok).toBe(true);
    expect(planBlock("b-read").start_utc).toBe(local("2026-03-03", "09:00"));
  });

  it("shortens to at least five minutes", async () => {
    const result = await moveToFreeSlot(ctx, "b-read", { kind: "shorten", durationMin: 2 }, settings);
    expect(result.ok).toBe(true);
    expect(planBlock("b-read")).toMatchObject({ start_utc: local("2026-03-02", "10:15"), end_utc: local("2026-03-02", "10:20") });
  });

  it("gives up when the next three days are full", async () => {
    setup([block("full", "出差", local("2026-03-02", "00:00"), local("2026-03-06", "00:00"))]);
    expect(await moveToFreeSlot(ctx, "b-read", { kind: "snooze", delayMin: 10 }, settings)).toMatchObject({
      ok: false,
      error: { code: "placement_invalid", message: "接下来几天都排满了，找不到合适的空档" },
    });
    expect(planBlock("b-read")).toEqual(reading);
  });

  it("skips a slot that the plan's rules refuse", async () => {
    setup([lunch], [{ ...study, constraints: [{ id: "w", payload: { type: "active_window", start: "11:00", end: "20:00" }, source: "user", enabled: true }] }]);
    const result = await moveToFreeSlot(ctx, "b-read", { kind: "snooze", delayMin: 0 }, settings);
    expect(result.ok).toBe(true);
    // 10:15 to 10:45 lie before the window opens at 11:00.
    expect(planBlock("b-read").start_utc).toBe(local("2026-03-02", "11:00"));
  });
});

describe("withMove", () => {
  it.each<[string, unknown]>([
    ["nothing stored", null],
    ["a malformed record", { since: 5, moves: "x" }],
  ])("starts a record over %s", (_name, stored) => {
    expect(withMove(stored, { at: "t" }, NOW)).toEqual({ since: NOW.toISOString(), moves: [{ at: "t" }] });
  });

  it("keeps the last 1,000 moves", () => {
    const stored = { since: "s", moves: Array.from({ length: 1000 }, (_, i) => ({ at: String(i) })) };
    const next = withMove(stored, { at: "new" }, NOW) as unknown as MovesRecord;
    expect([next.moves.length, next.moves[0]!.at, next.moves[999]!.at]).toEqual([1000, "1", "new"]);
  });
});

describe("events and edits", () => {
  it("adds an event with the default title and trimmed, cut notes, and undoes it", async () => {
    const result = await addEvent(ctx, { title: "  ", start_utc: local("2026-03-04", "09:00"), end_utc: local("2026-03-04", "10:00"), notes: ` ${"记".repeat(600)} ` });
    if (!result.ok) throw new Error(result.error.message);
    const added = memory.value("shared", "00000000-0000-4000-8000-000000000000") as unknown as Block;
    expect(added).toMatchObject({ title: "新日程", category: "other", priority: "mid", origin: "manual", pinned: false });
    expect(added.notes).toHaveLength(500);
    await result.undo!();
    expect(memory.value("shared", "00000000-0000-4000-8000-000000000000")).toBeUndefined();
  });

  it.each<[string, () => ReturnType<typeof addEvent>]>([
    ["adding", () => addEvent(ctx, { title: "x", start_utc: local("2026-03-04", "10:00"), end_utc: local("2026-03-04", "10:00") })],
    ["editing", () => editBlock(ctx, "b-read", { end_utc: local("2026-03-02", "08:00") })],
  ])("refuses an end not after the start when %s", async (_name, run) => {
    expect(await run()).toMatchObject({ ok: false, error: { code: "placement_invalid", message: "结束时间要晚于开始时间" } });
  });

  it("edits a plan's block as a manual patch", async () => {
    const result = await editBlock(ctx, "b-read", { title: " 精读 ", start_utc: local("2026-03-02", "14:00"), end_utc: local("2026-03-02", "15:30") });
    expect(result).toMatchObject({ ok: true, value: { summary: "手动调整", plan: { version: 3 } } });
    expect(planBlock("b-read")).toMatchObject({ title: "精读", start_utc: local("2026-03-02", "14:00"), end_utc: local("2026-03-02", "15:30") });
  });

  it("edits a shared block in the shared calendar", async () => {
    expect(await editBlock(ctx, "s-lunch", { notes: "食堂" })).toMatchObject({ ok: true });
    expect(memory.value("shared", "s-lunch")).toMatchObject({ notes: "食堂" });
  });

  it("cancels a plan's block and deletes a shared one", async () => {
    expect(await removeBlock(ctx, "b-read")).toMatchObject({ ok: true });
    expect(planBlock("b-read").status).toBe("cancelled");
    expect(await removeBlock(ctx, "s-lunch")).toMatchObject({ ok: true });
    expect(memory.value("shared", "s-lunch")).toBeUndefined();
  });

  it("refuses to remove a busy time", async () => {
    expect(await removeBlock(ctx, "busy-c1-2026-03-02")).toMatchObject({
      ok: false,
      error: { code: "validation_failed", message: "忙碌时段来自作息约束，不能单独删除" },
    });
  });

  it("aligns a plan with the display zone", async () => {
    const result = await alignPlanZone(ctx, "p1");
    expect(result).toMatchObject({ ok: true, value: { summary: "按 Europe/Berlin 重排", plan: { timezone: "Europe/Berlin" } } });
  });
});

describe("profile texts", () => {
  it("saves the habits and the nickname over what is stored", async () => {
    await saveHabits(ctx, "  早起跑步 ");
    await saveNickname(ctx, " 小林 ", "data:image/jpeg;base64,/9j/4AAQ");
    expect(memory.value("kv", "profile")).toMatchObject({ habits: "早起跑步", nickname: "小林", avatar: "data:image/jpeg;base64,/9j/4AAQ", updated_at: NOW.toISOString() });
    await saveNickname(ctx, "");
    expect(memory.value("kv", "profile")).not.toHaveProperty("nickname");
  });

  it.each<[string, string | null]>([
    ["data:image/jpeg;base64,/9j/4AAQSkZJRg==", "data:image/jpeg;base64,/9j/4AAQSkZJRg=="],
    ["data:image/png;base64,iVBORw0KGgo=", null],
    ["data:image/jpeg;base64,<script>", null],
    ["", null],
    ["javascript:alert(1)", null],
  ])("avatarValue(%j)", (dataUrl, value) => {
    expect(avatarValue(dataUrl)).toBe(value);
  });
});
