// One conversation with the planning agent as the chat view sees it: sending,
// queueing, stopping and retrying messages, with the state the view renders.
// State objects are replaced on every change, never mutated, so the view can
// subscribe with useSyncExternalStore.

import type { ConversationRecord, RecordStore } from "../records/types";
import type { FetchLike } from "../runtime/call";
import type { AgentEndpoint } from "../runtime/types";
import { applyEvent, applyEvents } from "./apply";
import type { ChatItem, ChatState } from "./model";
import { answerText, markAnswered, readQuestionCard } from "./questions";
import { buildChatBody, type ChatContext, historyEntries } from "./request";
import { createConversation, loadConversation, saveConversation, storeCardMark } from "./store";
import { readReply, type ReplyEnd, type ReplyEvent } from "./stream";
import { lastIndex } from "./values";

export const CONNECTION_FAILED = { code: "connection_failed", message: "连接中断了，检查网络后重试" } as const;
export const STREAM_INCOMPLETE = { code: "stream_incomplete", message: "回复没有完整收到，请重试" } as const;
export const SAVE_FAILED_CODE = "save_failed";
export const EPHEMERAL_PREFIX = "ephemeral-";

export interface ChatSessionDeps {
  store: RecordStore;
  endpoint: () => Promise<AgentEndpoint>;
  fetch: FetchLike;
  /** What the request needs to know of plans, calendar, profile, settings, zone and today. */
  context: () => ChatContext | Promise<ChatContext>;
  randomUUID: () => string;
  now: () => Date;
}

interface Outgoing {
  text: string;
  hidden: boolean;
}

export class ChatSession {
  private state: ChatState;
  private planId: string | null;
  /** Whether the conversation record exists in the store. */
  private recorded: boolean;
  private readonly listeners = new Set<() => void>();
  private readonly outbox: Outgoing[] = [];
  private running: Promise<void> | null = null;
  private controller: AbortController | null = null;
  private events: ReplyEvent[] = [];
  private flushQueued = false;
  private disposed = false;

  private constructor(
    private readonly deps: ChatSessionDeps,
    state: ChatState,
    planId: string | null,
    recorded: boolean,
  ) {
    this.state = state;
    this.planId = planId;
    this.recorded = recorded;
  }

  /** A stored conversation, loaded. */
  static async open(deps: ChatSessionDeps, conversationId: string): Promise<ChatSession> {
    const [state, record] = await Promise.all([
      loadConversation(deps.store, conversationId),
      deps.store.get<ConversationRecord>("conversations", conversationId),
    ]);
    return new ChatSession(deps, state, record?.plan_id ?? null, record !== null);
  }

  /** A new conversation: stored from its first message on, unless ephemeral. */
  static create(deps: ChatSessionDeps, options: { ephemeral?: boolean; planId?: string | null } = {}): ChatSession {
    const ephemeral = options.ephemeral ?? false;
    const id = (ephemeral ? EPHEMERAL_PREFIX : "") + deps.randomUUID();
    const state: ChatState = { conversationId: id, ephemeral, items: [], streaming: false, indicator: null, queued: [], notes: null };
    return new ChatSession(deps, state, options.planId ?? null, false);
  }

  getState = (): ChatState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /**
   * Sends a message, or queues it while a reply is in flight. The promise
   * settles once every queued message has had its reply and been stored.
   */
  send(text: string, options: { hidden?: boolean } = {}): Promise<void> {
    const message = text.trim();
    if (message === "" || this.disposed) return this.running ?? Promise.resolve();
    this.outbox.push({ text: message, hidden: options.hidden ?? false });
    if (this.running) {
      this.publish({ ...this.state, queued: this.queuedTexts() });
      return this.running;
    }
    return this.start(() => this.drain());
  }

  /** Sends the answers to a question card as a hidden message; a card is answered once only. */
  answerQuestions(cardId: string, answers: string[]): Promise<void> {
    const item = this.state.items.find((i) => i.id === cardId);
    const card = item?.type === "card" && item.answered === null ? readQuestionCard(item.payload) : null;
    const text = card ? answerText(card, answers) : "";
    return text === "" ? Promise.resolve() : this.send(text, { hidden: true });
  }

  /** Marks a card applied or undone (null: neither), on screen and in the store. */
  async setCardMark(cardId: string, mark: "applied" | "undone" | null): Promise<void> {
    const item = this.state.items.find((i) => i.id === cardId);
    if (item?.type !== "card") return;
    this.publish({ ...this.state, items: this.state.items.map((i) => (i === item ? { ...item, mark } : i)) });
    if (this.recorded) await storeCardMark(this.deps.store, this.state.conversationId, item.seq, mark);
  }

  /** Sends the failed user message again, in place of its failed reply. */
  retry(): Promise<void> {
    if (this.running || this.disposed) return this.running ?? Promise.resolve();
    const at = lastIndex(this.state.items, (i) => i.type === "user");
    const user = this.state.items[at];
    if (user?.type !== "user" || user.status !== "failed") return Promise.resolve();
    return this.start(async () => {
      await this.turn({ text: user.text, hidden: user.hidden }, at);
      await this.drain();
    });
  }

  /** Stops the reply in flight; what arrived so far stays and is stored. */
  stop(): void {
    if (!this.controller || !this.state.streaming) return;
    this.flush();
    this.controller.abort();
    this.publish({ ...applyEvent(this.state, { event: "status", data: { state: "interrupted" } }), streaming: false });
  }

  /** Ends the session: a reply in flight is stopped (and still stored), nothing queued is sent. */
  dispose(): void {
    this.disposed = true;
    this.outbox.length = 0;
    this.controller?.abort();
    this.listeners.clear();
  }

  private start(work: () => Promise<void>): Promise<void> {
    const running = work().finally(() => {
      this.running = null;
    });
    this.running = running;
    return running;
  }

  private async drain(): Promise<void> {
    for (let next = this.outbox.shift(); next && !this.disposed; next = this.outbox.shift()) {
      this.publish({ ...this.state, queued: this.queuedTexts() });
      await this.turn(next, -1);
    }
  }

  /** One message and its reply. replaceAt is the index of a failed message sent again, or -1. */
  private async turn(message: Outgoing, replaceAt: number): Promise<void> {
    const { deps } = this;
    const requestId = deps.randomUUID();
    const controller = new AbortController();
    this.controller = controller;

    const before = replaceAt < 0 ? this.state.items : this.state.items.slice(0, replaceAt);
    const seqBase = before.reduce((max, i) => ("seq" in i && i.seq !== null && i.seq > max ? i.seq : max), 0);
    const id = this.state.items[replaceAt]?.id ?? `u-${requestId}`;
    const user: ChatItem = { type: "user", id, seq: null, text: message.text, hidden: message.hidden, status: "pending" };
    this.publish({
      ...this.state,
      items: markAnswered([...before, user]),
      streaming: true,
      indicator: null,
      requestId,
    });

    let result: ReplyEnd;
    // A new conversation's record is written while the request goes out; it
    // only has to exist by the time the reply is stored.
    const creating = this.recorded ? null : this.prepareRecord(message.text);
    creating?.catch(() => {});
    try {
      const [context, endpoint] = await Promise.all([deps.context(), deps.endpoint(), creating ?? this.prepareRecord(message.text)]);
      const body = buildChatBody({
        conversationId: this.state.conversationId,
        text: message.text,
        seqBase,
        requestId,
        planId: this.planId,
        history: historyEntries(before),
        notes: this.state.notes,
        context,
      });
      result = controller.signal.aborted
        ? { kind: "stopped" }
        : await readReply({ ...endpoint, body, signal: controller.signal, fetch: deps.fetch, onEvent: (e) => this.receive(e) });
    } catch {
      result = controller.signal.aborted ? { kind: "stopped" } : { kind: "failed", code: "request_not_built" };
    }
    this.flush();
    this.controller = null;
    if (creating) {
      try {
        await creating;
      } catch {
        if (result.kind !== "stopped") result = { kind: "failed", code: "request_not_built" };
      }
    }
    this.finish(result);
    await this.save();
  }

  /** Creates the conversation record on the first message; takes up a plan bound meanwhile. */
  private async prepareRecord(firstMessage: string): Promise<void> {
    const { store, now } = this.deps;
    if (this.state.ephemeral) return;
    if (!this.recorded) {
      await createConversation(store, {
        id: this.state.conversationId,
        firstMessage,
        planId: this.planId,
        now: now().toISOString(),
      });
      this.recorded = true;
      return;
    }
    const record = await store.get<ConversationRecord>("conversations", this.state.conversationId);
    if (record?.plan_id) this.planId = record.plan_id;
  }

  private finish(result: ReplyEnd): void {
    const failure = failureOf(result);
    const state = failure ? applyEvent(this.state, { event: "error", data: failure }) : this.state;
    this.publish({ ...state, streaming: false, indicator: null });
  }

  private async save(): Promise<void> {
    if (this.state.ephemeral) return;
    try {
      const saved = await saveConversation(this.deps.store, this.state, {
        planId: this.planId,
        now: this.deps.now().toISOString(),
      });
      this.publish({ ...this.state, items: saved.items });
    } catch (error) {
      const message = error instanceof Error ? error.message : String(error);
      const item: ChatItem = {
        type: "error",
        id: `${this.state.requestId ?? "save"}:save`,
        code: SAVE_FAILED_CODE,
        message: `对话没有保存下来：${message}`,
        diagnosticId: "",
      };
      this.publish({ ...this.state, items: [...this.state.items, item] });
    }
  }

  // Events read from one network chunk are applied together, with one new state.
  private receive(event: ReplyEvent): void {
    this.events.push(event);
    if (!this.flushQueued) {
      this.flushQueued = true;
      queueMicrotask(() => this.flush());
    }
  }

  private flush(): void {
    this.flushQueued = false;
    if (this.events.length === 0) return;
    const events = this.events;
    this.events = [];
    // After a stop the reply is over; what was read after it is dropped.
    if (this.controller?.signal.aborted === false) this.publish(applyEvents(this.state, events));
  }

  private queuedTexts(): string[] {
    return this.outbox.filter((m) => !m.hidden).map((m) => m.text);
  }

  private publish(next: ChatState): void {
    this.state = next;
    for (const listener of this.listeners) listener();
  }
}

/** The error a reply's end shows, as the data of an "error" event; null when there is none to add. */
function failureOf(result: ReplyEnd): { code: string; message: string; diagnostic_id: string } | null {
  switch (result.kind) {
    case "http_error":
      return { code: result.code, message: result.message, diagnostic_id: result.diagnosticId };
    case "incomplete":
      return { ...STREAM_INCOMPLETE, diagnostic_id: "" };
    case "failed":
      return { ...CONNECTION_FAILED, diagnostic_id: "" };
    default:
      // Done, an error frame already shown, or stopped by the user.
      return null;
  }
}
