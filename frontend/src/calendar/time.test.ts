import { describe, expect, it } from "vitest";
import { clockRange, fromLocalInput, spanText, toLocalInput } from "./time";

describe("local field times", () => {
  it("round-trips an instant through the field text in a zone", () => {
    expect(toLocalInput("2026-03-02T01:30:00.000Z", "Asia/Shanghai")).toBe("2026-03-02T09:30");
    expect(fromLocalInput("2026-03-02T09:30", "Asia/Shanghai")).toBe("2026-03-02T01:30:00.000Z");
  });

  it.each(["", "2026-03-02", "2026-03-02 09:30", "2026-13-02T09:30", "2026-03-02T25:00", "tomorrow"])("refuses %j", (text) => {
    expect(fromLocalInput(text, "Asia/Shanghai")).toBeNull();
  });

  it("writes a span within a day by its clock times, across days with the dates", () => {
    expect(spanText("2026-03-02T01:00:00Z", "2026-03-02T02:30:00Z", "Asia/Shanghai")).toBe("09:00–10:30");
    expect(spanText("2026-03-02T15:00:00Z", "2026-03-02T17:00:00Z", "Asia/Shanghai")).toBe("3月2日 23:00–3月3日 01:00");
    expect(spanText("bad", "2026-03-02T17:00:00Z", "Asia/Shanghai")).toBe("");
  });
});

describe("clockRange", () => {
  it("writes a clock time, or a range", () => {
    expect(clockRange({ start: { hour: 7, minute: 5 } })).toBe("07:05");
    expect(clockRange({ start: { hour: 9, minute: 0 }, end: { hour: 23, minute: 30 } })).toBe("09:00–23:30");
  });
});
