import { describe, expect, it, vi } from "vitest";
import type { Json } from "../runtime/types";
import { MemoryMethods } from "./memoryMethods";
import { BridgeRecordStore, STORE_BUSY } from "./store";

function plan(id: string): Json {
  return { id, title: `计划 ${id}`, horizon_start: "2026-12-01", horizon_days: 7, timezone: "Asia/Shanghai", task_defs: [], constraints: [], blocks: [] };
}

function setup(seed: ConstructorParameters<typeof MemoryMethods>[0] = {}) {
  const methods = new MemoryMethods(seed);
  const store = new BridgeRecordStore(methods, { newId: () => "visitor-2", now: () => new Date("2026-12-16T04:00:00.000Z") });
  const changes = vi.fn();
  store.onChange(changes);
  return { methods, store, changes };
}

describe("BridgeRecordStore reads and single writes", () => {
  it("writes without a base and tells listeners once the write has landed", async () => {
    const { methods, store, changes } = setup();
    const seen: Json[] = [];
    store.onChange(() => seen.push(methods.value("kv", "profile") ?? "missing"));

    await store.put("kv", "profile", { habits: "早起" });
    expect(await store.get("kv", "profile")).toEqual({ habits: "早起" });
    await store.remove("kv", "profile");
    expect(await store.get("kv", "profile")).toBeNull();

    expect(seen).toEqual([{ habits: "早起" }, "missing"]);
    expect(changes).toHaveBeenCalledTimes(2);
    expect(methods.log.filter((m) => m === "Write")).toHaveLength(2);
  });

  it("lists a store in key order with the stored values", async () => {
    const { store } = setup({ shared: { b: { id: "b" }, a: { id: "a" } } });
    expect(await store.list("shared")).toEqual([
      { key: "a", value: { id: "a" } },
      { key: "b", value: { id: "b" } },
    ]);
  });

  it("applies several mutations together and skips an empty write", async () => {
    const { methods, store, changes } = setup({ kv: { old: 1 } });
    await store.writeAll([
      { store: "kv", key: "a", value: 1 },
      { store: "kv", key: "old", deleted: true },
    ]);
    expect(methods.revision).toBe(1);
    expect([...methods.data.get("kv")!.keys()]).toEqual(["a"]);
    await store.writeAll([]);
    expect(methods.revision).toBe(1);
    expect(changes).toHaveBeenCalledTimes(1);
  });

  it("reports a write the application did not apply, and does not announce it", async () => {
    const { methods, store, changes } = setup();
    methods.Write = async () => false;
    await expect(store.put("kv", "x", 1)).rejects.toThrow(STORE_BUSY);
    expect(changes).not.toHaveBeenCalled();
  });

  it("stops calling a listener once it unsubscribes, and survives a failing one", async () => {
    const { store, changes } = setup();
    vi.spyOn(console, "error").mockImplementation(() => {});
    const off = store.onChange(() => {
      throw new Error("boom");
    });
    await store.put("kv", "x", 1);
    off();
    await store.put("kv", "x", 2);
    expect(changes).toHaveBeenCalledTimes(2);
    expect(console.error).toHaveBeenCalledTimes(1);
  });

  it("passes a failing bound call on", async () => {
    const { methods, store } = setup();
    methods.List = async () => {
      throw new Error("未知本地存储");
    };
    await expect(store.list("plans")).rejects.toThrow("未知本地存储");
  });
});

describe("BridgeRecordStore transactions", () => {
  it("writes the collected changes against the snapshot's revision", async () => {
    const { methods, store, changes } = setup({ plans: { p1: plan("p1") }, kv: { n: 1 } });
    const writes: [number, number | null][] = [];
    const write = methods.Write;
    methods.Write = (mutations, base) => {
      writes.push([mutations.length, base]);
      return write(mutations, base);
    };
    const result = await store.transact((draft) => {
      draft.set("kv", "n", 2);
      draft.set("kv", "n", 3);
      draft.set("plans", "p1", undefined);
      return [draft.kv.get("n"), draft.plans.has("p1")];
    });
    expect(result).toEqual([3, false]);
    expect(writes).toEqual([[2, 0]]);
    expect(methods.value("kv", "n")).toBe(3);
    expect(methods.value("plans", "p1")).toBeUndefined();
    expect(changes).toHaveBeenCalledTimes(1);
  });

  it("leaves malformed plan records out of the draft", async () => {
    const { store } = setup({ plans: { good: plan("good"), bad: { id: "bad" }, worse: "text" } });
    expect(await store.transact((draft) => [...draft.plans.keys()])).toEqual(["good"]);
  });

  it("reads nothing into the store when the change collects nothing", async () => {
    const { methods, store, changes } = setup({ kv: { n: 1 } });
    expect(await store.transact((draft) => draft.kv.get("n"))).toBe(1);
    expect(methods.log).not.toContain("Write");
    expect(changes).not.toHaveBeenCalled();
  });

  it("starts again on fresh data after refused writes, and lands the third attempt", async () => {
    const { methods, store } = setup({ kv: { n: 10 } });
    let behind = 0;
    methods.beforeWrite = () => {
      if (behind < 2) {
        behind++;
        methods.writeBehind("kv", "n", 100 * behind);
      }
    };
    const seen: Json[] = [];
    await store.transact((draft) => {
      const n = draft.kv.get("n") as number;
      seen.push(n);
      draft.set("kv", "n", n + 1);
    });
    expect(seen).toEqual([10, 100, 200]);
    expect(methods.value("kv", "n")).toBe(201);
    expect(methods.log.filter((m) => m === "Snapshot")).toHaveLength(3);
  });

  it("gives up after five refused writes without changing anything", async () => {
    const { methods, store, changes } = setup({ kv: { n: 1 } });
    methods.beforeWrite = () => methods.writeBehind("kv", "other", methods.revision);
    const change = vi.fn((draft: { set: (s: "kv", k: string, v: Json) => void }) => draft.set("kv", "n", 2));
    await expect(store.transact(change)).rejects.toThrow(STORE_BUSY);
    expect(change).toHaveBeenCalledTimes(5);
    expect(methods.log.filter((m) => m === "Write")).toHaveLength(5);
    expect(methods.value("kv", "n")).toBe(1);
    expect(changes).not.toHaveBeenCalled();
  });
});

describe("BridgeRecordStore plan deletion and clearing", () => {
  it.each([
    ["the deleted plan", "p1", null],
    ["another plan", "p2", "p2"],
  ])("deletes a plan and clears the selection only when it was %s", async (_, selected, after) => {
    const { methods, store } = setup({ plans: { p1: plan("p1"), p2: plan("p2") }, kv: { plan_selection: selected } });
    await store.deletePlan("p1");
    expect([...methods.data.get("plans")!.keys()]).toEqual(["p2"]);
    expect(methods.value("kv", "plan_selection")).toBe(after);
  });

  it("clears local data, counting what it removes, and starts the page past its first run", async () => {
    const { methods, store, changes } = setup({
      plans: { p1: plan("p1"), p2: { broken: true } },
      conversations: { c1: {}, c2: {}, c3: {} },
      messages: { '["c1",1]': {} },
      shared: { s1: {} },
      kv: {
        meta: { migrated: false, visitor_id: "visitor-1" },
        mobile_settings: { wakeAt: "06:30", theme: "light", onboarded: false, leadMin: "soon" },
        mobile_moves: { since: "2026-01-01T00:00:00.000Z", moves: [{ at: "2026-01-02T00:00:00.000Z" }] },
        profile: { habits: "跑步" },
      },
    });
    expect(await store.countLocalData()).toEqual({ plans: 2, conversations: 3, shared: 1 });

    expect(await store.clearLocalData()).toEqual({ plans: 2, conversations: 3, shared: 1 });
    expect(methods.data.get("plans")!.size + methods.data.get("messages")!.size + methods.data.get("shared")!.size).toBe(0);
    expect(Object.fromEntries(methods.data.get("kv")!)).toEqual({
      meta: { migrated: true, visitor_id: "visitor-2" },
      mobile_settings: { notify: true, leadMin: 5, theme: "light", onboarded: true, wakeAt: "06:30", sleepAt: "23:00" },
      mobile_moves: { since: "2026-12-16T04:00:00.000Z", moves: [] },
    });
    expect(changes).toHaveBeenCalled();
  });

  it("runs deletions and clearing one after the other, even after one fails", async () => {
    const { methods, store } = setup({ plans: { p1: plan("p1") } });
    const clear = methods.Clear;
    let clears = 0;
    methods.Clear = async () => {
      if (clears++ === 0) {
        methods.log.push("Clear");
        throw new Error("清空本机数据: disk I/O error");
      }
      return clear();
    };
    const first = store.clearLocalData();
    const second = store.deletePlan("p1");
    const third = store.clearLocalData();
    await expect(first).rejects.toThrow("清空本机数据: disk I/O error");
    await second;
    await third;
    // The deletion's snapshot, write and the second clear each wait for the step before.
    const steps = methods.log.filter((m) => m !== "List" && m !== "Get");
    expect(steps).toEqual(["Clear", "Snapshot", "Write", "Clear", "Write"]);
  });
});
