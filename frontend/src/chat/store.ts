// Conversations in the local store: loading one into the chat's state,
// storing it after a reply, and the conversation records themselves.

import {
  type CardMarks,
  type ConversationRecord,
  type MessageRecord,
  type RecordStore,
  KV,
  cardMarkKey,
  messageKey,
} from "../records/types";
import type { Json, Mutation } from "../runtime/types";
import type { ChatItem, ChatState } from "./model";
import { readNotes } from "./apply";
import { markAnswered } from "./questions";
import { clip, isObject } from "./values";

export const NEW_CONVERSATION_TITLE = "新对话";
const TITLE_CHARS = 30;

export function conversationTitle(firstMessage: string): string {
  return clip(firstMessage.trim(), TITLE_CHARS) || NEW_CONVERSATION_TITLE;
}

async function storedMessages(store: RecordStore, conversationId: string): Promise<MessageRecord[]> {
  const all = await store.list<MessageRecord>("messages");
  return all
    .map((entry) => entry.value)
    .filter((m) => isObject(m) && m.conversation_id === conversationId && Number.isSafeInteger(m.seq))
    .sort((a, b) => a.seq - b.seq);
}

async function marks(store: RecordStore): Promise<{ applied: CardMarks; undone: CardMarks }> {
  const [applied, undone] = await Promise.all([store.get<CardMarks>("kv", KV.applied), store.get<CardMarks>("kv", KV.undone)]);
  return { applied: isObject(applied) ? applied : {}, undone: isObject(undone) ? undone : {} };
}

const CARD_KINDS = new Set(["constraint_set", "patch", "question_card"]);

export async function loadConversation(store: RecordStore, conversationId: string): Promise<ChatState> {
  const [record, messages, { applied, undone }] = await Promise.all([
    store.get<ConversationRecord>("conversations", conversationId),
    storedMessages(store, conversationId),
    marks(store),
  ]);
  const items: ChatItem[] = [];
  for (const m of messages) {
    const id = `m${m.seq}`;
    if (m.role === "user") {
      const hidden = isObject(m.payload) && m.payload.hidden === true;
      items.push({ type: "user", id, seq: m.seq, text: m.content, hidden, status: "sent" });
    } else if (CARD_KINDS.has(m.kind)) {
      const key = cardMarkKey(conversationId, m.seq);
      items.push({
        type: "card",
        id,
        seq: m.seq,
        kind: m.kind as Exclude<MessageRecord["kind"], "text">,
        payload: m.payload ?? null,
        caption: m.content || null,
        mark: undone[key] ? "undone" : applied[key] ? "applied" : null,
        answered: null,
      });
    } else {
      items.push({ type: "assistant", id, seq: m.seq, text: m.content, attempt: 0, outdated: false });
    }
  }
  return {
    conversationId,
    ephemeral: false,
    items: markAnswered(items),
    streaming: false,
    indicator: null,
    queued: [],
    notes: readNotes(record?.notes as Json | undefined),
  };
}

/** The stored form of an item, or null for what is not stored. */
function messageOf(item: ChatItem, conversationId: string, seq: number): MessageRecord | null {
  const base = { conversation_id: conversationId, seq };
  switch (item.type) {
    case "user":
      if (item.status === "pending") return null;
      return { ...base, role: "user", kind: "text", content: item.text, ...(item.hidden ? { payload: { hidden: true } } : {}) };
    case "assistant":
      return item.text.trim() === "" ? null : { ...base, role: "assistant", kind: "text", content: item.text };
    case "card":
      // The caption is kept as the card's content so that it survives a reload.
      return {
        ...base,
        role: "assistant",
        kind: item.kind,
        content: item.caption ?? "",
        payload: item.payload,
        ...(item.mark ? { card_state: item.mark } : {}),
      };
    default:
      return null;
  }
}

export interface SaveOptions {
  /** The plan the conversation is bound to now, if any. */
  planId: string | null;
  /** The time of the save, an ISO 8601 instant. */
  now: string;
}

/**
 * Stores the conversation after a reply and returns the state with its
 * messages numbered as stored. The pending user message, empty assistant
 * texts, system lines and errors are not stored.
 */
export async function saveConversation(store: RecordStore, state: ChatState, options: SaveOptions): Promise<ChatState> {
  const id = state.conversationId;
  const items: ChatItem[] = [];
  const records: MessageRecord[] = [];
  const moves: Array<{ from: number; to: number }> = [];
  for (const item of state.items) {
    const record = messageOf(item, id, records.length + 1);
    if (record === null) {
      if (item.type !== "assistant") items.push(item);
      continue;
    }
    records.push(record);
    if (item.type === "card" && item.seq !== record.seq) moves.push({ from: item.seq, to: record.seq });
    items.push(item.type === "system" || item.type === "error" ? item : { ...item, seq: record.seq });
  }

  const [stored, existing] = await Promise.all([
    storedMessages(store, id),
    store.get<ConversationRecord>("conversations", id),
  ]);
  const storedBySeq = new Map(stored.map((m) => [m.seq, m]));
  const mutations: Mutation[] = [];
  for (const record of records) {
    if (!sameJson(storedBySeq.get(record.seq), record)) {
      mutations.push({ store: "messages", key: messageKey(id, record.seq), value: record as unknown as Json });
    }
  }
  for (const old of stored) {
    if (old.seq > records.length) mutations.push({ store: "messages", key: messageKey(id, old.seq), deleted: true });
  }
  const firstUser = state.items.find((i) => i.type === "user");
  const conversation: ConversationRecord = {
    ...(existing ?? {
      id,
      title: conversationTitle(firstUser?.type === "user" ? firstUser.text : ""),
      plan_id: null,
      status: "active",
      created_at: options.now,
    }),
    plan_id: existing?.plan_id ?? options.planId,
    updated_at: options.now,
  } as ConversationRecord;
  if (state.notes) conversation.notes = state.notes;
  mutations.push({ store: "conversations", key: id, value: conversation as unknown as Json });
  await store.writeAll(mutations);
  if (moves.length > 0) await moveMarks(store, id, moves);
  return { ...state, items };
}

/**
 * Marks a card applied or undone (or neither): in the page's marks, where a
 * card is in at most one of the two, and on the card's own message.
 */
export async function storeCardMark(
  store: RecordStore,
  conversationId: string,
  seq: number,
  mark: "applied" | "undone" | null,
): Promise<void> {
  const key = cardMarkKey(conversationId, seq);
  await store.transact((draft) => {
    for (const [name, wanted] of [
      [KV.applied, mark === "applied"],
      [KV.undone, mark === "undone"],
    ] as const) {
      const current = draft.kv.get(name);
      const marks: CardMarks = isObject(current) ? { ...(current as CardMarks) } : {};
      if ((marks[key] === true) === wanted) continue;
      if (wanted) marks[key] = true;
      else delete marks[key];
      draft.set("kv", name, marks);
    }
  });
  const record = await store.get<MessageRecord>("messages", messageKey(conversationId, seq));
  if (record !== null && record.card_state !== (mark ?? undefined)) {
    const { card_state: _old, ...rest } = record;
    await store.put("messages", messageKey(conversationId, seq), { ...rest, ...(mark ? { card_state: mark } : {}) } as unknown as Json);
  }
}

/** Applied and undone marks follow their cards to the cards' new numbers. */
async function moveMarks(store: RecordStore, conversationId: string, moves: Array<{ from: number; to: number }>) {
  await store.transact((draft) => {
    for (const name of [KV.applied, KV.undone]) {
      const current = draft.kv.get(name);
      if (!isObject(current)) continue;
      const next: CardMarks = { ...(current as CardMarks) };
      const set = moves.filter((m) => next[cardMarkKey(conversationId, m.from)] === true);
      if (set.length === 0) continue;
      // Remove every old key before adding the new ones: a card may move onto another card's old number.
      for (const m of set) delete next[cardMarkKey(conversationId, m.from)];
      for (const m of set) next[cardMarkKey(conversationId, m.to)] = true;
      draft.set("kv", name, next);
    }
  });
}

function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (Array.isArray(a) && Array.isArray(b)) return a.length === b.length && a.every((v, i) => sameJson(v, b[i]));
  if (isObject(a) && isObject(b)) {
    const keys = Object.keys(a).filter((k) => a[k] !== undefined);
    const other = Object.keys(b).filter((k) => b[k] !== undefined);
    return keys.length === other.length && keys.every((k) => sameJson(a[k], b[k]));
  }
  return false;
}

// ---- Conversation records ----------------------------------------------------

export async function createConversation(
  store: RecordStore,
  options: { id: string; firstMessage: string; planId: string | null; now: string },
): Promise<ConversationRecord> {
  const record: ConversationRecord = {
    id: options.id,
    title: conversationTitle(options.firstMessage),
    plan_id: options.planId,
    status: "active",
    created_at: options.now,
    updated_at: options.now,
  };
  await store.put("conversations", record.id, record as unknown as Json);
  return record;
}

/** Active conversations, most recently updated first. */
export async function listConversations(store: RecordStore): Promise<ConversationRecord[]> {
  const all = await store.list<ConversationRecord>("conversations");
  return all
    .map((e) => e.value)
    .filter((c) => isObject(c) && c.status === "active")
    .sort((a, b) => (a.updated_at < b.updated_at ? 1 : a.updated_at > b.updated_at ? -1 : 0));
}

async function updateConversation(store: RecordStore, id: string, change: Partial<ConversationRecord>): Promise<void> {
  const record = await store.get<ConversationRecord>("conversations", id);
  if (record) await store.put("conversations", id, { ...record, ...change } as unknown as Json);
}

export function archiveConversation(store: RecordStore, id: string, now: string): Promise<void> {
  return updateConversation(store, id, { status: "archived", updated_at: now });
}

export function bindPlan(store: RecordStore, id: string, planId: string | null, now: string): Promise<void> {
  return updateConversation(store, id, { plan_id: planId, updated_at: now });
}
