// Applying the events of a reply to the conversation. Pure: every call returns
// a new state and leaves the old one and its items untouched.

import type { ConversationNotes } from "../records/types";
import type { Json } from "../runtime/types";
import type { CardKind, ChatItem, ChatState } from "./model";
import type { ReplyEvent } from "./stream";
import { isObject, isStringList, lastIndex, stringOf } from "./values";

export const MODEL_SWITCH_LINE = "主模型暂不可用，已切换备用模型继续生成";
export const CAPTION_PREFIX = "排程预览提示：";

const CARD_KINDS: readonly string[] = ["constraint_set", "patch", "question_card"] satisfies CardKind[];

export function applyEvent(state: ChatState, event: ReplyEvent): ChatState {
  return applyEvents(state, [event]);
}

/**
 * Applies several events with one copy of the item list, so a burst of deltas
 * read from one network chunk costs one copy, not one per delta.
 */
export function applyEvents(state: ChatState, events: readonly ReplyEvent[]): ChatState {
  const draft = new Draft(state);
  for (const event of events) {
    if (isObject(event.data)) apply(draft, event.event, event.data);
  }
  return draft.finish();
}

type Data = { [key: string]: Json };

function apply(draft: Draft, event: string, data: Data): void {
  switch (event) {
    case "accepted": {
      const seq = seqOf(data);
      const at = draft.lastIndex((item) => item.type === "user" && item.status === "pending");
      const user = at < 0 ? undefined : draft.items[at];
      if (seq !== null && user?.type === "user") draft.replace(at, { ...user, seq, status: "sent" });
      if (stringOf(data.conversation_id) !== "") draft.state.conversationId = stringOf(data.conversation_id);
      if (stringOf(data.request_id) !== "") draft.state.requestId = stringOf(data.request_id);
      return;
    }
    case "delta":
      return delta(draft, data);
    case "artifact":
      return artifact(draft, data);
    case "progress": {
      const tool = stringOf(data.tool);
      if (tool === "Thinking") {
        draft.state.indicator = "thinking";
      } else if (tool === "ModelSwitch") {
        const id = `${draft.prefix}:switch`;
        if (draft.lastIndex((item) => item.id === id) < 0) draft.push({ type: "system", id, text: MODEL_SWITCH_LINE });
      } else {
        draft.state.indicator = "searching";
      }
      return;
    }
    case "status": {
      const state = stringOf(data.state);
      if (state === "completed" || state === "failed" || state === "interrupted") {
        draft.state.indicator = null;
      }
      if (state === "failed" || state === "interrupted") {
        // A message the agent never took up would otherwise wait forever.
        const at = draft.lastIndex((item) => item.type === "user" && item.status === "pending");
        const user = at < 0 ? undefined : draft.items[at];
        if (user?.type === "user") draft.replace(at, { ...user, status: "failed" });
      }
      return;
    }
    case "error": {
      failLastUser(draft);
      draft.push({
        type: "error",
        id: `${draft.prefix}:e${seqOf(data) ?? ""}`,
        code: stringOf(data.code),
        message: stringOf(data.message),
        diagnosticId: stringOf(data.diagnostic_id),
      });
      return;
    }
    case "done":
      draft.state.streaming = false;
      draft.state.indicator = null;
      return;
    case "notes": {
      const notes = readNotes(data.notes);
      if (notes) draft.state.notes = notes;
      return;
    }
    default:
      return;
  }
}

/** Marks the last user message as failed, so that it can be sent again. */
function failLastUser(draft: Draft): void {
  const at = draft.lastIndex((item) => item.type === "user");
  const user = at < 0 ? undefined : draft.items[at];
  if (user?.type === "user") draft.replace(at, { ...user, status: "failed" });
}

function delta(draft: Draft, data: Data): void {
  const seq = seqOf(data);
  const text = stringOf(data.text);
  const attempt = typeof data.attempt === "number" && Number.isFinite(data.attempt) ? data.attempt : 0;
  if (seq === null) return;
  // The text being streamed belongs to the current turn: look back no further than its user message.
  let at = -1;
  for (let i = draft.items.length - 1; i >= 0; i--) {
    const item = draft.items[i];
    if (item?.type === "assistant" && item.seq === seq) {
      at = i;
      break;
    }
    if (item?.type === "user") break;
  }
  const current = at < 0 ? undefined : draft.items[at];
  if (current?.type !== "assistant") {
    if (text !== "") draft.push({ type: "assistant", id: `${draft.prefix}:a${seq}`, seq, text, attempt, outdated: false });
    return;
  }
  if (attempt < current.attempt) return;
  if (attempt > current.attempt && text === "") {
    // The agent is retrying: keep the old text visible, marked as outdated, until the new one arrives.
    draft.replace(at, { ...current, outdated: true });
  } else if (attempt > current.attempt || current.outdated) {
    draft.replace(at, { ...current, text, attempt, outdated: false });
  } else {
    draft.replace(at, { ...current, text: current.text + text });
  }
}

function artifact(draft: Draft, data: Data): void {
  const seq = seqOf(data);
  const kind = stringOf(data.kind);
  if (seq === null || !CARD_KINDS.includes(kind) || data.payload === undefined) return;
  const id = `${draft.prefix}:c${seq}`;
  if (draft.lastIndex((item) => item.id === id) >= 0) return;
  draft.push({
    type: "card",
    id,
    seq,
    kind: kind as CardKind,
    payload: data.payload,
    caption: caption(data.preview),
    ...(isObject(data.preview) ? { preview: data.preview } : {}),
    mark: null,
    answered: null,
  });
}

/** The preview's notes and the reasons of its compromises, or null when it has none. */
export function caption(preview: Json | undefined): string | null {
  if (!isObject(preview)) return null;
  const lines: string[] = [];
  if (isStringList(preview.notes)) lines.push(...preview.notes);
  if (Array.isArray(preview.compromises)) {
    for (const c of preview.compromises) {
      if (isObject(c) && stringOf(c.reason) !== "") lines.push(stringOf(c.reason));
    }
  }
  const text = lines.map((l) => l.trim()).filter((l) => l !== "");
  return text.length === 0 ? null : CAPTION_PREFIX + text.join("；");
}

export function readNotes(value: Json | undefined): ConversationNotes | null {
  if (!isObject(value)) return null;
  const list = (v: Json | undefined): string[] | null => (v === undefined || v === null ? [] : isStringList(v) ? v : null);
  const confirmed = list(value.confirmed);
  const rejected = list(value.rejected);
  const open = list(value.open);
  const prefs = list(value.prefs);
  if (!confirmed || !rejected || !open || !prefs) return null;
  return { confirmed, rejected, open, prefs };
}

function seqOf(data: Data): number | null {
  return typeof data.seq === "number" && Number.isSafeInteger(data.seq) ? data.seq : null;
}

/** A state being changed: the item list is copied once, on the first change. */
class Draft {
  readonly state: ChatState;
  private copied = false;

  constructor(base: ChatState) {
    this.state = { ...base };
  }

  get items(): readonly ChatItem[] {
    return this.state.items;
  }

  /** Prefix of the ids of items the reply in flight adds. */
  get prefix(): string {
    return this.state.requestId ?? "reply";
  }

  lastIndex(match: (item: ChatItem) => boolean): number {
    return lastIndex(this.state.items, match);
  }

  replace(index: number, item: ChatItem): void {
    this.writable()[index] = item;
  }

  push(item: ChatItem): void {
    this.writable().push(item);
  }

  finish(): ChatState {
    return this.state;
  }

  private writable(): ChatItem[] {
    if (!this.copied) {
      this.state.items = [...this.state.items];
      this.copied = true;
    }
    return this.state.items;
  }
}
