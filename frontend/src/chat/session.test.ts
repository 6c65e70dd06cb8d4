// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { ConversationRecord, MessageRecord } from "../records/types";
import { messageKey } from "../records/types";
import type { Json } from "../runtime/types";
import { MemoryStore } from "../testing/memoryStore";
import type { ChatItem, ChatState } from "./model";
import type { ChatBody, ChatContext } from "./request";
import { ChatSession, type ChatSessionDeps } from "./session";

/** One reply the test writes by hand. */
class Reply {
  readonly body: ChatBody;
  aborted = false;
  private controller!: ReadableStreamDefaultController<Uint8Array>;
  readonly stream: ReadableStream<Uint8Array>;

  constructor(init: RequestInit) {
    this.body = JSON.parse(String(init.body)) as ChatBody;
    this.stream = new ReadableStream<Uint8Array>({ start: (c) => void (this.controller = c) });
    init.signal?.addEventListener("abort", () => {
      this.aborted = true;
      this.controller.error(new DOMException("aborted", "AbortError"));
    });
  }

  frame(event: string, data: Json): void {
    this.frames([[event, data]]);
  }

  /** Several frames in one network chunk. */
  frames(list: Array<[string, Json]>): void {
    const text = list.map(([event, data]) => `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`).join("");
    this.controller.enqueue(new TextEncoder().encode(text));
  }

  end(): void {
    this.controller.close();
  }

  /** A whole plain reply, numbered from the request's seq_base. */
  plain(text: string): void {
    const b = this.body.seq_base;
    this.frame("accepted", { request_id: this.body.request_id, conversation_id: this.body.conversation_id, seq: b + 1 });
    this.frame("delta", { seq: b + 2, text, attempt: 0 });
    this.frame("status", { seq: b + 3, state: "completed" });
    this.frame("done", { seq: b + 4 });
  }
}

/** Lets the session's promises and stream reads run. */
async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) await new Promise((resolve) => setTimeout(resolve, 0));
}

function setup(options: { answer?: (init: RequestInit) => Response | Promise<Response>; store?: MemoryStore } = {}) {
  const store = options.store ?? new MemoryStore();
  const replies: Reply[] = [];
  let uuid = 0;
  const context: ChatContext = { plans: [], sharedBlocks: [], profile: null, settings: null, timezone: "Asia/Shanghai", today: "2026-03-10" };
  const deps: ChatSessionDeps = {
    store,
    endpoint: async () => ({ url: "http://127.0.0.1:5000/functions/v1/app/api/ai/chat", token: "tok" }),
    fetch: async (_url, init) => {
      if (options.answer) return options.answer(init);
      const reply = new Reply(init);
      replies.push(reply);
      return new Response(reply.stream, { status: 202, headers: { "content-type": "text/event-stream" } });
    },
    context: async () => context,
    randomUUID: () => `00000000-0000-4000-8000-${String(++uuid).padStart(12, "0")}`,
    now: () => new Date("2026-03-10T08:00:00.000Z"),
  };
  return { store, replies, deps };
}

const visible = (s: ChatState) =>
  s.items.map((i: ChatItem) => {
    switch (i.type) {
      case "user":
        return `${i.hidden ? "hidden " : ""}user ${i.seq} ${i.status}: ${i.text}`;
      case "assistant":
        return `assistant ${i.seq}: ${i.text}`;
      case "card":
        return `card ${i.seq} ${i.kind}${i.answered ? ` ${JSON.stringify(i.answered)}` : ""}`;
      case "system":
        return `system: ${i.text}`;
      case "error":
        return `error ${i.code}: ${i.message} ${i.diagnosticId}`;
    }
  });

async function storedMessages(store: MemoryStore, conversationId: string): Promise<string[]> {
  const all = await store.list<MessageRecord>("messages");
  return all
    .filter((e) => e.value.conversation_id === conversationId)
    .sort((a, b) => a.value.seq - b.value.seq)
    .map((e) => `${e.value.seq} ${e.value.role} ${e.value.kind}: ${e.value.content}`);
}

describe("ChatSession", () => {
  it("streams a reply into new states, then stores the conversation", async () => {
    const { store, replies, deps } = setup();
    const session = ChatSession.create(deps, { planId: null });
    const states: ChatState[] = [];
    session.subscribe(() => states.push(session.getState()));

    const sent = session.send(" 帮我安排复习 ");
    await settle();
    const reply = replies[0] as Reply;
    expect(reply.body).toMatchObject({ conversation_id: session.getState().conversationId, text: "帮我安排复习", seq_base: 0, history: [] });
    expect(session.getState().streaming).toBe(true);
    const early = session.getState();

    reply.frame("accepted", { request_id: reply.body.request_id, conversation_id: reply.body.conversation_id, seq: 1 });
    reply.frame("progress", { seq: 2, tool: "Thinking" });
    await settle();
    expect(session.getState().indicator).toBe("thinking");
    reply.frame("delta", { seq: 2, text: "好的，", attempt: 0 });
    reply.frame("delta", { seq: 2, text: "这是方案。", attempt: 0 });
    reply.frame("artifact", { seq: 4, kind: "constraint_set", payload: { plan_title: "复习", task_defs: [], constraints: [] } });
    reply.frame("status", { seq: 5, state: "completed" });
    reply.frame("done", { seq: 6 });
    await sent;

    expect(visible(session.getState())).toEqual(["user 1 sent: 帮我安排复习", "assistant 2: 好的，这是方案。", "card 3 constraint_set"]);
    expect(session.getState().streaming).toBe(false);
    expect(visible(early)).toEqual(["user null pending: 帮我安排复习"]);
    expect(new Set(states).size).toBe(states.length);

    const id = session.getState().conversationId;
    expect(await storedMessages(store, id)).toEqual(["1 user text: 帮我安排复习", "2 assistant text: 好的，这是方案。", "3 assistant constraint_set: "]);
    expect(await store.get<ConversationRecord>("conversations", id)).toMatchObject({ title: "帮我安排复习", status: "active", plan_id: null });
  });

  it("queues a message typed while a reply streams and sends it afterwards with the history", async () => {
    const { replies, deps } = setup();
    const session = ChatSession.create(deps);
    const done = session.send("第一条");
    await settle();
    void session.send("第二条");
    expect(session.getState().queued).toEqual(["第二条"]);
    expect(replies).toHaveLength(1);

    replies[0]?.plain("收到一");
    await settle();
    expect(replies).toHaveLength(2);
    expect(session.getState().queued).toEqual([]);
    const second = replies[1] as Reply;
    expect(second.body.seq_base).toBe(2);
    expect(second.body.history).toEqual([
      { role: "user", content: "第一条" },
      { role: "assistant", content: "收到一" },
    ]);
    second.plain("收到二");
    await done;
    expect(visible(session.getState())).toEqual(["user 1 sent: 第一条", "assistant 2: 收到一", "user 3 sent: 第二条", "assistant 4: 收到二"]);
  });

  it("applies the events of one network chunk as one new state", async () => {
    const { replies, deps } = setup();
    const session = ChatSession.create(deps);
    const sent = session.send("长回复");
    await settle();
    let published = 0;
    session.subscribe(() => published++);
    replies[0]?.frames(Array.from({ length: 200 }, (): [string, Json] => ["delta", { seq: 2, text: "字", attempt: 0 }]));
    await settle();
    expect(published).toBe(1);
    expect(visible(session.getState())).toEqual(["user null pending: 长回复", `assistant 2: ${"字".repeat(200)}`]);
    session.stop();
    await sent;
  });

  it("stop keeps what arrived, clears the indicators and stores it", async () => {
    const { store, replies, deps } = setup();
    const session = ChatSession.create(deps);
    const sent = session.send("写个计划");
    await settle();
    const reply = replies[0] as Reply;
    reply.frame("accepted", { seq: 1 });
    reply.frame("progress", { seq: 2, tool: "WebSearch" });
    reply.frame("delta", { seq: 2, text: "正在", attempt: 0 });
    await settle();
    session.stop();
    expect(reply.aborted).toBe(true);
    expect(session.getState()).toMatchObject({ streaming: false, indicator: null });
    await sent;
    expect(visible(session.getState())).toEqual(["user 1 sent: 写个计划", "assistant 2: 正在"]);
    expect(await storedMessages(store, session.getState().conversationId)).toEqual(["1 user text: 写个计划", "2 assistant text: 正在"]);
  });

  it("retries a message after an error frame in place of the failed reply", async () => {
    const { replies, deps } = setup();
    const session = ChatSession.create(deps);
    await Promise.all([
      session.send("安排跑步"),
      settle().then(() => {
        const reply = replies[0] as Reply;
        reply.frame("accepted", { seq: 1 });
        reply.frame("delta", { seq: 2, text: "半截", attempt: 0 });
        reply.frame("error", { seq: 4, code: "artifact_invalid", message: "AI 返回的方案不完整，请重试", diagnostic_id: "d1" });
      }),
    ]);
    expect(visible(session.getState())).toEqual([
      "user 1 failed: 安排跑步",
      "assistant 2: 半截",
      "error artifact_invalid: AI 返回的方案不完整，请重试 d1",
    ]);
    const userId = session.getState().items[0]?.id;

    const retried = session.retry();
    await settle();
    const again = replies[1] as Reply;
    expect(again.body).toMatchObject({ text: "安排跑步", seq_base: 0, history: [] });
    expect(session.getState().items[0]?.id).toBe(userId);
    again.plain("好了");
    await retried;
    expect(visible(session.getState())).toEqual(["user 1 sent: 安排跑步", "assistant 2: 好了"]);
  });

  it.each([
    [
      "an error answer",
      () => new Response('{"error":{"code":"model_unconfigured","diagnostic_id":"d2","message":"AI 服务暂未开通，请稍后再试"}}', { status: 503 }),
      "error model_unconfigured: AI 服务暂未开通，请稍后再试 d2",
    ],
    ["status 429 without a body", () => new Response("", { status: 429 }), "error service_unavailable: 请求太频繁了，稍等一下再试 "],
    ["a failed connection", () => Promise.reject(new TypeError("Failed to fetch")), "error connection_failed: 连接中断了，检查网络后重试 "],
    ["a reply that is not a stream", () => new Response("{}", { status: 200 }), "error connection_failed: 连接中断了，检查网络后重试 "],
    [
      "a stream cut off before done",
      () => new Response('event: accepted\ndata: {"seq":1}\n\n', { status: 202, headers: { "content-type": "text/event-stream" } }),
      "error stream_incomplete: 回复没有完整收到，请重试 ",
    ],
  ])("shows %s and lets the message be retried", async (_name, answer, expected) => {
    const { deps } = setup({ answer });
    const session = ChatSession.create(deps);
    await session.send("你好");
    const [user, error] = visible(session.getState());
    expect(user).toMatch(/^user (null|1) failed: 你好$/);
    expect(error).toBe(expected);
  });

  it("reopens a stored conversation as it was left", async () => {
    const { store, replies, deps } = setup();
    const session = ChatSession.create(deps, { planId: "p1" });
    const sent = session.send("你好");
    await settle();
    replies[0]?.plain("你好呀");
    await sent;
    const reopened = await ChatSession.open(deps, session.getState().conversationId);
    expect(visible(reopened.getState())).toEqual(visible(session.getState()));

    const next = reopened.send("再来");
    await settle();
    expect(replies[1]?.body).toMatchObject({ seq_base: 2, plan_id: "p1", history: [{ role: "user", content: "你好" }, { role: "assistant", content: "你好呀" }] });
    replies[1]?.plain("好");
    await next;
    expect(await storedMessages(store, reopened.getState().conversationId)).toHaveLength(4);
  });

  it("an ephemeral conversation is never stored", async () => {
    const { store, replies, deps } = setup();
    const session = ChatSession.create(deps, { ephemeral: true });
    expect(session.getState().conversationId).toMatch(/^ephemeral-[0-9a-f-]{36}$/);
    const sent = session.send("今天几号");
    await settle();
    replies[0]?.plain("3 月 10 日");
    await sent;
    expect(store.writes).toEqual([]);
    expect(visible(session.getState())).toEqual(["user 1 sent: 今天几号", "assistant 2: 3 月 10 日"]);
  });

  it("answers a question card with a hidden message and reads the answers back", async () => {
    const { store, replies, deps } = setup();
    const session = ChatSession.create(deps);
    const first = session.send("帮我规划早起");
    await settle();
    const reply = replies[0] as Reply;
    reply.frame("accepted", { seq: 1 });
    reply.frame("artifact", {
      seq: 4,
      kind: "question_card",
      payload: { type: "question_card", questions: [{ text: "几点起床？", options: ["6点", "7点"] }, { text: "周末呢" }] },
    });
    reply.frame("status", { seq: 5, state: "completed" });
    reply.frame("done", { seq: 6 });
    await first;
    const cardId = session.getState().items[1]?.id as string;

    const answered = session.answerQuestions(cardId, ["7点。", "照常"]);
    await settle();
    expect(replies[1]?.body.text).toBe("几点起床 → 7点\n周末呢 → 照常");
    expect(visible(session.getState())).toEqual([
      "user 1 sent: 帮我规划早起",
      'card 2 question_card [["7点"],["照常"]]',
      "hidden user null pending: 几点起床 → 7点\n周末呢 → 照常",
    ]);
    replies[1]?.plain("好的");
    await answered;
    const key = messageKey(session.getState().conversationId, 3);
    expect(await store.get("messages", key)).toMatchObject({ role: "user", payload: { hidden: true } });

    await session.answerQuestions(cardId, ["6点", "休息"]);
    expect(replies).toHaveLength(2);
  });

  it("after dispose nothing more is sent and no listener is called", async () => {
    const { replies, deps } = setup();
    const session = ChatSession.create(deps);
    let calls = 0;
    session.subscribe(() => calls++);
    const sent = session.send("一");
    await settle();
    void session.send("二");
    session.dispose();
    const before = calls;
    await sent;
    expect(replies).toHaveLength(1);
    expect(replies[0]?.aborted).toBe(true);
    expect(calls).toBe(before);
  });
});
