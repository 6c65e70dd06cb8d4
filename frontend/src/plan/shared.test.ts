import { describe, expect, it } from "vitest";
import { MemoryMethods } from "../records/memoryMethods";
import { BridgeRecordStore } from "../records/store";
import type { ApplyOp, Block, Json } from "../runtime/types";
import { FIXED_NOTE, deletionIdentities } from "./save";
import { applySharedOps, commitSharedOps, parseDeletions, type SharedState } from "./shared";

const ZONE = "Asia/Shanghai";

const meeting: Block = {
  id: "m1",
  title: "周会",
  category: "work",
  start_utc: "2026-03-02T01:00:00.000Z",
  end_utc: "2026-03-02T02:00:00.000Z",
  priority: "high",
  pinned: false,
  origin: "manual",
  notes: FIXED_NOTE,
  recurrence_weekday: 1,
};
const dayOff: Block = {
  id: "d1",
  title: "请假",
  category: "life",
  start_utc: "2026-03-03T23:00:00.000Z",
  end_utc: "2026-03-04T15:00:00.000Z",
  priority: "mid",
  pinned: false,
  origin: "manual",
  unavailable_date: "2026-03-04",
};
const state: SharedState = { blocks: [meeting, dayOff], deletions: ["旧|2026-01-01T00:00:00.000Z"] };

function ids(): () => string {
  let n = 0;
  return () => `new-${n++}`;
}

function applied(ops: ApplyOp[], from: SharedState = state) {
  const result = applySharedOps(from, ops, ZONE, ids());
  if (!result.ok) throw new Error(result.error.message);
  return result.value;
}

describe("applySharedOps refusals", () => {
  it.each<[string, ApplyOp[], string, string]>([
    ["a task operation", [{ op: "add_task_def", value: null }], "validation_failed", "公共日历只接受块的增删改移"],
    ["a reschedule among block operations", [{ op: "remove_block", id: "m1" }, { op: "reschedule" }], "validation_failed", "公共日历只接受块的增删改移"],
    [
      "an add ending at its start",
      [{ op: "add_block", value: { title: "x", start_utc: meeting.start_utc, end_utc: meeting.start_utc } }],
      "placement_invalid",
      "结束时间必须晚于开始时间",
    ],
    ["an add without a value", [{ op: "add_block" }], "placement_invalid", "结束时间必须晚于开始时间"],
    ["an add with malformed times", [{ op: "add_block", value: { start_utc: 3, end_utc: [] } }], "placement_invalid", "结束时间必须晚于开始时间"],
    ["an update of an unknown block", [{ op: "update_block", id: "zz", patch: { title: "x" } }], "not_found", "时间块不存在"],
    [
      "a move ending before its start",
      [{ op: "move_block", id: "m1", start_utc: "2026-03-02T05:00:00Z", end_utc: "2026-03-02T04:00:00Z" }],
      "placement_invalid",
      "结束时间必须晚于开始时间",
    ],
    ["a remove without an id", [{ op: "remove_block" }], "not_found", "时间块不存在"],
  ])("%s", (_name, ops, code, message) => {
    expect(applySharedOps(state, ops, ZONE, ids())).toMatchObject({ ok: false, error: { code, message } });
  });
});

describe("applySharedOps", () => {
  it("fills an added block's defaults and cuts its title", () => {
    const value = applied([
      { op: "add_block", value: { title: "长".repeat(70), start_utc: "2026-03-05T01:00:00Z", end_utc: "2026-03-05T02:00:00Z" } },
      { op: "add_block", client_id: "mine", value: { title: "b", category: "study", start_utc: "2026-03-05T03:00:00Z", end_utc: "2026-03-05T04:00:00Z", pinned: true } },
    ]);
    expect(value.blocks.slice(2)).toEqual([
      { id: "new-0", title: "长".repeat(60), category: "other", priority: "mid", pinned: false, origin: "manual", start_utc: "2026-03-05T01:00:00Z", end_utc: "2026-03-05T02:00:00Z" },
      { id: "mine", title: "b", category: "study", priority: "mid", pinned: true, origin: "manual", start_utc: "2026-03-05T03:00:00Z", end_utc: "2026-03-05T04:00:00Z" },
    ]);
  });

  it("moves a weekly block to a plain one-off and marks it manual", () => {
    const value = applied([{ op: "move_block", id: "m1", start_utc: "2026-03-02T06:00:00.000Z", end_utc: "2026-03-02T07:00:00.000Z", origin: "fixed" }]);
    const moved = value.blocks.find((b) => b.id === "m1")!;
    expect(moved).toMatchObject({ start_utc: "2026-03-02T06:00:00.000Z", origin: "manual" });
    expect(moved.recurrence_weekday).toBeUndefined();
  });

  it("keeps the weekly repetition when the change names a weekday, and a title change keeps it too", () => {
    const value = applied([
      { op: "move_block", id: "m1", start_utc: "2026-03-03T06:00:00.000Z", end_utc: "2026-03-03T07:00:00.000Z", recurrence_weekday: 2 },
      { op: "update_block", id: "m1", patch: { title: "例会" } },
    ]);
    expect(value.blocks.find((b) => b.id === "m1")).toMatchObject({ recurrence_weekday: 2, title: "例会" });
  });

  it.each<[string, string, string | undefined]>([
    ["another local day drops the mark", "2026-03-04T23:30:00.000Z", undefined],
    ["the same local day keeps it", "2026-03-04T01:00:00.000Z", "2026-03-04"],
  ])("a start on %s", (_name, start, mark) => {
    const end = new Date(Date.parse(start) + 3_600_000).toISOString();
    const value = applied([{ op: "update_block", id: "d1", patch: { start_utc: start, end_utc: end } }]);
    expect(value.blocks.find((b) => b.id === "d1")!.unavailable_date).toBe(mark);
  });

  it("remembers a removed fixed appointment under its two identities, with times in ISO form", () => {
    const odd = { ...meeting, id: "m2", start_utc: "2026-03-02T09:00:00+08:00", end_utc: "2026-03-02T10:00:00+08:00" };
    const value = applied([{ op: "remove_block", id: "m2" }], { blocks: [odd], deletions: [] });
    expect(value.deletions).toEqual(["周会|2026-03-02T01:00:00.000Z", "2026-03-02T01:00:00.000Z|2026-03-02T02:00:00.000Z"]);
    expect(value.changes).toEqual([{ remove: "m2" }]);
  });

  it("does not remember an ordinary block's removal", () => {
    expect(applied([{ op: "remove_block", id: "d1" }]).deletions).toEqual(state.deletions);
  });

  it.each<[string, ApplyOp[]]>([
    ["an add", [{ op: "add_block", value: { title: "x", start_utc: "2026-03-05T01:00:00Z", end_utc: "2026-03-05T02:00:00Z" } }]],
    ["a remove of a fixed appointment", [{ op: "remove_block", id: "m1" }]],
    ["a move", [{ op: "move_block", id: "m1", start_utc: "2026-03-06T01:00:00.000Z", end_utc: "2026-03-06T03:00:00.000Z" }]],
    ["an update that clears notes", [{ op: "update_block", id: "m1", patch: { notes: null, title: "改" } }]],
    [
      "a chain on one block",
      [
        { op: "update_block", id: "d1", patch: { start_utc: "2026-03-06T01:00:00.000Z", end_utc: "2026-03-06T02:00:00.000Z" } },
        { op: "remove_block", id: "d1" },
      ],
    ],
  ])("the inverse of %s restores the calendar", (_name, ops) => {
    const forward = applied(ops);
    const back = applied(forward.inverse, forward);
    const byId = (blocks: Block[]) => [...blocks].sort((a, b) => a.id.localeCompare(b.id));
    expect(byId(back.blocks)).toEqual(byId(state.blocks));
    expect(back.deletions).toEqual(state.deletions);
  });
});

describe("commitSharedOps", () => {
  it("writes the calendar and the deletions together, and its undo puts both back", async () => {
    const memory = new MemoryMethods({
      shared: { m1: meeting as unknown as Json, d1: dayOff as unknown as Json },
      kv: { shared_deletions: state.deletions },
    });
    const store = new BridgeRecordStore(memory);
    const dump = () => [...memory.data.entries()].map(([name, records]) => [name, [...records].sort(([a], [b]) => a.localeCompare(b))]);
    const before = structuredClone(dump());
    const result = await commitSharedOps(store, [{ op: "remove_block", id: "m1" }], { zone: ZONE });
    expect(result.ok).toBe(true);
    expect(memory.value("shared", "m1")).toBeUndefined();
    expect(memory.value("kv", "shared_deletions")).toEqual([...state.deletions, ...deletionIdentities(meeting)]);
    const undone = await (result.ok ? result.undo!() : Promise.reject(new Error("no undo")));
    expect(undone.ok).toBe(true);
    expect(dump()).toEqual(before);
  });

  it("reports a store failure instead of throwing", async () => {
    const memory = new MemoryMethods({ shared: { d1: dayOff as unknown as Json } });
    memory.Write = async () => {
      throw new Error("磁盘已满");
    };
    const result = await commitSharedOps(new BridgeRecordStore(memory), [{ op: "remove_block", id: "d1" }], { zone: ZONE });
    expect(result).toMatchObject({ ok: false, error: { message: "磁盘已满" } });
  });
});

describe("parseDeletions", () => {
  it.each<[unknown, string[]]>([
    [null, []],
    ["a|b", []],
    [{ 0: "a" }, []],
    [["a|b", 3, null, "c|d"], ["a|b", "c|d"]],
  ])("%j", (stored, list) => {
    expect(parseDeletions(stored)).toEqual(list);
  });
});
