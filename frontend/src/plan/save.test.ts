import { describe, expect, it } from "vitest";
import { MemoryMethods } from "../records/memoryMethods";
import { BridgeRecordStore } from "../records/store";
import { KV, type PlanRecord } from "../records/types";
import type { Block, Constraint, ConstraintPayload, Json } from "../runtime/types";
import { FIXED_NOTE, localOf, materialiseBusyWindows, normaliseBlockIds, savePlan, type SharedChange } from "./save";

const ZONE = "Asia/Shanghai";
const NOW = new Date("2026-12-14T01:00:00Z"); // Monday 09:00 in the zone

function block(id: string, extra: Partial<Block> = {}): Block {
  return {
    id,
    title: id,
    category: "study",
    start_utc: "2026-12-14T02:00:00.000Z",
    end_utc: "2026-12-14T03:00:00.000Z",
    pinned: false,
    origin: "engine",
    ...extra,
  };
}

function plan(id: string, extra: Partial<PlanRecord> = {}): PlanRecord {
  return {
    id,
    title: id,
    horizon_start: "2026-12-14",
    horizon_days: 7,
    timezone: ZONE,
    status: "active",
    version: 1,
    created_at: NOW.toISOString(),
    updated_at: NOW.toISOString(),
    task_defs: [],
    constraints: [],
    blocks: [],
    ...extra,
  };
}

const busy = (payload: Partial<ConstraintPayload>, source = "ai"): Constraint => ({
  id: "ai-0",
  source,
  enabled: true,
  payload: { type: "busy_window", start: "09:00", end: "12:00", label: "上班", ...payload },
});

function ids(): () => string {
  let n = 0;
  return () => `new-${++n}`;
}

async function materialise(
  plans: PlanRecord[],
  shared: Block[] = [],
  deletions: string[] = [],
): Promise<{ changes: SharedChange[]; memory: MemoryMethods }> {
  const memory = new MemoryMethods({
    plans: Object.fromEntries(plans.map((p) => [p.id, p as unknown as Json])),
    kv: { [KV.sharedDeletions]: deletions },
  });
  const store = new BridgeRecordStore(memory);
  const changes = await store.transact((draft) => materialiseBusyWindows(draft, shared, NOW, ids()));
  return { changes, memory };
}

const puts = (changes: SharedChange[]) => changes.flatMap((c) => ("put" in c ? [c.put] : []));

describe("normaliseBlockIds", () => {
  it.each([
    ["a solver id", [block("eng-1")], [], []],
    ["an id of another plan", [block("x")], [plan("other", { blocks: [block("x")] })], []],
    ["an id of the shared calendar", [block("x")], [], [block("x")]],
  ])("renews %s", (_, blocks, others, shared) => {
    const out = normaliseBlockIds(plan("p", { blocks }), others, shared, ids());
    expect(out.blocks.map((b) => b.id)).toEqual(["new-1"]);
  });

  it("keeps the first of repeated ids and moves parallel references with the renamed block", () => {
    const p = plan("p", {
      blocks: [block("keep"), block("keep"), block("eng-3"), block("b", { parallel_with: ["eng-3", "keep"] })],
    });
    const out = normaliseBlockIds(p, [plan("p", { blocks: [block("b")] })], [], ids());
    expect(out.blocks.map((b) => b.id)).toEqual(["keep", "new-1", "new-2", "b"]);
    expect(out.blocks[3]!.parallel_with).toEqual(["new-2", "keep"]);
  });

  it("writes the plan into the draft with its ids fixed and updated_at set", async () => {
    const memory = new MemoryMethods({ plans: { q: plan("q", { blocks: [block("x")] }) as unknown as Json } });
    await new BridgeRecordStore(memory).transact((draft) => savePlan(draft, plan("p", { blocks: [block("x")] }), NOW));
    const saved = memory.value("plans", "p") as unknown as PlanRecord;
    expect(saved.blocks[0]!.id).not.toBe("x");
    expect(saved.updated_at).toBe(NOW.toISOString());
  });
});

describe("materialiseBusyWindows", () => {
  it("turns a weekly Monday window into an appointment on every Monday of the span, at most 92 days ahead", async () => {
    const { changes, memory } = await materialise([plan("p", { horizon_days: 200, constraints: [busy({ weekday: 1 })] })]);
    const blocks = puts(changes);
    const days = blocks.map((b) => localOf(b.start_utc, ZONE));
    expect(days.every((d) => d.weekday === 1 && d.minutes === 540)).toBe(true);
    expect(days[0]!.date).toBe("2026-12-14");
    expect(days.at(-1)!.date).toBe("2027-03-15"); // the last Monday before today + 92 days
    expect(blocks).toHaveLength(14);
    expect(blocks[0]).toMatchObject({ title: "上班", category: "work", priority: "high", origin: "manual", notes: FIXED_NOTE, recurrence_weekday: 1 });
    expect((memory.value("plans", "p") as unknown as PlanRecord).constraints).toEqual([]);
  });

  it("leaves out deleted, existing and overlapped days", async () => {
    const p = plan("p", { constraints: [busy({ weekday: 1 }), busy({ weekday: 2 }), busy({ weekday: 3 })] });
    const first = puts((await materialise([p])).changes);
    const [mon, tue, wed] = first;
    const clash = block("s", { start_utc: wed!.start_utc, end_utc: new Date(Date.parse(wed!.start_utc) + 60_000).toISOString() });
    const again = await materialise([p], [tue!, clash], [`上班|${mon!.start_utc}`]);
    expect(again.changes).toEqual([]);
  });

  it.each([
    ["deletions that are not a list", { bad: true }],
    ["deletions with stray members", [3, null, "x"]],
  ])("reads %s as no deletions", async (_, deletions) => {
    const p = plan("p", { constraints: [busy({ weekday: 1 }), busy({ weekday: 2, start: "9:00" }), busy({ weekday: 3, end: undefined })] });
    const { changes } = await materialise([p], [], deletions as unknown as string[]);
    expect(puts(changes).map((b) => b.recurrence_weekday)).toEqual([1]);
  });

  it("marks a whole dated day unavailable and skips windows without a day", async () => {
    const p = plan("p", { constraints: [busy({ date: "2026-12-16", start: "07:00", end: "23:00", label: "" }), busy({})] });
    const blocks = puts((await materialise([p])).changes);
    expect(blocks).toHaveLength(1);
    expect(blocks[0]).toMatchObject({ title: "忙碌", unavailable_date: "2026-12-16" });
    expect(blocks[0]!.recurrence_weekday).toBeUndefined();
  });

  it("keeps a long weekly window of the assistant as a rule and removes its appointments", async () => {
    const long = busy({ weekday: 1, start: "06:00", end: "23:00" });
    const appointment = block("fx", { title: "上班", notes: FIXED_NOTE, recurrence_weekday: 1 });
    const { changes, memory } = await materialise([plan("p", { constraints: [long] })], [appointment]);
    expect(changes).toEqual([{ remove: "fx" }]);
    expect((memory.value("plans", "p") as unknown as PlanRecord).constraints).toEqual([long]);
  });
});
