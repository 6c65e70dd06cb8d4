import { describe, expect, it } from "vitest";
import type { MovesRecord } from "../records/types";
import type { Block } from "../runtime/types";
import { FIXED_NOTE } from "../plan/save";
import { calendarItems } from "./items";
import { at, block, itemsOf, NOW, plan, TODAY, ZONE } from "./fixtures";
import { adjustmentRequest, isCurrentWeek, minutesText, reviewWeek, weekLabel, weekReview } from "./review";

const MONDAY = "2026-02-23";
const NO_MOVES: MovesRecord = { since: "2026-01-01T00:00:00.000Z", moves: [] };
const DONE = { status: "completed" } as const;
const SKIPPED = { status: "skipped" } as const;

/** n blocks of one title on consecutive days from Monday, at a clock time, with statuses in order. */
function series(title: string, clock: string, statuses: Array<Partial<Block>>, category = "study"): Block[] {
  const [h, m] = clock.split(":").map(Number);
  const end = `${String(h).padStart(2, "0")}:${String(m! + 30).padStart(2, "0")}`;
  return statuses.map((extra, n) => block(`${title}-${n}`, title, `2026-02-2${3 + n}`, clock, end, { category, ...extra }));
}

const review = (blocks: Block[], moves = NO_MOVES) => weekReview(itemsOf(...blocks), moves, MONDAY, NOW, ZONE);

describe("week navigation", () => {
  it.each([
    [0, "2026-03-02"],
    [1, "2026-02-23"],
    [3, "2026-02-09"],
    [-2, "2026-03-02"],
  ])("%i weeks back starts on %s", (back, monday) => expect(reviewWeek(TODAY, back)).toBe(monday));

  it("labels the week and knows the current one", () => {
    expect(weekLabel(MONDAY)).toBe("2月23日 – 3月1日");
    expect(isCurrentWeek("2026-03-02", TODAY)).toBe(true);
    expect(isCurrentWeek(MONDAY, TODAY)).toBe(false);
  });

  it.each([
    [45, "45 分钟"],
    [60, "1 小时"],
    [95, "1.6 小时"],
  ])("%i minutes read %s", (minutes, text) => expect(minutesText(minutes)).toBe(text));
});

describe("counts", () => {
  it("counts due, done, skipped and missed per day, leaving out cancelled, busy and other weeks", () => {
    const items = calendarItems(
      [
        plan("p1", "学习", [
          block("a", "读书", MONDAY, "09:00", "10:00", DONE),
          block("b", "读书", MONDAY, "11:00", "12:00", SKIPPED),
          block("c", "读书", MONDAY, "13:00", "14:00"),
          block("d", "读书", MONDAY, "15:00", "16:00", { status: "cancelled" }),
          block("e", "读书", "2026-03-02", "09:00", "10:00"),
        ]),
      ],
      [block("s", "上课", MONDAY, "18:00", "20:00", { notes: FIXED_NOTE })],
    );
    const r = weekReview(items, NO_MOVES, MONDAY, NOW, ZONE);
    expect(r.days[0]).toEqual({ day: MONDAY, total: 3, due: 3, done: 1, skipped: 1, missed: 1 });
    expect(r.totals).toEqual({ total: 3, due: 3, done: 1, skipped: 1, missed: 1 });
    expect(r.days[6]!.day).toBe("2026-03-01");
  });

  it("counts a done item that has not ended yet as due; an open future one is not", () => {
    const r = weekReview(itemsOf(block("a", "跑步", TODAY, "18:00", "19:00", DONE), block("b", "跑步", TODAY, "20:00", "21:00")), NO_MOVES, "2026-03-02", NOW, ZONE);
    expect(r.totals).toMatchObject({ total: 2, due: 1, done: 1 });
  });

  it("sums actual time over done items that recorded it", () => {
    const r = review([
      ...series("读书", "09:00", [{ ...DONE, actual_duration_min: 40 }, { ...DONE, actual_duration_min: 45 }, DONE]),
    ]);
    expect(r.actual).toEqual({ count: 2, planned: 60, actual: 85 });
    expect(r.doneMinutes).toBe(90);
  });

  it("groups due items by period and category", () => {
    const r = review([
      ...series("晨读", "08:00", [DONE, {}], "reading"),
      ...series("健身", "19:00", [DONE, DONE, {}], "fitness"),
    ]);
    expect(r.periods).toEqual([
      { label: "上午（12 点前）", due: 2, done: 1 },
      { label: "晚上（18 点后）", due: 3, done: 2 },
    ]);
    expect(r.categories).toEqual([
      { label: "健身", due: 3, done: 2 },
      { label: "阅读", due: 2, done: 1 },
    ]);
  });

  it("counts moves from this week's days per title, and says when the record began mid-week", () => {
    const move = (title: string, from: string) => ({ at: NOW.toISOString(), title, from, kind: "snooze" });
    const moves: MovesRecord = {
      since: at("2026-02-25", "08:00"),
      moves: [
        move("跑步", at(MONDAY, "07:00")),
        move("跑步", at("2026-02-24", "07:00")),
        move("读书", at("2026-03-01", "23:30")),
        move("读书", at("2026-03-02", "00:30")),
        move("坏的", "not a time"),
      ],
    };
    const r = review([], moves);
    expect(r.postponed).toEqual({ count: 3, top: [{ title: "跑步", times: 2 }, { title: "读书", times: 1 }], partial: true });
    expect(review([], { ...moves, since: at(MONDAY, "00:00") }).postponed.partial).toBe(false);
  });
});

describe("suggestions", () => {
  it("says only that there is too little data with two due items", () => {
    const r = review(series("跑步", "07:00", [{}, {}]));
    expect(r.suggestions).toEqual([{ tone: "info", text: "这一周已到时间的安排只有 2 次，数据太少，先不下结论。" }]);
  });

  it("names the weak and the strong period", () => {
    const r = review([...series("晨读", "08:00", [DONE, {}, {}, {}]), ...series("夜跑", "19:00", [DONE, DONE, DONE, DONE])]);
    expect(r.suggestions[0]).toEqual({
      tone: "warn",
      text: "上午（12 点前）的安排完成了 1/4（25%），晚上（18 点后）是 4/4（100%）。可以考虑把容易落下的挪到晚上。",
    });
  });

  it("names titles that mostly did not happen, with the skips", () => {
    const r = review([...series("背单词", "08:00", [SKIPPED, {}, DONE]), ...series("读书", "08:00", [DONE, DONE, DONE, DONE, {}])]);
    expect(r.struggling.map((s) => s.title)).toEqual(["背单词", "读书"]);
    expect(r.suggestions).toContainEqual({
      tone: "warn",
      text: "「背单词」这周 3 次里没做成 2 次（跳过 1 次），可能时长或时间点不合适，可以缩短或换个时段。",
    });
    expect(r.suggestions.some((s) => s.text.startsWith("「读书」"))).toBe(false);
  });

  it.each([
    [60, "warn", "填了实际用时的 3 次里，实际比计划多用了 100%，之后的单次时长可以留宽一点。"],
    [20, "info", "填了实际用时的 3 次里，实际只用了计划的 67%，单次时长可以适当缩短。"],
  ])("compares actual with planned time (%i minutes each)", (minutes, tone, text) => {
    const r = review(series("读书", "09:00", [0, 1, 2].map(() => ({ ...DONE, actual_duration_min: minutes }))));
    expect(r.suggestions).toEqual([{ tone, text }]);
  });

  it("names a title postponed three times", () => {
    const from = at(MONDAY, "07:00");
    const moves: MovesRecord = { since: NO_MOVES.since, moves: [1, 2, 3].map(() => ({ at: from, title: "跑步", from })) };
    const r = review(series("跑步", "07:00", [DONE, DONE, DONE]), moves);
    expect(r.suggestions).toEqual([{ tone: "warn", text: "「跑步」这周被推迟了 3 次，原来的时间点可能不合适。" }]);
  });

  it.each<[string, Array<Partial<Block>>, string, string]>([
    ["a good week", [DONE, DONE, DONE, DONE, {}], "good", "已到时间的 5 次里完成了 4 次（80%），节奏合适，保持就好。"],
    [
      "scattered misses",
      [DONE, DONE, {}],
      "info",
      "已到时间的 3 次里完成了 2 次（67%）。没做成的「跑步」各只出现一两次，还看不出固定规律，再记录几天会更准。",
    ],
  ])("sums up %s when nothing else applies", (_name, statuses, tone, text) => {
    expect(review(series("跑步", "07:00", statuses)).suggestions).toEqual([{ tone, text }]);
  });
});

describe("the request to the agent", () => {
  it("states the week, periods, struggling titles, moves and actual time", () => {
    const from = at(MONDAY, "07:00");
    const moves: MovesRecord = { since: NO_MOVES.since, moves: [{ at: from, title: "背单词", from }] };
    const r = review([...series("背单词", "08:00", [SKIPPED, {}, { ...DONE, actual_duration_min: 40 }]), ...series("健身", "19:00", [DONE])], moves);
    expect(adjustmentRequest(r)).toBe(
      [
        "回顾 2月23日 – 3月1日：已到时间的 4 次安排完成 2 次、跳过 1 次、错过 1 次。",
        "分时段完成：上午（12 点前） 1/3，晚上（18 点后） 1/1。",
        "没做成较多的：「背单词」2/3。",
        "推迟 1 次，最多的是「背单词」1 次。",
        "填了实际用时的 1 次：计划 30 分钟，实际 40 分钟。",
        "请据此给出下周的调整建议，先给我看改前改后，确认后再改。",
      ].join("\n"),
    );
  });

  it("keeps only the first and last lines for an empty week", () => {
    expect(adjustmentRequest(review([]))).toBe(
      "回顾 2月23日 – 3月1日：已到时间的 0 次安排完成 0 次、跳过 0 次、错过 0 次。\n请据此给出下周的调整建议，先给我看改前改后，确认后再改。",
    );
  });
});
