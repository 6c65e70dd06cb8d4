// The body of one chat request: the message with the context the agent plans
// against, cut down to what it needs and kept under the endpoint's size limit.

import type { ConversationNotes, MobileSettings, PlanRecord, ProfileRecord } from "../records/types";
import type { Block, Plan, PlanState, TaskDef } from "../runtime/types";
import type { ChatItem } from "./model";
import { clip, isObject, stringOf, utf8Length } from "./values";
import { DEFAULT_SETTINGS } from "../records/settings";
import { FIXED_NOTE, isDerivedConstraint } from "../plan/save";

/** What the page knows when a message goes out. */
export interface ChatContext {
  plans: PlanRecord[];
  sharedBlocks: Block[];
  profile: ProfileRecord | null;
  settings: MobileSettings | null;
  /** The display time zone. */
  timezone: string;
  /** Today in the display time zone, YYYY-MM-DD. */
  today: string;
}

export interface HistoryEntry {
  role: "user" | "assistant";
  content: string;
}

export interface ChatBody {
  conversation_id: string;
  text: string;
  seq_base: number;
  request_id: string;
  plan_id?: string;
  today: string;
  timezone: string;
  plan: PlanState | null;
  plans: PlanState[];
  sharedBlocks: Block[];
  habits?: string;
  learned?: string;
  history: HistoryEntry[];
  notes?: ConversationNotes;
}

export interface ChatRequestInput {
  conversationId: string;
  text: string;
  seqBase: number;
  requestId: string;
  planId: string | null;
  history: HistoryEntry[];
  notes: ConversationNotes | null;
  context: ChatContext;
}

export const BODY_LIMIT_BYTES = 225_280;
const MAX_OTHER_PLANS = 3;
const MAX_SHARED_BLOCKS = 60;
const MAX_HISTORY = 60;
const HISTORY_ENTRY_CHARS = 2000;
const NOTE_CHARS = 120;
const CARD_QUESTIONS_CHARS = 120;
const DAY_MS = 86_400_000;


export function buildChatBody(input: ChatRequestInput): ChatBody {
  const { context } = input;
  const windowStart = Date.parse(`${context.today}T00:00:00Z`) - DAY_MS;
  const sharedIds = new Set(context.sharedBlocks.map((b) => b.id));
  const bound = input.planId === null ? undefined : context.plans.find((p) => p.id === input.planId);
  const others = context.plans
    .filter((p) => p.id !== input.planId)
    .sort((a, b) => instant(b.updated_at) - instant(a.updated_at))
    .slice(0, MAX_OTHER_PLANS);

  const body: ChatBody = {
    conversation_id: input.conversationId,
    text: input.text,
    seq_base: input.seqBase,
    request_id: input.requestId,
    today: context.today,
    timezone: context.timezone,
    plan: bound ? planState(bound, sharedIds, windowStart - 7 * DAY_MS) : null,
    plans: others.map((p) => planState(p, sharedIds, windowStart)),
    sharedBlocks: context.sharedBlocks
      .filter((b) => instant(b.end_utc) >= windowStart)
      .sort((a, b) => instant(a.start_utc) - instant(b.start_utc))
      .slice(0, MAX_SHARED_BLOCKS)
      .map((b) => (b.notes === undefined ? b : { ...b, notes: clip(b.notes, NOTE_CHARS) })),
    history: input.history,
  };
  if (input.planId !== null) body.plan_id = input.planId;
  const habits = habitsText(context.profile, context.settings);
  if (habits !== "") body.habits = habits;
  const learned = context.profile?.learned?.summary ?? "";
  if (learned !== "") body.learned = learned;
  if (input.notes !== null) body.notes = input.notes;
  return reduceToLimit(body, windowStart);
}

function instant(text: string | undefined): number {
  const ms = Date.parse(text ?? "");
  return Number.isNaN(ms) ? -Infinity : ms;
}

function planState(record: PlanRecord, sharedIds: Set<string>, blocksFrom: number): PlanState {
  const plan: Plan = {
    id: record.id,
    title: record.title,
    horizon_start: record.horizon_start,
    horizon_days: record.horizon_days,
    timezone: record.timezone,
    status: record.status,
    version: record.version,
    created_at: record.created_at,
    updated_at: record.updated_at,
  };
  const taskNotes = new Map(record.task_defs.map((t: TaskDef) => [t.key, t.notes]));
  const blocks = record.blocks
    .filter((b) => !sharedIds.has(b.id) && b.notes !== FIXED_NOTE && instant(b.end_utc) >= blocksFrom)
    .map((b) => {
      const { notes, progress_updated_at: _p, completed_at: _c, actual_duration_min: _a, ...rest } = b;
      const own = notes !== undefined && notes !== taskNotes.get(b.task_key ?? "");
      return own ? { ...rest, notes: clip(notes, NOTE_CHARS) } : rest;
    });
  return { plan, task_defs: record.task_defs, constraints: record.constraints.filter((c) => !isDerivedConstraint(c)), blocks };
}

function habitsText(profile: ProfileRecord | null, settings: MobileSettings | null): string {
  const parts: string[] = [];
  const habits = profile?.habits.trim() ?? "";
  if (habits !== "") parts.push(habits);
  const wake = settings?.wakeAt ?? DEFAULT_SETTINGS.wakeAt;
  const sleep = settings?.sleepAt ?? DEFAULT_SETTINGS.sleepAt;
  if (wake !== DEFAULT_SETTINGS.wakeAt || sleep !== DEFAULT_SETTINGS.sleepAt) {
    parts.push(`作息：每天 ${wake} 起床、${sleep} 睡觉（用户在 App 里设置的，排程以此为可安排时段）。`);
  }
  return parts.join("；");
}

type Reduction = (body: ChatBody, windowStart: number) => ChatBody;

const withBlocks = (state: PlanState, keep: (b: Block) => boolean): PlanState => ({
  ...state,
  blocks: state.blocks.filter(keep),
});

/** Applied in this order while the body is too large: far-off context goes first, the conversation last. */
const REDUCTIONS: readonly Reduction[] = [
  (body, ws) => ({ ...body, plans: body.plans.map((p) => withBlocks(p, (b) => instant(b.start_utc) < ws + 14 * DAY_MS)) }),
  (body) => ({ ...body, plans: body.plans.slice(0, 1) }),
  (body) => ({ ...body, plans: [] }),
  (body, ws) => ({ ...body, plan: body.plan && withBlocks(body.plan, (b) => instant(b.end_utc) >= ws) }),
  (body, ws) => ({ ...body, plan: body.plan && withBlocks(body.plan, (b) => instant(b.start_utc) < ws + 30 * DAY_MS) }),
  (body) => ({ ...body, history: body.history.slice(-20) }),
  (body) => ({ ...body, history: body.history.slice(-8) }),
];

function reduceToLimit(body: ChatBody, windowStart: number): ChatBody {
  let current = body;
  for (const reduce of REDUCTIONS) {
    if (utf8Length(JSON.stringify(current)) <= BODY_LIMIT_BYTES) break;
    current = reduce(current, windowStart);
  }
  // Still too large: sent as it is, and the endpoint says so.
  return current;
}

/** The conversation so far as the agent reads it: cards become one-line summaries. */
export function historyEntries(items: readonly ChatItem[]): HistoryEntry[] {
  const entries: HistoryEntry[] = [];
  for (const item of items) {
    let entry: HistoryEntry | null = null;
    if (item.type === "user" && item.text !== "") {
      entry = { role: "user", content: item.text };
    } else if (item.type === "assistant" && item.text !== "") {
      entry = { role: "assistant", content: item.text };
    } else if (item.type === "card") {
      entry = { role: "assistant", content: cardSummary(item) };
    }
    if (entry) entries.push({ role: entry.role, content: clip(entry.content, HISTORY_ENTRY_CHARS) });
  }
  return entries.slice(-MAX_HISTORY);
}

type CardItem = Extract<ChatItem, { type: "card" }>;

function cardSummary(card: CardItem): string {
  const p = isObject(card.payload) ? card.payload : {};
  const applied = card.mark === "applied";
  switch (card.kind) {
    case "constraint_set":
      return (
        `[方案] ${text(p.plan_title) || "方案"}：任务 ${count(p.task_defs)} 个、约束 ${count(p.constraints)} 条` +
        (applied ? "（用户已确认生成）" : "（待用户确认）")
      );
    case "patch":
      return `[调整建议] ${text(p.summary) || "调整"}：${count(p.ops)} 项改动` + (applied ? "（用户已应用）" : "（待用户应用）");
    case "question_card": {
      const questions = Array.isArray(p.questions) ? p.questions : [];
      const texts = questions.map((q) => (isObject(q) ? text(q.text) : "")).filter((t) => t !== "");
      return `[问题卡] ${text(p.title) || "追问"}：${clip(texts.join("；"), CARD_QUESTIONS_CHARS)}`;
    }
  }
}

function text(value: unknown): string {
  return stringOf(value).trim();
}

function count(value: unknown): number {
  return Array.isArray(value) ? value.length : 0;
}
