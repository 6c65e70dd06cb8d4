import { describe, expect, it } from "vitest";
import { FIXED_NOTE } from "../plan/save";
import { calendarItems } from "./items";
import { block, NOW, plan, TODAY } from "./fixtures";
import { newEventMinute, paletteEntries, score, type PaletteEntry } from "./palette";

describe("score", () => {
  it.each([
    ["考研数学", "", 1],
    ["考研数学", "  ", 1],
    ["Reading", " reading ", 100],
    ["考研数学", "考研", 80],
    ["考研数学", "数学", 60],
    ["morning run plan", "run morning", 40],
    ["考研数学", "英语", 0],
    ["考研数学", "数学 英语", 0],
  ])("%s against %j scores %i", (label, query, expected) => expect(score(label, query)).toBe(expected));
});

const labels = (list: PaletteEntry[]) => list.map((e) => e.label);

describe("palette entries", () => {
  const plans = [plan("p1", "考研数学", [block("b1", "做数学真题", TODAY, "15:00", "16:00")]), plan("p2", "健身", [block("b2", "跑步数学", TODAY, "18:00", "19:00")])];
  const shared = [block("s1", "数学课", TODAY, "09:00", "10:00", { notes: FIXED_NOTE }), block("s2", "数学辅导", "2026-01-01", "09:00", "10:00")];
  const items = calendarItems(plans, shared);
  const entries = (query: string, theme: "dark" | "light" = "dark") => paletteEntries({ query, plans, items, now: NOW, theme });

  it("lists plans and every command for an empty query, with no blocks and no question", () => {
    expect(labels(entries(""))).toEqual([
      "考研数学",
      "健身",
      "今天",
      "对话",
      "日历",
      "回顾",
      "设置",
      "新对话",
      "新建日程",
      "切换到浅色",
      "账号与同步",
      "快捷键",
    ]);
    expect(labels(entries("", "light"))).toContain("切换到深色");
  });

  it("ranks a plan whose title starts with the query above blocks that only contain it", () => {
    const list = entries("考研");
    expect(list.map((e) => [e.kind, e.label])).toEqual([
      ["plan", "考研数学"],
      ["ask", "问 Tarvo：考研"],
    ]);
    const math = entries("数学");
    // The block of the plan "考研数学" gets 60 + 5; fixed appointments and blocks older than 30 days are left out.
    expect(math.map((e) => [e.kind, e.label, "score" in e ? e.score : null])).toEqual([
      ["block", "做数学真题", 65],
      ["plan", "考研数学", 60],
      ["block", "跑步数学", 60],
      ["ask", "问 Tarvo：数学", null],
    ]);
  });

  it("orders equally scored blocks by distance from now, ended ones counting three times as far", () => {
    const list = calendarItems(
      [
        plan("p", "计划", [
          block("past", "阅读", TODAY, "12:00", "13:00"),
          block("soon", "阅读", TODAY, "16:30", "17:00"),
          block("far", "阅读", "2026-03-05", "14:00", "15:00"),
        ]),
      ],
      [],
    );
    const blocks = paletteEntries({ query: "阅读", plans: [], items: list, now: NOW, theme: "dark" }).filter((e) => e.kind === "block");
    // 2 h ago counts as 6 h; 2.5 h ahead; 24 h ahead.
    expect(blocks.map((e) => e.key)).toEqual(["block:soon", "block:past", "block:far"]);
  });

  it("keeps commands that match and ends with the question to the agent", () => {
    expect(labels(entries("对话"))).toEqual(["对话", "新对话", "问 Tarvo：对话"]);
    expect(entries("下周怎么安排")).toEqual([{ kind: "ask", key: "ask", label: "问 Tarvo：下周怎么安排", text: "下周怎么安排" }]);
  });

  it.each([
    [600, 630],
    [629, 630],
    [630, 660],
    [1379, 1380],
    [1430, 1380],
  ])("a new event at minute %i starts at %i", (now, start) => expect(newEventMinute(now)).toBe(start));
});
