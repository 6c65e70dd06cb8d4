import { describe, expect, it } from "vitest";
import type { Json } from "../runtime/types";
import { MemoryMethods } from "./memoryMethods";
import { DEFAULT_SETTINGS, daySpanProblem, loadStartState, parseCardMarks, parseMoves, parseSettings, saveSettings } from "./settings";
import { BridgeRecordStore } from "./store";

const NOW = new Date("2026-12-16T04:00:00.000Z");

function plan(id: string): Json {
  return { id, title: "读书", horizon_start: "2026-12-01", horizon_days: 7, timezone: "Asia/Shanghai", task_defs: [], constraints: [], blocks: [] };
}

describe("parseSettings", () => {
  it.each<[string, unknown]>([
    ["nothing stored", null],
    ["a string", "dark"],
    ["an array", [1, 2]],
    ["an empty object", {}],
  ])("gives the defaults for %s", (_, stored) => {
    expect(parseSettings(stored)).toEqual(DEFAULT_SETTINGS);
  });

  it("keeps every usable member", () => {
    const stored = { notify: false, leadMin: 15, theme: "dark", onboarded: true, wakeAt: "06:15", sleepAt: "22:45" };
    expect(parseSettings(stored)).toEqual(stored);
  });

  it.each<[string, Json]>([
    ["notify", "yes"],
    ["leadMin", -1],
    ["leadMin", 2.5],
    ["leadMin", "5"],
    ["theme", "sepia"],
    ["onboarded", 1],
    ["wakeAt", "7:00"],
    ["wakeAt", "24:00"],
    ["sleepAt", "23:60"],
    ["sleepAt", null],
  ])("replaces a bad %s (%j) with its default and keeps the rest", (member, bad) => {
    const stored = { notify: false, leadMin: 15, theme: "dark", onboarded: true, wakeAt: "06:15", sleepAt: "22:45" } as const;
    const key = member as keyof typeof DEFAULT_SETTINGS;
    expect(parseSettings({ ...stored, [key]: bad })).toEqual({ ...stored, [key]: DEFAULT_SETTINGS[key] });
  });

  it("saves the settings as one kv record", async () => {
    const methods = new MemoryMethods();
    await saveSettings(new BridgeRecordStore(methods), { ...DEFAULT_SETTINGS, wakeAt: "06:00" });
    expect(methods.value("kv", "mobile_settings")).toEqual({ ...DEFAULT_SETTINGS, wakeAt: "06:00" });
  });
});

describe("stored marks and moves", () => {
  it("counts only members set to true as card marks", () => {
    expect(parseCardMarks({ "c1:2": true, "c1:3": false, "c2:1": "true" })).toEqual({ "c1:2": true });
    expect(parseCardMarks(["c1:2"])).toEqual({});
  });

  it.each<[string, unknown]>([
    ["nothing", null],
    ["no since", { moves: [] }],
    ["moves not a list", { since: "2026-12-01T00:00:00.000Z", moves: {} }],
  ])("reads %s as no moves record", (_, stored) => {
    expect(parseMoves(stored)).toBeNull();
  });

  it("drops moves without a time", () => {
    const since = "2026-12-01T00:00:00.000Z";
    const kept = { at: "2026-12-02T00:00:00.000Z", title: "读书" };
    expect(parseMoves({ since, moves: [kept, { title: "跑步" }, 3] })).toEqual({ since, moves: [kept] });
  });
});

describe("loadStartState", () => {
  it("reads the records the page starts from, skipping malformed plans and blocks", async () => {
    const block = { id: "s1", title: "组会", start_utc: "2026-12-16T02:00:00.000Z", end_utc: "2026-12-16T03:00:00.000Z", pinned: true, origin: "fixed", category: "" };
    const moves = { since: "2026-12-01T00:00:00.000Z", moves: [] };
    const methods = new MemoryMethods({
      plans: { a: plan("a"), b: { id: "b", title: 3 }, c: null },
      shared: { s1: block, s2: { id: "s2" } },
      kv: { mobile_settings: { theme: "light" }, mobile_applied: { "c1:2": true }, mobile_moves: moves, profile: { habits: "早睡" } },
    });
    const state = await loadStartState(new BridgeRecordStore(methods), () => NOW);
    expect(state).toEqual({
      settings: { ...DEFAULT_SETTINGS, theme: "light" },
      applied: { "c1:2": true },
      undone: {},
      moves,
      plans: [plan("a")],
      shared: [block],
      profile: { habits: "早睡" },
    });
    expect(methods.log).not.toContain("Write");
  });

  it.each<[string, Json | undefined]>([
    ["missing", undefined],
    ["unreadable", { since: 5 }],
  ])("starts and stores an empty moves record when it is %s", async (_, stored) => {
    const methods = new MemoryMethods(stored === undefined ? {} : { kv: { mobile_moves: stored } });
    const state = await loadStartState(new BridgeRecordStore(methods), () => NOW);
    const fresh = { since: NOW.toISOString(), moves: [] };
    expect(state.moves).toEqual(fresh);
    expect(methods.value("kv", "mobile_moves")).toEqual(fresh);
  });

  it("fails when the store cannot be read", async () => {
    const methods = new MemoryMethods();
    methods.List = async () => {
      throw new Error("打开本机数据库: disk I/O error");
    };
    await expect(loadStartState(new BridgeRecordStore(methods))).rejects.toThrow("disk I/O error");
  });
});

describe("daySpanProblem", () => {
  it.each([
    ["07:00", "23:00", null],
    ["00:00", "23:59", null],
    ["23:00", "07:00", "睡觉时间要晚于起床时间"],
    ["08:00", "08:00", "睡觉时间要晚于起床时间"],
    ["", "23:00", "请填写完整的时间"],
    ["07:00", "25:00", "请填写完整的时间"],
  ])("wake %j and sleep %j: %s", (wake, sleep, problem) => {
    expect(daySpanProblem(wake, sleep)).toBe(problem);
  });
});
