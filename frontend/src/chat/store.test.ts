// @vitest-environment node
import { describe, expect, it } from "vitest";
import { type ConversationRecord, type MessageRecord, messageKey } from "../records/types";
import type { Json } from "../runtime/types";
import { MemoryStore } from "../testing/memoryStore";
import type { ChatItem, ChatState } from "./model";
import {
  archiveConversation,
  bindPlan,
  conversationTitle,
  createConversation,
  listConversations,
  loadConversation,
  saveConversation,
  storeCardMark,
} from "./store";

const conv = (id: string, extra: Partial<ConversationRecord> = {}): ConversationRecord => ({
  id, title: id, plan_id: null, status: "active", created_at: "2026-03-01T00:00:00.000Z", updated_at: "2026-03-01T00:00:00.000Z", ...extra,
});
const msg = (conversation: string, seq: number, role: "user" | "assistant", content: string, extra: Partial<MessageRecord> = {}): MessageRecord => ({
  conversation_id: conversation, seq, role, kind: "text", content, ...extra,
});
const question = { type: "question_card", questions: [{ text: "几点起床？", options: ["6点", "7点"] }] };

function storeWith(messages: MessageRecord[], extra: Record<string, Json> = {}): MemoryStore {
  return new MemoryStore({
    conversations: { c1: conv("c1", { notes: { confirmed: ["a"], rejected: [], open: [], prefs: [] } }) as unknown as Json },
    messages: Object.fromEntries(messages.map((m) => [messageKey(m.conversation_id, m.seq), m as unknown as Json])),
    kv: extra,
  });
}

describe("loadConversation", () => {
  it("turns the stored messages into items in order, with marks, captions and read-back answers", async () => {
    const store = storeWith(
      [
        msg("c1", 3, "user", "几点起床 → 7点", { payload: { hidden: true } }),
        msg("c1", 1, "user", "帮我安排早起"),
        msg("c1", 2, "assistant", "", { kind: "question_card", payload: question }),
        msg("c1", 4, "assistant", "排程预览提示：少排 30 分钟", { kind: "constraint_set", payload: { plan_title: "早起" } }),
        msg("c1", 5, "assistant", "好的"),
        msg("c2", 1, "user", "别的对话"),
      ],
      { mobile_applied: { "c1:4": true, "c2:1": true }, mobile_undone: {} },
    );
    const state = await loadConversation(store, "c1");
    expect(state.notes).toEqual({ confirmed: ["a"], rejected: [], open: [], prefs: [] });
    expect(state.items).toEqual([
      { type: "user", id: "m1", seq: 1, text: "帮我安排早起", hidden: false, status: "sent" },
      { type: "card", id: "m2", seq: 2, kind: "question_card", payload: question, caption: null, mark: null, answered: [["7点"]] },
      { type: "user", id: "m3", seq: 3, text: "几点起床 → 7点", hidden: true, status: "sent" },
      { type: "card", id: "m4", seq: 4, kind: "constraint_set", payload: { plan_title: "早起" }, caption: "排程预览提示：少排 30 分钟", mark: "applied", answered: null },
      { type: "assistant", id: "m5", seq: 5, text: "好的", attempt: 0, outdated: false },
    ]);
  });

  it("skips malformed records and reads an unknown conversation as empty", async () => {
    const store = new MemoryStore({
      messages: { a: "text", b: { conversation_id: "c1", seq: "1" }, c: msg("c1", 1, "user", "好") as unknown as Json },
      kv: { mobile_applied: ["c1:1"] },
    });
    expect((await loadConversation(store, "c1")).items).toHaveLength(1);
    const empty = await loadConversation(store, "none");
    expect(empty.items).toEqual([]);
    expect(empty.notes).toBeNull();
  });
});

describe("saveConversation", () => {
  const state = (items: ChatItem[], notes: ChatState["notes"] = null): ChatState => ({
    conversationId: "c1", ephemeral: false, items, streaming: false, indicator: null, queued: [], notes,
  });

  it("numbers messages anew, writes only changes, deletes the rest and moves marks with cards", async () => {
    const store = storeWith(
      [msg("c1", 1, "user", "你好"), msg("c1", 2, "assistant", "旧"), msg("c1", 3, "assistant", "", { kind: "patch", payload: { ops: [] } }), msg("c1", 4, "assistant", "多余")],
      { mobile_applied: { "c1:3": true, "c9:3": true }, mobile_undone: { "c1:8": true } },
    );
    const items: ChatItem[] = [
      { type: "user", id: "m1", seq: 1, text: "你好", hidden: false, status: "sent" },
      { type: "assistant", id: "r:a2", seq: 2, text: "", attempt: 1, outdated: true },
      { type: "card", id: "m3", seq: 3, kind: "patch", payload: { ops: [] }, caption: null, mark: "applied", answered: null },
      { type: "system", id: "s", text: "主模型暂不可用，已切换备用模型继续生成" },
      { type: "error", id: "e", code: "x", message: "y", diagnosticId: "z" },
      { type: "user", id: "u", seq: null, text: "还没发出", hidden: false, status: "pending" },
    ];
    const notes = { confirmed: [], rejected: [], open: ["几点"], prefs: [] };
    const saved = await saveConversation(store, state(items, notes), { planId: "p1", now: "2026-03-10T08:00:00.000Z" });

    expect(saved.items.map((i) => [i.id, "seq" in i ? i.seq : "-"])).toEqual([["m1", 1], ["m3", 2], ["s", "-"], ["e", "-"], ["u", null]]);
    const written = store.writes[0]?.map((m) => [m.key, m.deleted ?? false]);
    expect(written).toEqual([
      [messageKey("c1", 2), false],
      [messageKey("c1", 3), true],
      [messageKey("c1", 4), true],
      ["c1", false],
    ]);
    expect(await store.get("messages", messageKey("c1", 2))).toEqual(
      msg("c1", 2, "assistant", "", { kind: "patch", payload: { ops: [] }, card_state: "applied" }),
    );
    expect(await store.get("kv", "mobile_applied")).toEqual({ "c1:2": true, "c9:3": true });
    expect(await store.get("kv", "mobile_undone")).toEqual({ "c1:8": true });
    expect(await store.get("conversations", "c1")).toEqual({ ...conv("c1"), plan_id: "p1", notes, updated_at: "2026-03-10T08:00:00.000Z" });
  });

  it("marks swap correctly when two cards trade numbers", async () => {
    const store = storeWith([], { mobile_applied: { "c1:3": true }, mobile_undone: { "c1:4": true } });
    const card = (id: string, seq: number, mark: "applied" | "undone"): ChatItem => ({
      type: "card", id, seq, kind: "patch", payload: {}, caption: null, mark, answered: null,
    });
    await saveConversation(store, state([{ type: "user", id: "u", seq: 1, text: "a", hidden: false, status: "sent" }, card("x", 3, "applied"), card("y", 4, "undone")]), {
      planId: null, now: "2026-03-10T08:00:00.000Z",
    });
    expect(await store.get("kv", "mobile_applied")).toEqual({ "c1:2": true });
    expect(await store.get("kv", "mobile_undone")).toEqual({ "c1:3": true });
  });

  it("a card is applied, then undone, then neither: the marks and its message follow", async () => {
    const card = msg("c1", 2, "assistant", "", { kind: "patch", payload: { ops: [] } });
    const store = storeWith([card], { mobile_applied: { "c9:1": true } });
    const marks = async () => [await store.get("kv", "mobile_applied"), await store.get("kv", "mobile_undone")];

    await storeCardMark(store, "c1", 2, "applied");
    expect(await marks()).toEqual([{ "c9:1": true, "c1:2": true }, null]);
    expect(await store.get("messages", messageKey("c1", 2))).toEqual({ ...card, card_state: "applied" });

    await storeCardMark(store, "c1", 2, "undone");
    expect(await marks()).toEqual([{ "c9:1": true }, { "c1:2": true }]);
    expect(await store.get("messages", messageKey("c1", 2))).toEqual({ ...card, card_state: "undone" });

    await storeCardMark(store, "c1", 2, null);
    expect(await marks()).toEqual([{ "c9:1": true }, {}]);
    expect(await store.get("messages", messageKey("c1", 2))).toEqual(card);
    expect((await loadConversation(store, "c1")).items[0]).toMatchObject({ type: "card", mark: null });
  });

  it("keeps a bound plan, and stores what it loads back", async () => {
    const store = new MemoryStore({ conversations: { c1: conv("c1", { plan_id: "old" }) as unknown as Json } });
    const items: ChatItem[] = [
      { type: "user", id: "u", seq: 3, text: "几点起床 → 6点", hidden: true, status: "sent" },
      { type: "assistant", id: "a", seq: 5, text: "收到", attempt: 2, outdated: false },
    ];
    await saveConversation(store, state(items), { planId: "new", now: "2026-03-10T08:00:00.000Z" });
    expect((await store.get<ConversationRecord>("conversations", "c1"))?.plan_id).toBe("old");
    const loaded = await loadConversation(store, "c1");
    expect(loaded.items.map((i) => (i.type === "user" || i.type === "assistant" ? [i.seq, i.text, i.type === "user" && i.hidden] : null))).toEqual([
      [1, "几点起床 → 6点", true],
      [2, "收到", false],
    ]);
  });

  it("creates the conversation record when it is missing", async () => {
    const store = new MemoryStore();
    await saveConversation(store, state([{ type: "user", id: "u", seq: 1, text: "  周末去爬山 ", hidden: false, status: "sent" }]), {
      planId: null, now: "2026-03-10T08:00:00.000Z",
    });
    expect(await store.get("conversations", "c1")).toEqual({
      id: "c1", title: "周末去爬山", plan_id: null, status: "active", created_at: "2026-03-10T08:00:00.000Z", updated_at: "2026-03-10T08:00:00.000Z",
    });
  });
});

describe("conversation records", () => {
  it.each([
    ["帮我安排下周的复习", "帮我安排下周的复习"],
    ["字".repeat(40), "字".repeat(30)],
    ["   ", "新对话"],
  ])("title of %j", (text, title) => {
    expect(conversationTitle(text)).toBe(title);
  });

  it("creates, lists newest first, archives and binds", async () => {
    const store = new MemoryStore();
    await createConversation(store, { id: "a", firstMessage: "第一", planId: null, now: "2026-03-01T00:00:00.000Z" });
    await createConversation(store, { id: "b", firstMessage: "第二", planId: "p", now: "2026-03-02T00:00:00.000Z" });
    await createConversation(store, { id: "c", firstMessage: "", planId: null, now: "2026-03-03T00:00:00.000Z" });
    expect((await listConversations(store)).map((c) => [c.id, c.title])).toEqual([["c", "新对话"], ["b", "第二"], ["a", "第一"]]);

    await archiveConversation(store, "c", "2026-03-04T00:00:00.000Z");
    await bindPlan(store, "a", "p2", "2026-03-05T00:00:00.000Z");
    expect((await listConversations(store)).map((c) => [c.id, c.plan_id])).toEqual([["a", "p2"], ["b", "p"]]);
    expect((await store.get<ConversationRecord>("conversations", "c"))?.status).toBe("archived");
    await bindPlan(store, "missing", "p", "2026-03-05T00:00:00.000Z");
    expect(await store.get("conversations", "missing")).toBeNull();
  });
});
