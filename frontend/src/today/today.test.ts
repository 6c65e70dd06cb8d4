import { describe, expect, it } from "vitest";
import { FIXED_NOTE } from "../plan/save";
import { calendarItems, dayWord, weekStart } from "./items";
import { block, itemsOf, NOW, plan, TODAY, ZONE } from "./fixtures";
import {
  freeBeforeSleep,
  greeting,
  nextLabel,
  overdueItems,
  planCards,
  relativeStart,
  statusSentence,
  streak,
  todaySummary,
  weekStrip,
  type StatusFacts,
} from "./today";

const DAY = { wakeAt: "07:00", sleepAt: "23:00" };

describe("calendar items", () => {
  it("leaves out cancelled blocks, marks fixed appointments busy and keeps start order", () => {
    const items = calendarItems(
      [plan("p1", "学习", [block("b2", "晚读", TODAY, "20:00", "21:00"), block("b1", "背单词", TODAY, "08:00", "09:00", { status: "cancelled" })])],
      [
        block("s1", "上课", TODAY, "09:00", "11:00", { notes: FIXED_NOTE }),
        block("s2", "看牙", TODAY, "15:00", "16:00"),
      ],
    );
    expect(items.map((i) => [i.id, i.planTitle, i.busy, i.planId])).toEqual([
      ["s1", "忙碌", true, null],
      ["s2", "日程", false, null],
      ["b2", "学习", false, "p1"],
    ]);
  });

  it.each([
    ["2026-03-04", "2026-03-02"],
    ["2026-03-08", "2026-03-02"],
    ["2026-03-02", "2026-03-02"],
  ])("the week of %s starts on %s", (day, monday) => {
    expect(weekStart(day)).toBe(monday);
  });

  it.each([
    ["2026-03-04", "今天"],
    ["2026-03-05", "明天"],
    ["2026-03-03", "昨天"],
    ["2026-03-08", "3月8日 周日"],
  ])("%s reads %s", (day, word) => expect(dayWord(day, TODAY)).toBe(word));
});

describe("streak", () => {
  const done = (id: string, day: string) => block(id, "跑步", day, "07:00", "07:30", { status: "completed" });
  it.each<[string, ReturnType<typeof block>[], number]>([
    ["counts today and the days before it", [done("a", "2026-03-04"), done("b", "2026-03-03"), done("c", "2026-03-02")], 3],
    ["counts yesterday's run when nothing is done yet today", [done("b", "2026-03-03"), done("c", "2026-03-02")], 2],
    ["is 0 when neither today nor yesterday has a done item", [done("c", "2026-03-02")], 0],
    ["stops at a gap", [done("a", "2026-03-04"), done("c", "2026-03-02")], 1],
    ["counts partial as done but not skipped", [done("a", "2026-03-04"), block("b", "跑步", "2026-03-03", "07:00", "08:00", { status: "skipped" })], 1],
  ])("%s", (_name, blocks, expected) => {
    expect(streak(itemsOf(...blocks), TODAY, ZONE)).toBe(expected);
  });

  it("does not count fixed appointments", () => {
    const items = calendarItems([], [block("s", "上课", TODAY, "09:00", "10:00", { notes: FIXED_NOTE, status: "completed" })]);
    expect(streak(items, TODAY, ZONE)).toBe(0);
  });
});

describe("overdue items", () => {
  it("takes open items that have ended within the last seven days, in start order", () => {
    const items = itemsOf(
      block("old", "太早", "2026-02-25", "09:00", "10:00"),
      block("edge", "六天前", "2026-02-26", "09:00", "10:00"),
      block("done", "做完", "2026-03-03", "09:00", "10:00", { status: "completed" }),
      block("skip", "跳过", "2026-03-03", "11:00", "12:00", { status: "skipped" }),
      block("late", "昨天", "2026-03-03", "20:00", "21:00"),
      block("ends-now", "刚结束", TODAY, "13:00", "14:00"),
      block("running", "进行中", TODAY, "13:30", "14:30"),
    );
    expect(overdueItems(items, TODAY, NOW, ZONE).map((i) => i.id)).toEqual(["edge", "late", "ends-now"]);
  });
});

describe("free time before sleep", () => {
  it("subtracts what is still planned between now and sleep, busy time included", () => {
    const items = calendarItems(
      [plan("p1", "学习", [block("a", "读书", TODAY, "13:00", "15:00"), block("b", "写作", TODAY, "20:00", "21:00", { status: "completed" })])],
      [block("s", "开会", TODAY, "16:00", "17:30", { notes: FIXED_NOTE })],
    );
    // 14:00 → 23:00 is 540 minutes; 60 of reading and 90 of the meeting are left.
    expect(freeBeforeSleep(items, TODAY, NOW, ZONE, DAY)).toBe(390);
  });

  it("reads an end at midnight as the end of the day", () => {
    const items = itemsOf(block("a", "夜读", TODAY, "22:00", "00:00"));
    expect(freeBeforeSleep(items.map((i) => ({ ...i, end_utc: "2026-03-04T16:00:00.000Z" })), TODAY, NOW, ZONE, DAY)).toBe(480);
  });

  it.each([
    ["sleep before wake", { wakeAt: "07:00", sleepAt: "01:00" }],
    ["sleep equal to wake", { wakeAt: "07:00", sleepAt: "07:00" }],
    ["sleep already past", { wakeAt: "07:00", sleepAt: "13:00" }],
  ])("is unknown with %s", (_name, settings) => {
    expect(freeBeforeSleep([], TODAY, NOW, ZONE, settings)).toBeNull();
  });
});

describe("words", () => {
  it.each([
    ["2026-03-03T20:30:00.000Z", "夜深了"],
    ["2026-03-03T21:00:00.000Z", "早上好"],
    ["2026-03-04T03:00:00.000Z", "中午好"],
    ["2026-03-04T09:59:00.000Z", "下午好"],
    ["2026-03-04T10:00:00.000Z", "晚上好"],
  ])("at %s the greeting is %s", (instant, word) => {
    expect(greeting(new Date(instant), ZONE)).toBe(word);
  });

  it("adds the nickname", () => expect(greeting(NOW, ZONE, "小林")).toBe("下午好，小林"));

  it.each([
    [0, "进行中"],
    [-5, "进行中"],
    [25, "25 分钟后"],
    [60, "1 小时后"],
    [125, "2 小时 5 分后"],
    [24 * 60 + 10, "1 天后"],
    [50 * 60, "2 天后"],
  ])("a start %i minutes away is %s", (minutes, text) => {
    expect(relativeStart(new Date(NOW.getTime() + minutes * 60_000).toISOString(), NOW)).toBe(text);
  });

  it.each([
    [block("a", "读书", TODAY, "13:30", "14:20"), "正在进行 · 还剩 20 分钟"],
    [block("a", "读书", TODAY, "13:30", "14:00:20"), "正在进行 · 还剩 1 分钟"],
    [block("a", "读书", TODAY, "14:40", "15:00"), "接下来 · 40 分钟后"],
  ])("the next item's line reads %#", (b, text) => {
    expect(nextLabel(itemsOf(b)[0]!, NOW)).toBe(text);
  });
});

describe("status sentence", () => {
  const [b, a] = itemsOf(block("a", "读书", TODAY, "15:00", "16:00"), block("b", "跑步", TODAY, "07:00", "08:00", { status: "completed" }));
  const facts = (f: Partial<StatusFacts>): StatusFacts => ({
    planCount: 1,
    itemCount: 2,
    todayItems: [],
    tomorrowCount: 0,
    overdueCount: 0,
    next: null,
    streak: 0,
    ...f,
  });
  it.each<[string, Partial<StatusFacts>, string]>([
    ["nothing at all", { planCount: 0, itemCount: 0 }, "说一个想坚持的事，我来帮你排进日历，到点提醒你。"],
    ["all done, one day", { todayItems: [b!], streak: 1 }, "今天的 1 件事全部完成，好好休息。"],
    ["all done, a streak", { todayItems: [b!], streak: 4, overdueCount: 2 }, "今天的 1 件事全部完成，已经连续 4 天了。"],
    ["overdue", { todayItems: [a!, b!], overdueCount: 2, next: a! }, "有 2 件过了时间还没做，下面可以一键重排。"],
    ["a next item", { todayItems: [a!, b!], next: a! }, "下一件是「读书」，1 小时后。"],
    ["items but nothing next", { todayItems: [a!, b!] }, "今天剩下的时间都是你的。"],
    ["free today, busy tomorrow", { tomorrowCount: 3 }, "今天没有安排，明天有 3 件。"],
    ["free today and tomorrow", {}, "今天没有安排。"],
  ])("%s", (_name, f, text) => {
    expect(statusSentence(facts(f), NOW)).toBe(text);
  });
});

describe("plan cards and the week strip", () => {
  it.each([
    [{ horizon_start: "2026-03-02", horizon_days: 14 }, "还有 11 天（到 3/15）"],
    [{ horizon_start: "2026-03-02", horizon_days: 3 }, "今天结束"],
    [{ horizon_start: "2026-02-20", horizon_days: 7 }, "已于 2/26 结束"],
  ])("a horizon %o reads %s", (horizon, text) => {
    expect(planCards([plan("p", "计划", [], horizon)], TODAY)[0]!.remaining).toBe(text);
  });

  it("counts progress over blocks that are not dropped", () => {
    const p = plan("p", "计划", [
      block("a", "甲", TODAY, "08:00", "09:00", { status: "completed" }),
      block("b", "乙", TODAY, "10:00", "11:00", { status: "partial" }),
      block("c", "丙", TODAY, "12:00", "13:00", { status: "skipped" }),
      block("d", "丁", TODAY, "15:00", "16:00"),
    ]);
    expect(planCards([p], TODAY)[0]).toMatchObject({ done: 2, total: 3 });
  });

  it("draws at most four dots a day, filled for done items", () => {
    const blocks = ["08", "09", "10", "11", "12"].map((h, n) => block(`b${n}`, "练习", "2026-03-02", `${h}:00`, `${h}:30`, n === 1 ? { status: "completed" } : {}));
    const week = weekStrip(itemsOf(...blocks), TODAY, ZONE);
    expect(week.map((d) => d.day)).toEqual(["2026-03-02", "2026-03-03", "2026-03-04", "2026-03-05", "2026-03-06", "2026-03-07", "2026-03-08"]);
    expect(week[0]).toMatchObject({ count: 5, done: 1, dots: [false, true, false, false] });
    expect(week[2]!.isToday).toBe(true);
  });
});

describe("today summary", () => {
  it("puts the next item first, the overdue ones on their card, and sums the minutes", () => {
    const items = itemsOf(
      block("done", "晨跑", TODAY, "07:00", "07:30", { status: "completed" }),
      block("late", "背单词", TODAY, "09:00", "09:45"),
      block("now", "读书", TODAY, "13:30", "14:30"),
      block("later", "写作", TODAY, "19:00", "20:00"),
      block("tomorrow", "复盘", "2026-03-05", "09:00", "10:00"),
    );
    const s = todaySummary({ items, plans: [], settings: DAY, now: NOW, zone: ZONE, today: TODAY });
    expect(s.next?.id).toBe("now");
    expect(s.overdue.map((i) => i.id)).toEqual(["late"]);
    expect(s.open.map((i) => i.id)).toEqual(["later"]);
    expect(s.done.map((i) => i.id)).toEqual(["done"]);
    expect(s.tomorrowItems.map((i) => i.id)).toEqual(["tomorrow"]);
    expect(s.minutes).toEqual({ total: 195, open: 120 });
    expect(s.status).toBe("有 1 件过了时间还没做，下面可以一键重排。");
  });
});
