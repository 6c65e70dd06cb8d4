import { describe, expect, it } from "vitest";
import type { PlanRecord } from "../records/types";
import type { Block } from "../runtime/types";
import { FIXED_NOTE } from "../plan/save";
import { calendarEntries, entryClasses, entryLabel, nextChange, parallelGroups, planHues, statusOf } from "./events";

const NOW = Date.parse("2026-03-02T04:00:00.000Z");

function block(id: string, start: string, end: string, extra: Partial<Block> = {}): Block {
  return { id, title: id, category: "study", start_utc: start, end_utc: end, pinned: false, origin: "engine", ...extra };
}

function plan(id: string, blocks: Block[], created = "2026-01-01T00:00:00.000Z"): PlanRecord {
  return {
    id,
    title: `计划${id}`,
    horizon_start: "2026-03-02",
    horizon_days: 7,
    timezone: "Asia/Shanghai",
    status: "active",
    version: 1,
    created_at: created,
    updated_at: created,
    task_defs: [],
    constraints: [],
    blocks,
  };
}

const later = (id: string, extra: Partial<Block> = {}) => block(id, "2026-03-02T06:00:00.000Z", "2026-03-02T07:00:00.000Z", extra);

describe("statusOf", () => {
  it.each<[string, Partial<Block>, string, string, string]>([
    ["completed", { status: "completed" }, "2026-03-02T01:00:00Z", "2026-03-02T02:00:00Z", "done"],
    ["partial counts as done", { status: "partial" }, "2026-03-02T06:00:00Z", "2026-03-02T07:00:00Z", "done"],
    ["skipped", { status: "skipped" }, "2026-03-02T01:00:00Z", "2026-03-02T02:00:00Z", "skipped"],
    ["marked in progress", { status: "in_progress" }, "2026-03-02T06:00:00Z", "2026-03-02T07:00:00Z", "active"],
    ["planned and under way", {}, "2026-03-02T03:30:00Z", "2026-03-02T04:30:00Z", "active"],
    ["planned and past its end", {}, "2026-03-02T02:00:00Z", "2026-03-02T04:00:00Z", "overdue"],
    ["planned ahead", { status: "planned" }, "2026-03-02T06:00:00Z", "2026-03-02T07:00:00Z", "planned"],
  ])("%s", (_name, extra, start, end, expected) => {
    expect(statusOf(block("b", start, end, extra), NOW)).toBe(expected);
  });
});

describe("planHues", () => {
  it("keeps a plan's hue when other plans come and go", () => {
    const plans = Array.from({ length: 5 }, (_, i) => plan(`p${i}`, [], `2026-01-0${i + 1}T00:00:00.000Z`));
    const all = planHues(plans);
    const withoutOne = planHues(plans.filter((p) => p.id !== "p2"));
    for (const p of plans) {
      if (p.id !== "p2") expect(withoutOne.get(p.id)).toBe(all.get(p.id));
    }
  });

  it("gives eight plans eight different hues from 1 to 8", () => {
    const hues = planHues(Array.from({ length: 8 }, (_, i) => plan(`plan-${i}`, [], `2026-01-0${i + 1}T00:00:00.000Z`)));
    expect([...hues.values()].sort()).toEqual([1, 2, 3, 4, 5, 6, 7, 8]);
  });
});

describe("parallelGroups", () => {
  it("joins blocks that name each other, in either direction and through a chain", () => {
    const a = later("a", { parallel_with: ["b"] });
    const b = later("b");
    const c = later("c", { parallel_with: ["b"] });
    const d = later("d");
    expect(parallelGroups([a, b, c, d]).map((g) => g.map((x) => x.id))).toEqual([["a", "b", "c"], ["d"]]);
  });

  it("ignores partners that are not among the blocks", () => {
    expect(parallelGroups([later("a", { parallel_with: ["gone"] })]).map((g) => g.length)).toEqual([1]);
  });
});

describe("calendarEntries", () => {
  const fixed = block("s-fixed", "2026-03-02T01:00:00Z", "2026-03-02T02:00:00Z", { notes: FIXED_NOTE, title: "上课", origin: "manual" });
  const busy = block("busy-p1-1", "2026-03-02T10:00:00Z", "2026-03-02T11:00:00Z", { title: "忙碌" });
  const event = block("s-event", "2026-03-02T08:00:00Z", "2026-03-02T09:00:00Z", { title: "聚餐", origin: "manual", notes: "带礼物" });

  it("shows plan blocks with their plan and hue, shared blocks by their kind, and leaves out cancelled ones", () => {
    const p = plan("p1", [later("run", { title: "跑步", pinned: true }), later("gone", { status: "cancelled" }), fixed]);
    const entries = calendarEntries([p], [fixed, busy, event], { now: NOW });
    expect(entries.map((e) => [e.id, e.kind, e.planId, e.editable])).toEqual([
      ["run", "plan", "p1", true],
      ["s-fixed", "fixed", null, true],
      ["busy-p1-1", "busy", null, false],
      ["s-event", "event", null, true],
    ]);
    expect(entries[0]!.hue).toBe(planHues([p]).get("p1"));
    expect(entries[0]!.pinned).toBe(true);
  });

  it("shows parallel blocks as one entry 'A + B' over their joint span", () => {
    const a = block("a", "2026-03-02T06:00:00Z", "2026-03-02T07:00:00Z", { title: "听力", parallel_with: ["b"] });
    const b = block("b", "2026-03-02T06:30:00Z", "2026-03-02T07:30:00Z", { title: "慢跑" });
    const [entry] = calendarEntries([plan("p1", [a, b])], [], { now: NOW });
    expect(entry).toMatchObject({ id: "a", blockIds: ["a", "b"], title: "听力 + 慢跑", start: a.start_utc, end: b.end_utc });
  });

  it("leaves out hidden plans and blocks whose times cannot be read", () => {
    const broken = block("x", "not a time", "2026-03-02T07:00:00Z");
    const entries = calendarEntries([plan("p1", [later("a")]), plan("p2", [later("b"), broken])], [], { now: NOW, hidden: new Set(["p1"]) });
    expect(entries.map((e) => e.id)).toEqual(["b"]);
  });

  it.each<[string, Partial<Block>, string[]]>([
    ["done", { status: "completed" }, ["cal-entry", "cal-plan", "cal-hue-H", "cal-done"]],
    ["skipped and pinned", { status: "skipped", pinned: true }, ["cal-entry", "cal-plan", "cal-hue-H", "cal-skipped", "cal-pinned"]],
    ["planned", {}, ["cal-entry", "cal-plan", "cal-hue-H"]],
  ])("gives a %s block its look", (_name, extra, classes) => {
    const p = plan("p1", [later("a", extra)]);
    const hue = planHues([p]).get("p1");
    const [entry] = calendarEntries([p], [], { now: NOW });
    expect(entryClasses(entry!)).toEqual(classes.map((c) => c.replace("H", String(hue))));
  });

  it("labels an entry with everything the box may cut off", () => {
    const [entry] = calendarEntries([plan("p1", [later("a", { title: "背单词", status: "completed", notes: "第三章" })])], [], { now: NOW });
    expect(entryLabel(entry!, "14:00–15:00")).toBe("背单词 · 14:00–15:00 · 计划p1 · 已完成 · 第三章");
    const [busyEntry] = calendarEntries([], [busy], { now: NOW });
    expect(entryLabel(busyEntry!, "18:00–19:00")).toBe("忙碌 · 18:00–19:00 · 忙碌时段");
  });
});

describe("nextChange", () => {
  const span = (start: string, end: string) => ({ start, end });
  it("is the nearest start or end after now, or null when all are past", () => {
    const entries = [span("2026-03-02T03:00:00Z", "2026-03-02T05:00:00Z"), span("2026-03-02T04:30:00Z", "2026-03-02T06:00:00Z")];
    expect(nextChange(entries, NOW)).toBe(Date.parse("2026-03-02T04:30:00Z"));
    expect(nextChange(entries, Date.parse("2026-03-02T06:00:00Z"))).toBeNull();
    expect(nextChange([], NOW)).toBeNull();
  });
});
