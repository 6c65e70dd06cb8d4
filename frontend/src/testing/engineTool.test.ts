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

it("names make build when the engine tool is missing", () => {
  const before = process.env["TARVO_ENGINE_BIN"];
  process.env["TARVO_ENGINE_BIN"] = "/nonexistent/tarvo-engine";
  try {
    expect(() => engineTool()).toThrow(/make build/);
  } finally {
    if (before === undefined) delete process.env["TARVO_ENGINE_BIN"];
    else process.env["TARVO_ENGINE_BIN"] = before;
  }
});

it("reports the engine's own message for input it refuses", async () => {
  await expect(engineTool().ScheduleConflicts("garbage" as never)).rejects.toThrow(/json/i);
});
