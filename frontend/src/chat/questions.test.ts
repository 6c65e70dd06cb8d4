// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { Json } from "../runtime/types";
import type { ChatItem } from "./model";
import {
  answerText,
  cleanPart,
  markAnswered,
  missingAnswers,
  ownAnswer,
  readBack,
  readQuestionCard,
  type QuestionCard,
} from "./questions";

const card: QuestionCard = {
  title: "先确认几件事",
  questions: [
    { text: "每天几点起床？", options: ["6:30", "7:30"] },
    { text: "周末也安排吗", options: [] },
  ],
};

describe("question cards", () => {
  it.each([
    [{ type: "question_card", title: "时间", questions: [{ text: "几点", options: ["早", "晚"] }] }, { title: "时间", questions: [{ text: "几点", options: ["早", "晚"] }] }],
    [{ questions: [{ text: "几点" }, { text: " " }, "x", { text: "哪天", options: [1, 2] }] }, { title: "先确认几件事", questions: [{ text: "几点", options: [] }, { text: "哪天", options: [] }] }],
    [{ title: "空", questions: [] }, null],
    [{ questions: "几点" }, null],
    ["question_card", null],
    [null, null],
  ])("reads %j", (payload, expected) => {
    expect(readQuestionCard(payload as Json)).toEqual(expected);
  });

  it.each([
    ["  早上七点。 ", "早上七点"],
    ["可以！！", "可以"],
    ["好的,;:?!\n", "好的"],
    ["不要？ 。", "不要"],
    ["。", ""],
    ["中间，不动", "中间，不动"],
  ])("cleans %j", (text, expected) => {
    expect(cleanPart(text)).toBe(expected);
  });

  it("writes one line per answered question", () => {
    expect(answerText(card, ["7:30。", "周末休息！"])).toBe("每天几点起床 → 7:30\n周末也安排吗 → 周末休息");
    expect(answerText(card, ["", "要"])).toBe("周末也安排吗 → 要");
  });

  it("counts the questions still missing an answer", () => {
    expect(missingAnswers(card, [])).toBe(2);
    expect(missingAnswers(card, ["7:30", " 。"])).toBe(1);
    expect(missingAnswers(card, ["7:30", "要"])).toBe(0);
  });

  it("holds an own answer to 300 characters", () => {
    expect(ownAnswer("字".repeat(301))).toHaveLength(300);
  });

  it("reads answers back per question, ignoring other lines", () => {
    expect(readBack(card, "每天几点起床 → 7:30\n随便说说\n周末也安排吗 → 要 → 上午")).toEqual([["7:30"], ["要 → 上午"]]);
    expect(readBack(card, answerText(card, ["", "不要"]))).toEqual([[], ["不要"]]);
  });
});

describe("markAnswered", () => {
  const q = (id: string): ChatItem => ({
    type: "card", id, seq: 2, kind: "question_card", payload: { questions: card.questions } as unknown as Json, caption: null, mark: null, answered: null,
  });
  const user = (id: string, text: string, hidden: boolean): ChatItem => ({ type: "user", id, seq: 3, text, hidden, status: "sent" });
  const answeredOf = (items: ChatItem[]) => items.map((i) => (i.type === "card" ? i.answered : "-"));

  it("reads each card's answers from the next user message", () => {
    const items = [q("c1"), user("u1", "每天几点起床 → 6:30", true), q("c2"), user("u2", "我想想", false), q("c3")];
    expect(answeredOf(markAnswered(items))).toEqual([[["6:30"], []], "-", [[], []], "-", null]);
  });

  it("keeps items that did not change", () => {
    const items = markAnswered([q("c1"), user("u1", "周末也安排吗 → 要", true)]);
    const again = markAnswered(items);
    expect(again[0]).toBe(items[0]);
  });
});
