import { DateTime } from "luxon";
import { describe, expect, it } from "vitest";
import type { Block, Constraint, ConstraintPayload } from "../runtime/types";
import { checkPlacement, clockMinutes, type PlacementContext } from "./placement";

const ZONE = "Asia/Shanghai";

/** A block on a local day (2026-03-02 is a Monday) from one clock time to another. */
function at(id: string, start: string, end: string, extra: Partial<Block> = {}, day = "2026-03-02"): Block {
  const utc = (clock: string) => DateTime.fromISO(`${day}T${clock}`, { zone: ZONE }).toUTC().toISO()!;
  return { id, title: id, category: "study", start_utc: utc(start), end_utc: utc(end), pinned: false, origin: "manual", ...extra };
}

function rule(payload: ConstraintPayload, enabled = true): Constraint {
  return { id: `c-${payload.type}`, payload, source: "user", enabled };
}

function ctx(constraints: Constraint[] = [], blocks: Block[] = []): PlacementContext {
  return { timezone: ZONE, constraints, blocks };
}

describe("checkPlacement failures", () => {
  it.each<[string, Block, PlacementContext, string]>([
    ["end before start", at("x", "10:00", "09:00"), ctx(), "结束时间必须晚于开始时间"],
    ["malformed instant", { ...at("x", "09:00", "10:00"), start_utc: "soon" }, ctx(), "结束时间必须晚于开始时间"],
    [
      "outside the active window",
      at("x", "19:00", "20:00"),
      ctx([rule({ type: "active_window", start: "08:00", end: "18:00" })]),
      "落在每日可安排时段之外",
    ],
    [
      "active window for other weekdays only",
      at("x", "09:00", "10:00"),
      ctx([rule({ type: "active_window", start: "08:00", end: "18:00", weekdays: [2, 3] })]),
      "落在每日可安排时段之外",
    ],
    [
      "busy window on its weekday",
      at("x", "09:00", "10:00"),
      ctx([rule({ type: "busy_window", weekday: 1, start: "09:30", end: "11:00", label: "上课" })]),
      "与忙碌窗口「上课」冲突",
    ],
    [
      "busy window on its date without a label",
      at("x", "09:00", "10:00"),
      ctx([rule({ type: "busy_window", date: "2026-03-02", start: "08:00", end: "09:30" })]),
      "与忙碌窗口「固定忙碌」冲突",
    ],
    ["overlapping block", at("x", "09:00", "10:00"), ctx([], [at("读书", "09:30", "10:30")]), "与「读书」时间重叠"],
    [
      "daily cap",
      at("x", "09:00", "10:00"),
      ctx([rule({ type: "daily_cap", category: "study", max_minutes: 120 })], [at("a", "13:00", "14:30")]),
      "超出「学习」每日 120 分钟上限（已用 90 分钟）",
    ],
    [
      "hard mutex on the same day",
      at("x", "09:00", "10:00", { task_key: "run" }),
      ctx(
        [rule({ type: "mutex", subjects: { kind: "task", values: ["run", "swim"] }, mode: "no_same_day", strength: "hard" })],
        [at("游泳", "18:00", "19:00", { task_key: "swim" })],
      ),
      "与互斥任务「游泳」同日共存",
    ],
    [
      "hard mutex too close",
      at("x", "09:00", "10:00", { category: "fitness" }),
      ctx(
        [rule({ type: "mutex", subjects: { kind: "category", values: ["study", "fitness"] }, mode: "no_adjacent", strength: "hard" })],
        [at("数学", "10:10", "11:00")],
      ),
      "与互斥任务「数学」同日相邻",
    ],
  ])("%s", (_name, block, context, reason) => {
    expect(checkPlacement(block, context)).toMatchObject({ ok: false, reason });
  });
});

describe("checkPlacement passes", () => {
  it.each<[string, Block, PlacementContext, string[]]>([
    ["free morning", at("x", "09:00", "10:00"), ctx([], [at("a", "10:00", "11:00")]), []],
    ["outside the default day", at("x", "06:00", "07:30"), ctx(), ["落在默认起居时段（07:00–23:00）之外"]],
    [
      "inside an overnight window",
      at("x", "00:30", "01:30"),
      ctx([rule({ type: "active_window", start: "20:00", end: "02:00", weekdays: [0] })]),
      [],
    ],
    ["parallel blocks may overlap", at("x", "09:00", "10:00", { parallel_with: ["a"] }), ctx([], [at("a", "09:00", "10:00")]), []],
    ["cancelled blocks do not count", at("x", "09:00", "10:00"), ctx([], [at("a", "09:00", "10:00", { status: "cancelled" })]), []],
    ["the block itself does not count", at("x", "09:00", "10:00"), ctx([], [at("x", "08:00", "09:30")]), []],
    [
      "disabled busy window",
      at("x", "09:00", "10:00"),
      ctx([rule({ type: "busy_window", weekday: 1, start: "09:00", end: "10:00" }, false)]),
      [],
    ],
    [
      "soft mutex is a note",
      at("x", "09:00", "10:00", { task_key: "run" }),
      ctx(
        [rule({ type: "mutex", subjects: { kind: "task", values: ["swim", "run"] }, mode: "no_same_day", strength: "soft" })],
        [at("游泳", "18:00", "19:00", { task_key: "swim" })],
      ),
      ["与互斥任务「游泳」同日共存"],
    ],
    [
      "buffer too short",
      at("x", "09:00", "10:00"),
      ctx([rule({ type: "buffer", minutes: 20 })], [at("午饭", "10:10", "11:00")]),
      ["与「午饭」间隔不足 20 分钟缓冲"],
    ],
    [
      "outside the preferred period",
      at("x", "09:00", "10:00", { task_key: "read" }),
      ctx([rule({ type: "preferred_period", task_key: "read", period: "evening" })]),
      ["未落在偏好时段"],
    ],
    [
      "mostly inside a custom preferred period",
      at("x", "18:00", "19:00", { task_key: "read" }),
      ctx([rule({ type: "preferred_period", task_key: "read", period: "evening", start: "18:10" })]),
      [],
    ],
  ])("%s", (_name, block, context, notes) => {
    expect(checkPlacement(block, context)).toEqual({ ok: true, notes });
  });

  it("puts the first failure first even when later steps would also fail", () => {
    const block = at("x", "09:00", "10:00");
    const result = checkPlacement(
      block,
      ctx([rule({ type: "busy_window", weekday: 1, start: "09:00", end: "10:00", label: "会" })], [at("a", "09:00", "10:00")]),
    );
    expect(result).toMatchObject({ ok: false, reason: "与忙碌窗口「会」冲突" });
  });
});

describe("clockMinutes", () => {
  it.each<[string | undefined, number | null]>([
    ["07:30", 450],
    ["24:00", 1440],
    ["24:30", null],
    ["7:75", null],
    ["", null],
    [undefined, null],
    ["ab:cd", null],
  ])("%s", (text, minutes) => {
    expect(clockMinutes(text)).toBe(minutes);
  });
});
