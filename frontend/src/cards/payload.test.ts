import { describe, expect, it } from "vitest";
import type { Json } from "../runtime/types";
import { readConstraintSet, readPatch } from "./payload";

describe("card payloads from outside", () => {
  it.each<[string, Json]>([
    ["null", null],
    ["a string", "constraint_set"],
    ["an array", [1, 2]],
    ["wrong member types", { plan_title: 5, task_defs: "x", constraints: {}, ops: 3, questions: [null, 7, "q"] }],
  ])("%s reads as an empty card", (_, payload) => {
    expect(readConstraintSet(payload)).toEqual({ title: "", horizonStart: "", horizonDays: 7, tasks: [], constraints: [], clarifications: [] });
    expect(readPatch(payload)).toEqual({ summary: "", ops: [] });
  });

  it("keeps the well-formed entries and drops the rest", () => {
    const set = readConstraintSet({
      type: "constraint_set",
      plan_title: "晨跑",
      horizon_days: 14,
      task_defs: [
        { key: "run", title: "跑步", category: "fitness", duration_min: 30, frequency: { type: "daily" }, splittable: false, sort_order: 0 },
        { key: "bad", title: "缺时长", frequency: { type: "daily" } },
      ],
      constraints: [{ type: "buffer", minutes: 10 }, { minutes: 5 }],
      clarifications_needed: ["几点起床？", 3],
    });
    expect(set.tasks.map((t) => t.key)).toEqual(["run"]);
    expect(set.constraints).toHaveLength(1);
    expect(set.horizonDays).toBe(14);
    expect(set.clarifications).toEqual(["几点起床？"]);

    expect(readPatch({ summary: "挪一下", ops: [{ op: "move_block", id: "b" }, { id: "no-op" }] }).ops).toHaveLength(1);
  });
});
