import { beforeEach, describe, expect, it } from "vitest";
import { BridgeRecordStore } from "../records/store";
import type { ConversationRecord, PlanRecord } from "../records/types";
import type { ApplyOp, Block, Json } from "../runtime/types";
import { engineToolApp } from "../testing/engineTool";
import type { MemoryMethods } from "../records/memoryMethods";
import { applyPatch, removePlan, type PlanOpsContext } from "./apply";
import { FIXED_NOTE } from "./save";

const NOW = new Date("2026-03-01T00:00:00.000Z");

function block(id: string, title: string, start: string, end: string, extra: Partial<Block> = {}): Block {
  return { id, title, category: "study", start_utc: start, end_utc: end, priority: "mid", pinned: false, origin: "manual", ...extra };
}

// 2026-03-03 09:00–10:00 in Shanghai is 01:00–02:00 UTC.
const reading = block("b-read", "读书", "2026-03-02T01:00:00.000Z", "2026-03-02T02:00:00.000Z");
const running = block("b-run", "跑步", "2026-03-03T01:00:00.000Z", "2026-03-03T02:00:00.000Z", { category: "fitness" });

function plan(id: string, title: string, version: number, blocks: Block[]): PlanRecord {
  return {
    id,
    title,
    horizon_start: "2026-03-02",
    horizon_days: 7,
    timezone: "Asia/Shanghai",
    status: "active",
    version,
    created_at: "2026-02-01T00:00:00.000Z",
    updated_at: "2026-02-01T00:00:00.000Z",
    task_defs: [],
    constraints: [],
    blocks,
  };
}

const study = plan("p1", "学习", 4, [reading]);
const fitness = plan("p2", "健身", 1, [running]);

let memory: MemoryMethods;
let ctx: PlanOpsContext;

function setup(plans: PlanRecord[], shared: Block[] = [], extra: Record<string, Record<string, Json>> = {}) {
  const seeded = engineToolApp({
    plans: Object.fromEntries(plans.map((p) => [p.id, p as unknown as Json])),
    shared: Object.fromEntries(shared.map((b) => [b.id, b as unknown as Json])),
    ...extra,
  });
  memory = seeded.memory;
  let n = 0;
  ctx = {
    app: seeded.app,
    store: new BridgeRecordStore(seeded.app),
    now: () => NOW,
    zone: "Asia/Shanghai",
    newId: () => `00000000-0000-4000-8000-${String(n++).padStart(12, "0")}`,
    appliedPreviews: new Set(),
  };
}

const stored = (id: string) => memory.value("plans", id) as unknown as PlanRecord | undefined;
const moveReading = (start: string, end: string, extra: Partial<ApplyOp> = {}): ApplyOp => ({
  op: "move_block",
  id: "b-read",
  start_utc: start,
  end_utc: end,
  ...extra,
});

describe("applyPatch refusals", () => {
  beforeEach(() => setup([study, fitness]));

  it("refuses a patch made on an older version and hands back the current plan", async () => {
    const result = await applyPatch(ctx, { ops: [{ op: "update_plan", patch: { title: "新" } }], planId: "p1", baseVersion: 3 });
    expect(result).toMatchObject({ ok: false, error: { code: "version_conflict", status: 409, message: "计划已在其他地方更新" } });
    expect(!result.ok && (result.error.details as PlanRecord).version).toBe(4);
  });

  it("refuses 31 operations", async () => {
    const ops = Array.from({ length: 31 }, (): ApplyOp => ({ op: "update_plan", patch: { title: "x" } }));
    expect(await applyPatch(ctx, { ops, planId: "p1" })).toMatchObject({
      ok: false,
      error: { code: "validation_failed", message: "一次最多应用 30 条调整" },
    });
  });

  it.each<[string, string | undefined, PlanRecord[], string]>([
    ["a plan that is gone", "gone", [study, fitness], "要调整的计划已经不存在了"],
    ["no plan named among two", undefined, [study, fitness], "不确定要调整哪个计划，请从计划页打开对话再试"],
    ["no plan at all", undefined, [], "要调整的计划已经不存在了"],
  ])("refuses %s", async (_name, planId, plans, message) => {
    setup(plans);
    expect(await applyPatch(ctx, { ops: [{ op: "update_plan", patch: { title: "x" } }], planId })).toMatchObject({
      ok: false,
      error: { message },
    });
  });

  it("refuses anything but block operations on the shared calendar", async () => {
    expect(await applyPatch(ctx, { ops: [{ op: "add_constraint", plan_id: "calendar", value: { type: "buffer", minutes: 5 } }] })).toMatchObject({
      ok: false,
      error: { code: "validation_failed", message: "公共日历只接受块的增删改移" },
    });
  });

  it("reports targets the engine could not find", async () => {
    expect(await applyPatch(ctx, { ops: [{ op: "remove_block", id: "nope" }], planId: "p1" })).toMatchObject({
      ok: false,
      error: { code: "patch_target_missing", details: ["block:nope"] },
    });
    expect(stored("p1")!.version).toBe(4);
  });

  it("refuses a move that ends before it starts, with the placement reason", async () => {
    const result = await applyPatch(ctx, { ops: [moveReading("2026-03-02T03:00:00.000Z", "2026-03-02T02:00:00.000Z")], planId: "p1" });
    expect(result).toMatchObject({ ok: false, error: { code: "placement_invalid", message: "结束时间必须晚于开始时间" } });
  });
});

describe("applyPatch", () => {
  beforeEach(() => setup([study, fitness]));

  it("refuses a move onto another plan's block, and lets it through with allow_overlap", async () => {
    const onto = moveReading(running.start_utc, running.end_utc);
    expect(await applyPatch(ctx, { ops: [onto], planId: "p1" })).toMatchObject({
      ok: false,
      error: { code: "placement_invalid", message: "2026-03-03「读书」与「跑步」冲突，请先确认调整方式" },
    });
    expect(stored("p1")!.version).toBe(4);

    const result = await applyPatch(ctx, { ops: [{ ...onto, allow_overlap: true }], planId: "p1", baseVersion: 4 });
    expect(result.ok).toBe(true);
    expect(stored("p1")).toMatchObject({ version: 5, updated_at: NOW.toISOString() });
    expect(stored("p1")!.blocks[0]).toMatchObject({ id: "b-read", start_utc: running.start_utc, end_utc: running.end_utc });
  });

  it("keeps a conflict that already existed from failing an unrelated change", async () => {
    setup([{ ...study, blocks: [{ ...reading, start_utc: running.start_utc, end_utc: running.end_utc }] }, fitness]);
    const result = await applyPatch(ctx, { ops: [{ op: "update_plan", patch: { title: "学习计划" } }], planId: "p1" });
    expect(result).toMatchObject({ ok: true, value: { plan: { title: "学习计划", version: 5 } } });
  });

  it("undoes a move by putting the previous plan back with a version one higher than both", async () => {
    const result = await applyPatch(ctx, { ops: [moveReading("2026-03-02T05:00:00.000Z", "2026-03-02T06:00:00.000Z")], planId: "p1" });
    if (!result.ok) throw new Error(result.error.message);
    expect(stored("p1")!.blocks[0]!.start_utc).toBe("2026-03-02T05:00:00.000Z");
    expect(await result.undo!()).toMatchObject({ ok: true });
    const { version, updated_at: _u, ...rest } = stored("p1")!;
    const { version: _v, updated_at: _w, ...original } = study;
    expect(version).toBe(6);
    expect(rest).toEqual(original);
  });

  it("applies a patch with the same preview id once in a run of the page", async () => {
    const request = { ops: [{ op: "update_plan", patch: { title: "A" } }], planId: "p1", previewId: "pv-1", baseVersion: 4 };
    expect(await applyPatch(ctx, request)).toMatchObject({ ok: true, value: { plan: { version: 5 } } });
    expect(await applyPatch(ctx, request)).toMatchObject({ ok: true, value: { plan: { version: 5 } } });
    expect(stored("p1")!.version).toBe(5);
  });

  it("solves again when a task is added with a reschedule, around the other plan's block", async () => {
    const task = { key: "math", title: "数学", category: "study", duration_min: 60, frequency: { type: "daily" }, splittable: false, sort_order: 0 };
    const result = await applyPatch(ctx, { ops: [{ op: "add_task_def", value: task }, { op: "reschedule" }], planId: "p1" });
    if (!result.ok) throw new Error(result.error.message);
    const math = stored("p1")!.blocks.filter((b) => b.task_key === "math");
    expect(math).toHaveLength(7);
    for (const b of math) {
      expect(b.id.startsWith("eng-")).toBe(false);
      expect(Date.parse(b.start_utc) < Date.parse(running.end_utc) && Date.parse(running.start_utc) < Date.parse(b.end_utc)).toBe(false);
    }
    expect(stored("p1")!.blocks.some((b) => b.id === "b-read")).toBe(true);
  });

  it("fails as infeasible when the new solve reports violations, and stores nothing", async () => {
    const clash = { ...reading, id: "b-clash", title: "听课", pinned: true };
    setup([{ ...study, blocks: [{ ...reading, pinned: true }, clash] }, fitness]);
    const task = { key: "math", title: "数学", category: "study", duration_min: 30, frequency: { type: "once" }, splittable: false, sort_order: 0 };
    const result = await applyPatch(ctx, { ops: [{ op: "add_task_def", value: task }, { op: "reschedule" }], planId: "p1" });
    expect(result).toMatchObject({ ok: false, error: { code: "engine_infeasible", status: 422 } });
    expect(!result.ok && result.error.message.startsWith("当前约束下排不下全部任务：")).toBe(true);
    expect(stored("p1")!.version).toBe(4);
  });

  it("drops a task deadline outside the horizon with a note", async () => {
    const task = { key: "essay", title: "论文", category: "study", duration_min: 30, frequency: { type: "once" }, splittable: false, sort_order: 0, deadline: "2027-01-01" };
    const result = await applyPatch(ctx, { ops: [{ op: "add_task_def", value: task }], planId: "p1" });
    expect(result).toMatchObject({ ok: true, notes: expect.arrayContaining(["「论文」的截止日不在计划跨度内，已忽略"]) });
    expect(stored("p1")!.task_defs[0]!.deadline).toBeUndefined();
  });

  it("applies the shared-calendar operations after the plan, and its undo takes back both", async () => {
    const meeting = block("m1", "周会", "2026-03-04T01:00:00.000Z", "2026-03-04T02:00:00.000Z", { notes: FIXED_NOTE, category: "work" });
    setup([study, fitness], [meeting]);
    const result = await applyPatch(ctx, {
      ops: [{ op: "update_plan", patch: { title: "B" } }, { op: "remove_block", id: "m1", plan_id: "calendar" }],
      planId: "p1",
    });
    if (!result.ok) throw new Error(result.error.message);
    expect(memory.value("shared", "m1")).toBeUndefined();
    expect(stored("p1")!.title).toBe("B");
    expect(await result.undo!()).toMatchObject({ ok: true });
    expect(memory.value("shared", "m1")).toEqual(meeting);
    expect(stored("p1")).toMatchObject({ title: "学习", version: 6 });
  });

  it("takes the plan change back when the shared-calendar operations fail", async () => {
    const result = await applyPatch(ctx, {
      ops: [{ op: "update_plan", patch: { title: "C" } }, { op: "remove_block", id: "nope", plan_id: "calendar" }],
      planId: "p1",
    });
    expect(result).toMatchObject({ ok: false, error: { code: "not_found", message: "时间块不存在" } });
    expect(stored("p1")!.title).toBe("学习");
  });

  it.each<[string, string, string | undefined]>([
    ["06:00 to 23:30 marks", "2026-03-05T15:30:00.000Z", "2026-03-05"],
    ["06:00 to midnight marks", "2026-03-05T16:00:00.000Z", "2026-03-05"],
    ["06:00 to 18:00 is no whole day and does not mark", "2026-03-05T10:00:00.000Z", undefined],
  ])("removing a fixed appointment from %s an event added over it", async (_name, end, mark) => {
    const dayOff = block("off", "请假", "2026-03-04T22:00:00.000Z", end, { notes: FIXED_NOTE, category: "life" });
    setup([study, fitness], [dayOff]);
    const value = { title: "病假", category: "life", start_utc: "2026-03-05T00:00:00.000Z", end_utc: "2026-03-05T10:00:00.000Z", pinned: true };
    const result = await applyPatch(ctx, {
      ops: [{ op: "remove_block", id: "off", plan_id: "calendar" }, { op: "add_block", client_id: "sick", value, allow_overlap: true }],
      planId: "p1",
    });
    if (!result.ok) throw new Error(result.error.message);
    expect(stored("p1")!.blocks.find((b) => b.id === "sick")!.unavailable_date).toBe(mark);
  });

  it("removes a plan named by delete_plan and nothing else", async () => {
    const result = await applyPatch(ctx, { ops: [{ op: "delete_plan", plan_id: "p2" }, { op: "update_plan", patch: { title: "x" } }], planId: "p1" });
    expect(result.ok).toBe(true);
    expect(stored("p2")).toBeUndefined();
    expect(stored("p1")!.title).toBe("学习");
    expect(await applyPatch(ctx, { ops: [{ op: "delete_plan", plan_id: "p2" }] })).toMatchObject({
      ok: false,
      error: { message: "要删除的计划已经不存在" },
    });
  });
});

describe("removePlan", () => {
  it("removes the plan with its conversations and messages, the fixed appointments with the last plan, and undoes all of it", async () => {
    const conversation: ConversationRecord = {
      id: "c1",
      title: "学习",
      plan_id: "p1",
      status: "active",
      created_at: NOW.toISOString(),
      updated_at: NOW.toISOString(),
    };
    const message = { conversation_id: "c1", seq: 1, role: "user", kind: "text", content: "hi" };
    const meeting = block("m1", "周会", "2026-03-04T01:00:00.000Z", "2026-03-04T02:00:00.000Z", { notes: FIXED_NOTE });
    setup([study], [meeting], {
      conversations: { c1: conversation as unknown as Json, c2: { ...conversation, id: "c2", plan_id: null } as unknown as Json },
      messages: { '["c1",1]': message },
      kv: { plan_selection: "p1" },
    });
    const result = await removePlan(ctx, "p1");
    if (!result.ok) throw new Error(result.error.message);
    expect([stored("p1"), memory.value("conversations", "c1"), memory.value("messages", '["c1",1]'), memory.value("shared", "m1")]).toEqual([
      undefined,
      undefined,
      undefined,
      undefined,
    ]);
    expect(memory.value("conversations", "c2")).toBeDefined();
    expect(memory.value("kv", "plan_selection")).toBeNull();

    expect(await result.undo!()).toMatchObject({ ok: true });
    expect(stored("p1")!.version).toBe(5);
    expect(memory.value("conversations", "c1")).toEqual(conversation);
    expect(memory.value("messages", '["c1",1]')).toEqual(message);
    expect(memory.value("shared", "m1")).toEqual(meeting);
    expect(memory.value("kv", "plan_selection")).toBe("p1");
  });

  it("says so when the plan is gone", async () => {
    setup([]);
    expect(await removePlan(ctx, "p9")).toMatchObject({ ok: false, error: { code: "not_found", message: "计划不存在" } });
  });
});
