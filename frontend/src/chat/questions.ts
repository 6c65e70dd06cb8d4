// Question cards: reading a card, the text of the answer message, and reading
// the answers back from that message once it has been sent.

import type { Json } from "../runtime/types";
import type { ChatItem } from "./model";
import { clip, isObject, isStringList, stringOf } from "./values";

export const DEFAULT_CARD_TITLE = "先确认几件事";
export const OWN_ANSWER_LABEL = "我自己说";
export const OWN_ANSWER_LIMIT = 300;
export const SEND_ANSWERS_LABEL = "发送回答";
export const ANSWER_FAILED_TEXT = "回答没发出去，点下方重试";
const ARROW = " → ";

export interface Question {
  text: string;
  /** Empty for a question answered in the user's own words only. */
  options: string[];
}

export interface QuestionCard {
  title: string;
  questions: Question[];
}

/** The card in a payload, or null when the payload holds no usable question. */
export function readQuestionCard(payload: Json): QuestionCard | null {
  if (!isObject(payload) || !Array.isArray(payload.questions)) return null;
  const questions: Question[] = [];
  for (const q of payload.questions) {
    if (!isObject(q) || stringOf(q.text).trim() === "") continue;
    questions.push({ text: stringOf(q.text), options: isStringList(q.options) ? q.options : [] });
  }
  if (questions.length === 0) return null;
  return { title: stringOf(payload.title).trim() || DEFAULT_CARD_TITLE, questions };
}

/** The label of the send button while answers are missing. */
export function remainingLabel(missing: number): string {
  return `还有 ${missing} 题没答`;
}

/** How many questions have no answer yet; answers are by question index. */
export function missingAnswers(card: QuestionCard, answers: readonly string[]): number {
  return card.questions.filter((_q, i) => cleanPart(answers[i] ?? "") === "").length;
}

/** An answer typed under "我自己说", held to its limit. */
export function ownAnswer(text: string): string {
  return clip(text, OWN_ANSWER_LIMIT);
}

/** Trimmed and without trailing punctuation or spaces. */
export function cleanPart(text: string): string {
  return text.trim().replace(/[。；;，,：:？?！!\s]+$/u, "");
}

/** The hidden message that answers a card: one "question → answer" line per answered question. */
export function answerText(card: QuestionCard, answers: readonly string[]): string {
  const lines: string[] = [];
  card.questions.forEach((q, i) => {
    const answer = cleanPart(answers[i] ?? "");
    if (answer !== "") lines.push(cleanPart(q.text) + ARROW + answer);
  });
  return lines.join("\n");
}

/** Per question, the answers found in the lines of an answer message. */
export function readBack(card: QuestionCard, text: string): string[][] {
  const lines = text.split("\n");
  return card.questions.map((q) => {
    const head = cleanPart(q.text) + ARROW;
    return lines.filter((line) => line.startsWith(head)).map((line) => line.slice(head.length));
  });
}

/**
 * Sets "answered" on every question card: a card followed by a user message
 * is answered, and reads its answers back from that message when it is hidden.
 * Items that do not change keep their identity.
 */
export function markAnswered(items: readonly ChatItem[]): ChatItem[] {
  const result = [...items];
  let nextUser: Extract<ChatItem, { type: "user" }> | null = null;
  for (let i = result.length - 1; i >= 0; i--) {
    const item = result[i] as ChatItem;
    if (item.type === "user") {
      nextUser = item;
      continue;
    }
    if (item.type !== "card" || item.kind !== "question_card") continue;
    const card = readQuestionCard(item.payload);
    let answered: string[][] | null = null;
    if (nextUser && card) {
      answered = nextUser.hidden ? readBack(card, nextUser.text) : card.questions.map(() => []);
    }
    if (JSON.stringify(answered) !== JSON.stringify(item.answered)) result[i] = { ...item, answered };
  }
  return result;
}
