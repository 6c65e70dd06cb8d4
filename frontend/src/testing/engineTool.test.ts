import { expect, it } from "vitest";
import { engineTool } from "./engineTool";

it("solves through the engine tool", async () => {
  const out = await engineTool().Solve({
    engine_version: 1,
    horizon_start: "2026-12-14",
    horizon_days: 1,
    timezone: "Asia/Shanghai",
    task_defs: [{ key: "t", title: "读书", category: "reading", duration_min: 60, frequency: { type: "once" }, splittable: false, sort_order: 0 }],
    constraints: [],
    pinned_blocks: [],
  });
  expect(out.blocks.map((b) => [b.task_key, b.title])).toEqual([["t", "读书"]]);
});
