import { describe, expect, it } from "vitest";
import type { PlanRecord } from "../records/types";
import { commitLabel, mostSimilarPlan, titleKey, titleOverlap } from "./similarity";

const plan = (id: string, titles: string[]) =>
  ({ id, title: id, task_defs: titles.map((title) => ({ title })) }) as unknown as PlanRecord;

describe("titleKey", () => {
  it.each([
    ["背单词（每天）", "背单词"],
    ["背 单词 (30 min)", "背单词"],
    ["【重要】刷题[数学]", "刷题"],
    ["  ", ""],
    ["（全是括号）", ""],
  ])("%s → %s", (title, key) => expect(titleKey(title)).toBe(key));
});

describe("titleOverlap", () => {
  it.each([
    [["背单词", "刷题"], ["背单词（早上）"], 1],
    [["背单词", "刷题", "跑步", "阅读"], ["背单词", "游泳"], 0.5],
    [["a", "b", "c"], ["x", "y", "a"], 1 / 3],
    [[], ["背单词"], 0],
    [["（）"], ["背单词"], 0],
  ])("%j and %j share %d", (a, b, ratio) => expect(titleOverlap(a, b)).toBeCloseTo(ratio));
});

describe("mostSimilarPlan", () => {
  const plans = [plan("half", ["背单词", "做饭"]), plan("full", ["背单词", "刷题"]), plan("full2", ["刷题", "背单词"])];

  it("takes the highest ratio, the first on a tie", () => {
    expect(mostSimilarPlan(plans, ["背单词", "刷题"])?.id).toBe("full");
  });

  it("needs at least half of the smaller set", () => {
    expect(mostSimilarPlan(plans, ["背单词", "跑步", "游泳"])?.id).toBe("half");
    expect(mostSimilarPlan(plans, ["跑步", "游泳"])).toBeNull();
    expect(mostSimilarPlan(plans, [])).toBeNull();
  });

  it("names the button after the plan it will update", () => {
    expect(commitLabel(plans[0]!)).toBe("更新「half」");
    expect(commitLabel(null)).toBe("排进日历");
  });
});
