import { describe, expect, it } from "vitest";
import { keyAction, type CalendarMode } from "./keys";

const press = (key: string, extra: Partial<KeyboardEvent> = {}) => ({ key, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...extra });

describe("keyAction", () => {
  it.each<[string, Partial<KeyboardEvent>, CalendarMode, unknown]>([
    ["ArrowLeft", {}, "day", { kind: "shift", days: -1 }],
    ["ArrowRight", {}, "week", { kind: "shift", days: 7 }],
    ["ArrowRight", {}, "month", { kind: "shiftMonths", months: 1 }],
    ["PageUp", {}, "day", { kind: "shift", days: -7 }],
    ["PageDown", {}, "month", { kind: "shiftMonths", months: 1 }],
    ["d", {}, "week", { kind: "mode", mode: "day" }],
    ["W", {}, "day", { kind: "mode", mode: "week" }],
    ["m", {}, "day", { kind: "mode", mode: "month" }],
    ["t", {}, "month", { kind: "today" }],
    ["z", { ctrlKey: true }, "week", null],
    ["d", { ctrlKey: true }, "week", null],
    ["t", { shiftKey: true }, "week", null],
    ["x", {}, "week", null],
  ])("%s %o in the %s view", (key, extra, mode, expected) => {
    expect(keyAction(press(key, extra), mode)).toEqual(expected);
  });
});
