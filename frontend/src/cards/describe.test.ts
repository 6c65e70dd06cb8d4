import { describe, expect, it } from "vitest";
import type { ConstraintPayload, Json, TaskDef } from "../runtime/types";
import { constraintText, opText, previewFindings, readPreview, taskSummary, verdict, weeklyMinutes } from "./describe";

const task = (over: Partial<TaskDef>): TaskDef => ({
  key: "run",
  title: "跑步",
  category: "fitness",
  duration_min: 30,
  frequency: { type: "daily" },
  splittable: false,
  sort_order: 0,
  ...over,
});

describe("taskSummary and weeklyMinutes", () => {
  it.each([
    [task({}), "每天 · 30 分钟", 210],
    [task({ frequency: { type: "per_week", count: 3 }, splittable: true }), "每周 3 次 · 30 分钟 · 可拆分", 90],
    [task({ frequency: { type: "once" }, weekdays: [6] }), "一次性（周六） · 30 分钟", 0],
    [task({ frequency: { type: "per_week", count: 2 }, weekdays: [1, 3, 5] }), "每周 2 次（周一、周三、周五） · 30 分钟", 60],
    [task({ frequency: { type: "daily" }, weekdays: [5, 1, 2, 3, 4] }), "每个工作日 · 30 分钟", 150],
    [task({ frequency: { type: "daily" }, weekdays: [0, 6] }), "每个周末 · 30 分钟", 60],
    [task({ frequency: { type: "per_week", count: 2 }, weekdays: [2, 4] }), "每周二、周四 · 30 分钟", 60],
  ])("%#", (t, summary, minutes) => {
    expect(taskSummary(t)).toBe(summary);
    expect(weeklyMinutes(t)).toBe(minutes);
  });
});

describe("constraintText", () => {
  it.each<[ConstraintPayload, string]>([
    [{ type: "busy_window", weekday: 1, start: "09:00", end: "18:00", label: "上班" }, "每周一 09:00–18:00 忙碌（上班）"],
    [{ type: "busy_window", date: "2026-12-20", start: "14:00", end: "15:00" }, "2026-12-20 14:00–15:00 忙碌"],
    [{ type: "fixed_block", weekday: 3, start: "19:00", end: "20:00", title: "吉他课" }, "每周三 19:00–20:00 固定「吉他课」"],
    [{ type: "active_window", start: "07:00", end: "23:00" }, "可安排时段 07:00–23:00，每天"],
    [{ type: "active_window", start: "19:00", end: "22:00", weekdays: [1, 2] }, "可安排时段 19:00–22:00（周一、周二）"],
    [{ type: "preferred_period", task_key: "run", period: "morning" }, "run 偏好早晨"],
    [{ type: "preferred_period", category: "study", period: "evening", end: "21:00" }, "学习 偏好傍晚（…–21:00）"],
    [{ type: "daily_cap", category: "work", max_minutes: 100 }, "工作每天不超过 1.7 小时"],
    [{ type: "buffer", minutes: 15 }, "任务之间至少间隔 15 分钟"],
    [{ type: "deadline", date: "2027-01-10", label: "考试" }, "2027-01-10 考试（截止）"],
    [
      { type: "mutex", subjects: { kind: "category", values: ["fitness", "study"] }, mode: "no_same_day", strength: "hard" },
      "健身 与 学习 不在同一天（硬性）",
    ],
    [{ type: "mutex", subjects: { kind: "task", values: ["a", "b"] }, mode: "no_adjacent" }, "a 与 b 不连续安排（软性）"],
    [{ type: "something_new" }, ""],
  ])("%j", (c, text) => expect(constraintText(c)).toBe(text));
});

describe("opText", () => {
  it.each([
    [{ op: "add_task_def", value: { title: "背单词" } }, "新增任务「背单词」"],
    [{ op: "update_task_def", key: "run" }, "调整任务「跑步」"],
    [{ op: "add_constraint", value: { type: "buffer", minutes: 10 } }, "新增规则：任务之间至少间隔 10 分钟"],
    [{ op: "move_block", id: "b1", title: "牙医", plan_id: "calendar" }, "移动共享日历日程「牙医」"],
    [{ op: "remove_block", id: "b1", task_key: "run" }, "删除日程「跑步」"],
    [{ op: "reschedule", scope: "all" as const }, "整体重新排程"],
    [{ op: "delete_plan" }, "删除整个计划"],
    [{ op: "future_op" }, "future_op"],
  ])("%j", (op, text) => expect(opText(op, (k) => (k === "run" ? "跑步" : k))).toBe(text));
});

describe("verdict and findings", () => {
  it("maps the solver's feasibility and keeps the engine's sentences", () => {
    expect(verdict("FEASIBLE")).toEqual({ label: "可行", tone: "good" });
    expect(verdict("PARTIAL")?.tone).toBe("warn");
    expect(verdict("INFEASIBLE")?.label).toBe("不可行");
    expect(verdict("UNKNOWN")).toBeNull();
    expect(
      previewFindings({
        feasibility: "PARTIAL",
        unplaced: [{ task_key: "run", title: "跑步", target_minutes: 90, placed_minutes: 60, missing_minutes: 30, reason: "周末没有空档" }],
        violations: [{ reason: "超过每日上限", suggestion: "减少时长" }],
        compromises: [{ reason: "  " }, { reason: "挪到了傍晚" }],
      }),
    ).toEqual(["「跑步」还差 30 分钟：周末没有空档", "超过每日上限（减少时长）", "挪到了傍晚"]);
  });
});

describe("readPreview", () => {
  it.each<Json>([null, "FEASIBLE", [], {}, { feasibility: "MAYBE" }])("%j is no preview", (v) => expect(readPreview(v)).toBeNull());

  it("keeps well-formed entries only", () => {
    expect(
      readPreview({ feasibility: "PARTIAL", unplaced: [{ title: "跑步", missing_minutes: 30 }, { title: 3 }], violations: "x", compromises: [{ reason: "挪了" }, 5] }),
    ).toEqual({ feasibility: "PARTIAL", unplaced: [{ title: "跑步", missing_minutes: 30 }], violations: [], compromises: [{ reason: "挪了" }] });
  });
});
