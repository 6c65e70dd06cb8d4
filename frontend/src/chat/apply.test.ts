// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { Json } from "../runtime/types";
import { applyEvent, applyEvents, caption } from "./apply";
import type { ChatItem, ChatState } from "./model";
import type { ReplyEvent } from "./stream";

const pendingUser: ChatItem = { type: "user", id: "u1", seq: null, text: "安排复习", hidden: false, status: "pending" };

function state(items: ChatItem[] = [pendingUser]): ChatState {
  return { conversationId: "c1", ephemeral: false, items, streaming: true, indicator: null, queued: [], notes: null, requestId: "r1" };
}

const ev = (event: string, data: Json): ReplyEvent => ({ event, data });
const run = (events: ReplyEvent[], from = state()) => events.reduce(applyEvent, from);
const assistantTexts = (s: ChatState) =>
  s.items.flatMap((i) => (i.type === "assistant" ? [{ text: i.text, attempt: i.attempt, outdated: i.outdated }] : []));

describe("applyEvent", () => {
  it("accepted gives the pending message its seq and takes over the ids", () => {
    const s = applyEvent(state(), ev("accepted", { request_id: "r2", conversation_id: "c2", seq: 5 }));
    expect(s.items[0]).toEqual({ ...pendingUser, seq: 5, status: "sent" });
    expect(s.conversationId).toBe("c2");
    expect(s.requestId).toBe("r2");
  });

  it("deltas of one seq add up to one text", () => {
    const s = run([ev("delta", { seq: 6, text: "好的，", attempt: 0 }), ev("delta", { seq: 6, text: "这就安排。", attempt: 0 })]);
    expect(s.items[1]).toEqual({ type: "assistant", id: "r1:a6", seq: 6, text: "好的，这就安排。", attempt: 0, outdated: false });
  });

  it.each([
    [
      "an empty delta of a higher attempt marks the text outdated, the next text replaces it",
      [["第一版", 0], ["", 1]],
      { text: "第一版", attempt: 0, outdated: true },
    ],
    ["the retry's text replaces the outdated text", [["第一版", 0], ["", 1], ["第二", 1], ["版", 1]], { text: "第二版", attempt: 1, outdated: false }],
    ["a higher attempt with text replaces at once", [["流式", 0], ["完整回复", 2]], { text: "完整回复", attempt: 2, outdated: false }],
    ["a late delta of an older attempt is dropped", [["新", 2], ["旧", 1]], { text: "新", attempt: 2, outdated: false }],
  ] as const)("%s", (_name, deltas, expected) => {
    const s = run(deltas.map(([text, attempt]) => ev("delta", { seq: 6, text, attempt })));
    expect(assistantTexts(s)).toEqual([expected]);
  });

  it("an empty delta with nothing to mark adds no text", () => {
    expect(run([ev("delta", { seq: 6, text: "", attempt: 1 })]).items).toHaveLength(1);
  });

  it("a delta of a new turn does not touch the text of an earlier turn with the same seq", () => {
    const earlier: ChatItem = { type: "assistant", id: "old", seq: 6, text: "上次", attempt: 0, outdated: false };
    const s = run([ev("delta", { seq: 6, text: "这次", attempt: 0 })], state([earlier, pendingUser]));
    expect(assistantTexts(s).map((t) => t.text)).toEqual(["上次", "这次"]);
  });

  it("an artifact becomes a card with the preview's notes and compromises as caption", () => {
    const payload = { plan_title: "复习", task_defs: [], constraints: [] };
    const preview = { feasibility: "PARTIAL", notes: ["「跑步」实际主要在 03-02 20:00–21:00"], compromises: [{ reason: "周六少排 30 分钟" }] };
    const s = applyEvent(state(), ev("artifact", { seq: 8, kind: "constraint_set", payload, preview }));
    expect(s.items[1]).toEqual({
      type: "card", id: "r1:c8", seq: 8, kind: "constraint_set", payload, preview,
      caption: "排程预览提示：「跑步」实际主要在 03-02 20:00–21:00；周六少排 30 分钟", mark: null, answered: null,
    });
  });

  it.each([
    [undefined, null],
    [{ feasibility: "FEASIBLE", unplaced: [], violations: [], compromises: [] }, null],
    [{ notes: "not a list", compromises: [{ reason: "少排" }, { nope: 1 }, "x"] }, "排程预览提示：少排"],
  ] as const)("caption of %j", (preview, expected) => {
    expect(caption(preview as Json | undefined)).toBe(expected);
  });

  it.each([
    ["Thinking", "thinking"],
    ["WebSearch", "searching"],
    ["query_calendar", "searching"],
  ])("progress %s shows %s", (tool, indicator) => {
    expect(applyEvent(state(), ev("progress", { seq: 6, tool })).indicator).toBe(indicator);
  });

  it("ModelSwitch adds its line once", () => {
    const s = run([ev("progress", { tool: "ModelSwitch" }), ev("delta", { seq: 6, text: "a" }), ev("progress", { tool: "ModelSwitch" })]);
    expect(s.items.filter((i) => i.type === "system")).toEqual([{ type: "system", id: "r1:switch", text: "主模型暂不可用，已切换备用模型继续生成" }]);
  });

  it.each(["completed", "failed", "interrupted"])("status %s clears the indicator", (st) => {
    expect(run([ev("progress", { tool: "Thinking" }), ev("status", { seq: 9, state: st })]).indicator).toBeNull();
  });

  it("an interrupted reply that was never accepted leaves its message failed", () => {
    expect(run([ev("status", { state: "interrupted" })]).items[0]).toEqual({ ...pendingUser, status: "failed" });
  });

  it("an error fails the last user message and shows the error", () => {
    const s = run([ev("accepted", { seq: 5 }), ev("error", { seq: 9, code: "artifact_invalid", message: "本轮未完成有效生成，日程未修改，请重试", diagnostic_id: "d9" })]);
    expect(s.items).toEqual([
      { ...pendingUser, seq: 5, status: "failed" },
      { type: "error", id: "r1:e9", code: "artifact_invalid", message: "本轮未完成有效生成，日程未修改，请重试", diagnosticId: "d9" },
    ]);
  });

  it("done ends the reply", () => {
    const s = run([ev("progress", { tool: "Thinking" }), ev("done", { seq: 10 })]);
    expect(s.streaming).toBe(false);
    expect(s.indicator).toBeNull();
  });

  it("notes replace the conversation notes; missing lists are empty", () => {
    const s = applyEvent(state(), ev("notes", { seq: 7, notes: { confirmed: ["每天一小时"], prefs: ["晚上"] } }));
    expect(s.notes).toEqual({ confirmed: ["每天一小时"], rejected: [], open: [], prefs: ["晚上"] });
  });

  it.each([
    ["data not an object", ev("delta", "text")],
    ["delta without seq", ev("delta", { text: "a" })],
    ["delta with fractional seq", ev("delta", { seq: 1.5, text: "a" })],
    ["artifact of unknown kind", ev("artifact", { seq: 8, kind: "plan", payload: {} })],
    ["artifact without payload", ev("artifact", { seq: 8, kind: "patch" })],
    ["notes with a number in a list", ev("notes", { notes: { confirmed: [1] } })],
    ["accepted with a string seq", ev("accepted", { seq: "5" })],
    ["unknown event", ev("heartbeat", {})],
  ])("ignores malformed input: %s", (_name, event) => {
    const before = state();
    const after = applyEvent(before, event);
    expect(after.items).toEqual(before.items);
    expect(after.notes).toBeNull();
  });

  it("never changes the state it was given", () => {
    const before = state();
    Object.freeze(before);
    Object.freeze(before.items);
    before.items.forEach((i) => Object.freeze(i));
    const after = applyEvents(before, [
      ev("accepted", { seq: 5 }),
      ev("delta", { seq: 6, text: "a" }),
      ev("delta", { seq: 6, text: "b" }),
      ev("error", { seq: 7, code: "x", message: "y", diagnostic_id: "z" }),
      ev("done", { seq: 8 }),
    ]);
    expect(after).not.toBe(before);
    expect(after.items).toHaveLength(3);
    expect(before.items).toEqual([pendingUser]);
  });
});
