import { describe, expect, it } from "vitest";
import type { Constraint, ConstraintPayload, TaskDef } from "../runtime/types";
import { engineTool } from "../testing/engineTool";
import { assist, durationText, type Proposal } from "./assistant";

const engine = engineTool();
const context = (othersBusy = false) => ({
  othersBusy,
  solve: (p: Proposal) =>
    engine.Solve({
      engine_version: 1,
      horizon_start: "2026-12-14",
      horizon_days: p.horizon_days,
      timezone: "Asia/Shanghai",
      task_defs: p.task_defs,
      constraints: p.constraints,
      pinned_blocks: [],
    }),
});

const task = (key: string, extra: Partial<TaskDef> = {}): TaskDef => ({
  key,
  title: key,
  category: "study",
  duration_min: 60,
  frequency: { type: "once" },
  splittable: false,
  sort_order: 0,
  ...extra,
});

const rule = (payload: ConstraintPayload, i = 0): Constraint => ({ id: `ai-${i}`, source: "ai", enabled: true, payload });

const proposal = (task_defs: TaskDef[], constraints: Constraint[] = [], horizon_days = 1): Proposal => ({
  task_defs,
  constraints,
  horizon_days,
});

it.each([
  [45, "45 分钟"],
  [60, "1 小时"],
  [150, "2 小时 30 分钟"],
])("durationText(%d) = %s", (minutes, text) => expect(durationText(minutes)).toBe(text));

describe("assist", () => {
  it("has nothing to say when everything fits", async () => {
    expect(await assist(proposal([task("a")]), context())).toBeNull();
  });

  it("widens the day and splits long tasks before it takes anything away", async () => {
    const p = proposal([task("长跑", { duration_min: 240 })], [rule({ type: "active_window", weekdays: [], start: "09:00", end: "12:00" })]);
    const help = await assist(p, context());
    expect(help!.summary).toBe("按你给的条件，总共还差 4 小时 排不进去。");
    expect(help!.shortfalls.map((s) => [s.task_key, s.missing_minutes])).toEqual([["长跑", 240]]);
    expect(help!.options.map((o) => [o.label, o.changes])).toEqual([
      ["放宽时间条件，任务量不变", ["「长跑」改为可拆分", "可安排时段扩至 06:00–23:00"]],
    ]);
    expect(help!.options[0]!.proposal.constraints[0]!.payload).toMatchObject({ start: "06:00", end: "23:00" });
  });

  it("puts off the least important tasks when the day cannot hold them", async () => {
    const p = proposal([
      task("高", { duration_min: 400, priority: "high" }),
      task("低", { duration_min: 400, priority: "low" }),
      task("中", { duration_min: 400, priority: "mid" }),
    ]);
    const help = await assist(p, context());
    expect(help!.reasons[0]).toMatch(/^「.」需要 6 小时 40 分钟，只排进 0 分钟，差 6 小时 40 分钟（.+）。$/);
    expect(help!.options.map((o) => [o.label, o.changes])).toEqual([
      ["时间条件不变，减少任务量", ["暂缓「低」（本周放不下，可下周补或调高优先级）"]],
    ]);
    expect(help!.options[0]!.proposal.task_defs.map((t) => t.key)).toEqual(["高", "中"]);
  });

  it("lowers weekly counts one at a time, least important and latest first", async () => {
    const weekly = (n: number) => ({ frequency: { type: "per_week", count: n }, duration_min: 900 }); // one a day at most
    const p = proposal([task("a", { ...weekly(5), sort_order: 0 }), task("b", { ...weekly(5), sort_order: 1 })], [], 7);
    const help = await assist(p, context());
    const [option] = help!.options;
    expect(option!.label).toBe("时间条件不变，减少任务量");
    expect(option!.changes).toEqual(["「b」每周次数降为 2"]);
    expect(await assist(option!.proposal, context())).toBeNull();
  });

  it("explains a daily cap below the daily need and offers both ways out that fit", async () => {
    const daily = { frequency: { type: "daily" }, category: "reading" };
    const p = proposal(
      [task("读书", { ...daily, duration_min: 600 }), task("写作", { ...daily, duration_min: 600 })],
      [rule({ type: "daily_cap", category: "reading", max_minutes: 120 })],
    );
    const help = await assist(p, context(true));
    expect(help!.reasons).toEqual([
      "「阅读」每天最多 2 小时，但每天固定要做 20 小时（读书 600 + 写作 600 分钟），每天差 18 小时。",
      "可安排时段里已有其他计划或固定日程占用，只提高每日上限也排不下。",
    ]);
    expect(help!.options.map((o) => [o.label, o.changes])).toEqual([
      ["每日上限不变，缩短每次时长", ["「读书」每次 600 → 60 分钟", "「写作」每次 600 → 60 分钟"]],
    ]);
  });
});
