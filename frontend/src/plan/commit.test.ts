import { describe, expect, it } from "vitest";
import { BridgeRecordStore } from "../records/store";
import { type ConversationRecord, type PlanRecord } from "../records/types";
import type { Block, ConstraintPayload, Json, TaskDef } from "../runtime/types";
import { engineToolApp } from "../testing/engineTool";
import { clampTaskDates, commitConstraintSet, type CommitInfeasibleDetails, type CommitRequest, wakeWindow } from "./commit";
import { FIXED_NOTE, localOf } from "./save";

const ZONE = "Asia/Shanghai";
const NOW = new Date("2026-12-13T16:00:00Z"); // Monday 2026-12-14 00:00 in the zone
const DEFAULTS = { wakeAt: "07:00", sleepAt: "23:00" };

const task = (key: string, title: string, extra: Partial<TaskDef> = {}): TaskDef => ({
  key,
  title,
  category: "study",
  duration_min: 60,
  frequency: { type: "once" },
  splittable: false,
  sort_order: 0,
  ...extra,
});

const card = (tasks: TaskDef[], constraints: ConstraintPayload[] = [], title = "复习计划"): Json =>
  ({ plan_title: title, horizon_start: "2026-12-14", horizon_days: 7, task_defs: tasks, constraints }) as unknown as Json;

const conversation: ConversationRecord = {
  id: "c1",
  title: "对话",
  plan_id: null,
  status: "active",
  created_at: NOW.toISOString(),
  updated_at: NOW.toISOString(),
};

function setup(seed: { plans?: PlanRecord[]; shared?: Block[] } = {}) {
  const { app, memory } = engineToolApp({
    plans: Object.fromEntries((seed.plans ?? []).map((p) => [p.id, p as unknown as Json])),
    shared: Object.fromEntries((seed.shared ?? []).map((b) => [b.id, b as unknown as Json])),
    conversations: { c1: conversation as unknown as Json },
  });
  let n = 0;
  const store = new BridgeRecordStore(app);
  const deps = { store, engine: app, now: () => NOW, newId: () => `id-${++n}`, systemZone: ZONE };
  const run = (request: Partial<CommitRequest> & { card: Json }) =>
    commitConstraintSet(deps, { conversationId: "c1", settings: DEFAULTS, displayZone: ZONE, ...request });
  const plans = () => [...memory.data.get("plans")!.values()] as unknown as PlanRecord[];
  const shared = () => [...memory.data.get("shared")!.values()] as unknown as Block[];
  const bound = () => (memory.value("conversations", "c1") as unknown as ConversationRecord).plan_id;
  return { run, plans, shared, bound, memory };
}

function existingPlan(titles: string[]): PlanRecord {
  return {
    id: "old",
    title: "旧计划",
    horizon_start: "2026-12-07",
    horizon_days: 7,
    timezone: ZONE,
    status: "active",
    version: 4,
    created_at: "2026-12-01T00:00:00.000Z",
    updated_at: "2026-12-01T00:00:00.000Z",
    task_defs: titles.map((t, i) => task(`k${i}`, t)),
    constraints: [],
    blocks: [],
  };
}

describe("clampTaskDates", () => {
  it.each([
    [{ deadline: "2026-12-21" }, {}, "「t」的截止日不在计划跨度内，已忽略"],
    [{ earliest_start: "2026-12-01" }, {}, "「t」的最早开始日期不在计划跨度内，已忽略"],
    [{ earliest_start: "2026-12-18", deadline: "2026-12-16" }, { deadline: "2026-12-16" }, "「t」的最早开始晚于截止日，已按截止日安排"],
  ])("%j keeps %j", (dates, kept, note) => {
    const { tasks, notes } = clampTaskDates([task("k", "t", dates)], "2026-12-14", "2026-12-21");
    expect(tasks[0]).toEqual(task("k", "t", kept));
    expect(notes).toEqual([note]);
  });

  it("keeps dates inside the horizon", () => {
    const inside = task("k", "t", { earliest_start: "2026-12-14", deadline: "2026-12-20" });
    expect(clampTaskDates([inside], "2026-12-14", "2026-12-21")).toEqual({ tasks: [inside], notes: [] });
  });
});

describe("wakeWindow", () => {
  it.each([
    [DEFAULTS, null],
    [{ wakeAt: "08:00", sleepAt: "22:00" }, { type: "active_window", weekdays: [], start: "08:00", end: "22:00" }],
    [{ wakeAt: "05:30", sleepAt: "22:00" }, { type: "active_window", weekdays: [], start: "05:30", end: "22:00", include_quiet: true }],
    [{ wakeAt: "09:00", sleepAt: "01:00" }, { type: "active_window", weekdays: [], start: "09:00", end: "01:00", include_quiet: true }],
  ])("%j → %j", (settings, window) => expect(wakeWindow(settings)).toEqual(window));
});

describe("commitConstraintSet", () => {
  it("commits a card with a deadline past the horizon, drops it with a note and binds the conversation", async () => {
    const { run, plans, bound } = setup();
    const result = await run({ card: card([task("r", "读书", { deadline: "2027-01-10" })]) });
    expect(result.ok && result.notes).toEqual(["「读书」的截止日不在计划跨度内，已忽略"]);
    const [plan] = plans();
    expect(plan).toMatchObject({ id: "id-1", title: "复习计划", version: 1, timezone: ZONE, status: "active" });
    expect(plan!.task_defs[0]!.deadline).toBeUndefined();
    expect(plan!.blocks.map((b) => b.title)).toEqual(["读书"]);
    expect(bound()).toBe("id-1");
  });

  it("commits thirty tasks, each placed once under an id of its own, with the wake window as a rule", async () => {
    const { run, plans } = setup();
    const tasks = Array.from({ length: 30 }, (_, i) => task(`t${i}`, `任务${i}`, { duration_min: 30, sort_order: i }));
    const result = await run({ card: card(tasks), settings: { wakeAt: "08:00", sleepAt: "22:00" } });
    expect(result.ok).toBe(true);
    const [plan] = plans();
    expect(new Set(plan!.blocks.map((b) => b.task_key)).size).toBe(30);
    expect(new Set(plan!.blocks.map((b) => b.id)).size).toBe(30);
    expect(plan!.blocks.some((b) => b.id.startsWith("eng-"))).toBe(false);
    expect(plan!.constraints).toEqual([
      { id: "ai-0", source: "ai", enabled: true, payload: { type: "active_window", weekdays: [], start: "08:00", end: "22:00" } },
    ]);
    for (const b of plan!.blocks) {
      const { minutes } = localOf(b.start_utc, ZONE);
      expect(minutes).toBeGreaterThanOrEqual(480);
    }
  });

  it("updates the most similar plan and undoes it with a version above both", async () => {
    const { run, plans, bound } = setup({ plans: [existingPlan(["背单词", "刷题"])] });
    const result = await run({ card: card([task("a", "背单词（早上）"), task("b", "刷题")]) });
    if (!result.ok) throw new Error(result.error.message);
    expect(result.value.created).toBe(false);
    expect(plans()).toHaveLength(1);
    expect(plans()[0]).toMatchObject({ id: "old", version: 5, created_at: "2026-12-01T00:00:00.000Z", horizon_start: "2026-12-14" });
    expect(bound()).toBe("old");

    const undone = await result.undo!();
    expect(undone.ok).toBe(true);
    expect(plans()[0]).toMatchObject({ id: "old", version: 6, horizon_start: "2026-12-07", task_defs: existingPlan(["背单词", "刷题"]).task_defs });
  });

  it("makes a new plan when asked, beside a similar one", async () => {
    const { run, plans } = setup({ plans: [existingPlan(["背单词"])] });
    const result = await run({ card: card([task("a", "背单词")]), newPlan: true });
    expect(result.ok && result.value.created).toBe(true);
    expect(plans()).toHaveLength(2);
  });

  it("undoes a new plan: the plan, its fixed appointments and the conversation's binding go", async () => {
    const { run, plans, shared, bound } = setup();
    const busy: ConstraintPayload = { type: "busy_window", weekday: 2, start: "09:00", end: "12:00", label: "上课" };
    const result = await run({ card: card([task("r", "读书")], [busy]) });
    if (!result.ok) throw new Error(result.error.message);
    expect(result.value.plan.constraints).toEqual([]);
    expect(shared()).toEqual([expect.objectContaining({ title: "上课", notes: FIXED_NOTE, recurrence_weekday: 2 })]);

    const undone = await result.undo!();
    expect(undone).toEqual({ ok: true, value: null, notes: [] });
    expect(plans()).toEqual([]);
    expect(shared()).toEqual([]);
    expect(bound()).toBeNull();
  });

  it("places around the blocks of other plans", async () => {
    const other = existingPlan(["跑步"]);
    other.id = "other";
    other.blocks = [
      { id: "x", title: "跑步", category: "fitness", start_utc: "2026-12-13T23:00:00.000Z", end_utc: "2026-12-14T14:00:00.000Z", pinned: false, origin: "engine" },
    ];
    const { run } = setup({ plans: [other] });
    const result = await run({ card: card([task("r", "读书", { deadline: "2026-12-14" })]), newPlan: true });
    expect(result.ok).toBe(true);
    if (result.ok) {
      const b = result.value.plan.blocks[0]!;
      expect(Date.parse(b.start_utc) >= Date.parse("2026-12-14T14:00:00Z")).toBe(true);
    }
  });

  it("answers an infeasible card with the assistant and stores nothing", async () => {
    const { run, plans } = setup();
    const daily = { frequency: { type: "daily" }, category: "reading" };
    const result = await run({
      card: card(
        [task("r", "读书", { ...daily, duration_min: 90 }), task("w", "写作", { ...daily, duration_min: 60 })],
        [{ type: "daily_cap", category: "reading", max_minutes: 120 }],
      ),
    });
    if (result.ok) throw new Error("committed");
    expect(result.error).toMatchObject({ code: "engine_infeasible", status: 422 });
    expect(result.error.message.startsWith("当前约束下排不下全部任务：")).toBe(true);
    const { assistance } = result.error.details as CommitInfeasibleDetails;
    expect(assistance!.summary).toBe("「阅读」每天最多 2 小时，但每天固定要做 2 小时 30 分钟（读书 90 + 写作 60 分钟），每天差 30 分钟。");
    expect(assistance!.options.map((o) => [o.label, o.changes])).toEqual([
      ["任务量不变，只提高每日上限", ["「阅读」每日上限 120→150 分钟"]],
      ["每日上限不变，缩短每次时长", ["「读书」每次 90 → 70 分钟", "「写作」每次 60 → 45 分钟"]],
    ]);
    expect(plans()).toEqual([]);
  });

  it("starts a card without a usable horizon start today", async () => {
    const { run, plans } = setup();
    const payload = { task_defs: [task("r", "读书")], horizon_start: "下周一", horizon_days: 3 } as unknown as Json;
    expect((await run({ card: payload })).ok).toBe(true);
    expect(plans()[0]).toMatchObject({ horizon_start: "2026-12-14", horizon_days: 3, title: "新计划" });
  });

  it.each([
    ["no task", { card: card([]) }, "validation_failed", "至少需要一个任务"],
    ["a card that is not an object", { card: "garbage" }, "validation_failed", "至少需要一个任务"],
    ["tasks without their members", { card: { task_defs: [{ title: 3 }, null] } as unknown as Json }, "validation_failed", "至少需要一个任务"],
    ["another engine version", { card: card([task("r", "读书")]), engineVersion: 2 }, "engine_version_mismatch", "排程引擎版本不一致"],
    ["a conversation that is gone", { card: card([task("r", "读书")]), conversationId: "gone" }, "not_found", "对话不存在"],
  ])("refuses %s", async (_, request, code, message) => {
    const { run, plans } = setup();
    const result = await run(request);
    expect(result.ok ? null : result.error).toMatchObject({ code, message });
    expect(plans()).toEqual([]);
  });
});
