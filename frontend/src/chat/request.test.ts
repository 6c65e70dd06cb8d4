// @vitest-environment node
import { describe, expect, it } from "vitest";
import { block, plan } from "./fixtures";
import type { Json } from "../runtime/types";
import type { ChatItem } from "./model";
import { BODY_LIMIT_BYTES, buildChatBody, type ChatContext, type ChatRequestInput, historyEntries } from "./request";
import { utf8Length } from "./values";

// Today 2026-03-10: the window starts 2026-03-09T00:00Z.
const context = (extra: Partial<ChatContext> = {}): ChatContext => ({
  plans: [],
  sharedBlocks: [],
  profile: null,
  settings: null,
  timezone: "Asia/Shanghai",
  today: "2026-03-10",
  ...extra,
});

const input = (extra: Partial<ChatRequestInput> = {}): ChatRequestInput => ({
  conversationId: "c1",
  text: "安排复习",
  seqBase: 4,
  requestId: "r1",
  planId: null,
  history: [],
  notes: null,
  context: context(),
  ...extra,
});

describe("buildChatBody", () => {
  it("leaves out empty members and sends the rest as they are", () => {
    expect(buildChatBody(input())).toEqual({
      conversation_id: "c1",
      text: "安排复习",
      seq_base: 4,
      request_id: "r1",
      today: "2026-03-10",
      timezone: "Asia/Shanghai",
      plan: null,
      plans: [],
      sharedBlocks: [],
      history: [],
    });
  });

  it("trims the bound plan to its header, own constraints and recent blocks", () => {
    const bound = plan("p1", "2026-03-01T00:00:00Z", [
      block("old", "2026-03-01T01:00:00Z", "2026-03-01T02:00:00Z"),
      block("recent", "2026-03-02T01:00:00Z", "2026-03-02T02:00:00Z", {
        task_key: "t",
        notes: "任务说明",
        completed_at: "2026-03-02T02:00:00Z",
        actual_duration_min: 50,
        progress_updated_at: "2026-03-02T02:00:00Z",
        status: "completed",
      }),
      block("own-note", "2026-03-12T01:00:00Z", "2026-03-12T02:00:00Z", { task_key: "t", notes: "长".repeat(200) }),
      block("shared-copy", "2026-03-12T03:00:00Z", "2026-03-12T04:00:00Z"),
    ], {
      source_template_id: "tpl",
      task_defs: [{ key: "t", title: "复习", category: "study", duration_min: 60, frequency: { type: "daily" }, splittable: false, sort_order: 0, notes: "任务说明" }],
      constraints: [
        { id: "k1", payload: { type: "deadline", date: "2026-03-30" }, source: "user", enabled: true },
        { id: "cut-x-2026-03-12-60", payload: { type: "busy_window" }, source: "", enabled: true },
      ],
    });
    const body = buildChatBody(
      input({
        planId: "p1",
        context: context({ plans: [bound], sharedBlocks: [block("shared-copy", "2026-03-12T03:00:00Z", "2026-03-12T04:00:00Z")] }),
      }),
    );
    expect(body.plan_id).toBe("p1");
    expect(body.plan?.plan).toEqual({
      id: "p1", title: "计划p1", horizon_start: "2026-03-01", horizon_days: 30, timezone: "Asia/Shanghai",
      status: "active", version: 1, created_at: "2026-02-01T00:00:00.000Z", updated_at: "2026-03-01T00:00:00Z",
    });
    expect(body.plan?.constraints.map((c) => c.id)).toEqual(["k1"]);
    expect(body.plan?.blocks).toEqual([
      { ...block("recent", "2026-03-02T01:00:00Z", "2026-03-02T02:00:00Z"), task_key: "t", status: "completed" },
      { ...block("own-note", "2026-03-12T01:00:00Z", "2026-03-12T02:00:00Z"), task_key: "t", notes: "长".repeat(120) },
    ]);
    expect(body.plans).toEqual([]);
  });

  it("sends the three most recently updated other plans with blocks from the window start", () => {
    const plans = ["2026-03-01", "2026-03-05", "2026-03-03", "2026-03-04", "2026-03-02"].map((d, i) =>
      plan(`p${i}`, `${d}T00:00:00Z`, [
        block(`b${i}`, "2026-03-08T01:00:00Z", "2026-03-08T23:30:00Z"),
        block(`c${i}`, "2026-03-08T23:00:00Z", "2026-03-09T00:00:00Z"),
      ]),
    );
    const body = buildChatBody(input({ planId: "p1", context: context({ plans }) }));
    expect(body.plan?.plan.id).toBe("p1");
    expect(body.plans.map((p) => p.plan.id)).toEqual(["p3", "p2", "p4"]);
    expect(body.plans[0]?.blocks.map((b) => b.id)).toEqual(["c3"]);
  });

  it("sends at most 60 shared blocks from the window start, by start, notes cut", () => {
    const shared = Array.from({ length: 70 }, (_, i) =>
      block(`s${i}`, new Date(Date.parse("2026-03-20T00:00:00Z") - i * 3_600_000).toISOString(), "2026-03-21T00:00:00Z", {
        notes: "注".repeat(130),
      }),
    );
    shared.push(block("past", "2026-03-08T00:00:00Z", "2026-03-08T23:59:00Z"));
    const body = buildChatBody(input({ context: context({ sharedBlocks: shared }) }));
    expect(body.sharedBlocks).toHaveLength(60);
    expect(body.sharedBlocks[0]?.id).toBe("s69");
    expect(body.sharedBlocks[59]?.id).toBe("s10");
    expect(body.sharedBlocks[0]?.notes).toBe("注".repeat(120));
  });

  it.each([
    ["habits only", "早上跑步", "07:00", "23:00", "早上跑步"],
    ["changed times only", "", "06:30", "23:00", "作息：每天 06:30 起床、23:00 睡觉（用户在 App 里设置的，排程以此为可安排时段）。"],
    ["both", "午睡", "07:00", "22:00", "午睡；作息：每天 07:00 起床、22:00 睡觉（用户在 App 里设置的，排程以此为可安排时段）。"],
    ["neither", " ", "07:00", "23:00", undefined],
  ])("habits: %s", (_name, habits, wakeAt, sleepAt, expected) => {
    const body = buildChatBody(
      input({
        context: context({
          profile: { habits, learned: null, learned_at: "", updated_at: "" },
          settings: { notify: true, leadMin: 5, theme: "system", onboarded: true, wakeAt, sleepAt },
        }),
      }),
    );
    expect(body.habits).toBe(expected);
  });

  it("sends the learned summary and the notes when there are some", () => {
    const notes = { confirmed: ["每天一小时"], rejected: [], open: [], prefs: [] };
    const body = buildChatBody(
      input({
        notes,
        context: context({
          profile: { habits: "", learned: { version: 1, date: "2026-03-01", summary: "喜欢早起", stats: {} }, learned_at: "", updated_at: "" },
        }),
      }),
    );
    expect(body.learned).toBe("喜欢早起");
    expect(body.notes).toEqual(notes);
  });

  describe("size limit", () => {
    // Blocks of about 1 KB each make it easy to push a body over the limit.
    const big = (id: string, start: string, end: string) => block(id, start, end, { title: "题".repeat(330) });
    const day = (n: number) => new Date(Date.parse("2026-03-09T00:00:00Z") + n * 86_400_000).toISOString();
    const many = (prefix: string, from: number, to: number, count: number) =>
      Array.from({ length: count }, (_, i) => big(`${prefix}${i}`, day(from + ((to - from) * i) / count), day(from + ((to - from) * i) / count + 0.01)));
    const history = Array.from({ length: 60 }, (_, i) => ({ role: i % 2 ? "assistant" : "user", content: `${i}` }) as const);

    it("leaves a body under the limit alone", () => {
      const plans = [plan("o1", "2026-03-05T00:00:00Z", many("far", 20, 40, 50))];
      const body = buildChatBody(input({ history, context: context({ plans }) }));
      expect(body.plans[0]?.blocks).toHaveLength(50);
      expect(body.history).toHaveLength(60);
    });

    it("drops the far blocks of other plans first and keeps the history", () => {
      const plans = [plan("o1", "2026-03-05T00:00:00Z", [...many("near", 0, 13, 20), ...many("far", 20, 40, 240)])];
      const body = buildChatBody(input({ history, context: context({ plans }) }));
      expect(body.plans[0]?.blocks.map((b) => b.id)).toEqual(many("near", 0, 13, 20).map((b) => b.id));
      expect(body.history).toHaveLength(60);
    });

    it("then other plans, then the bound plan's past and far blocks, and the history last", () => {
      const bound = plan("p", "2026-03-01T00:00:00Z", [...many("past", -6, -1, 100), ...many("soon", 0, 29, 20), ...many("late", 31, 60, 100)]);
      const others = [1, 2, 3].map((n) => plan(`o${n}`, `2026-03-0${n}T00:00:00Z`, many(`o${n}-`, 0, 13, 80)));
      const longHistory = history.map((h) => ({ ...h, content: "话".repeat(1300) }));
      const body = buildChatBody(input({ planId: "p", history: longHistory, context: context({ plans: [bound, ...others] }) }));
      expect(body.plans).toEqual([]);
      expect(body.plan?.blocks.map((b) => b.id)).toEqual(many("soon", 0, 29, 20).map((b) => b.id));
      expect(body.history).toHaveLength(20);
      expect(body.history[19]).toEqual(longHistory[59]);
      expect(utf8Length(JSON.stringify(body))).toBeLessThanOrEqual(BODY_LIMIT_BYTES);
    });

    it("sends a body that stays too large after every step unchanged", () => {
      const body = buildChatBody(input({ text: "字".repeat(80_000) }));
      expect(body.text).toHaveLength(80_000);
      expect(utf8Length(JSON.stringify(body))).toBeGreaterThan(BODY_LIMIT_BYTES);
    });
  });
});

describe("historyEntries", () => {
  const card = (kind: "constraint_set" | "patch" | "question_card", payload: Json, mark: "applied" | "undone" | null = null): ChatItem => ({
    type: "card", id: kind, seq: 3, kind, payload, caption: null, mark, answered: null,
  });

  it.each([
    [card("constraint_set", { plan_title: "期末复习", task_defs: [{}, {}], constraints: [{}] }), "[方案] 期末复习：任务 2 个、约束 1 条（待用户确认）"],
    [card("constraint_set", { plan_title: "", task_defs: [{}] , constraints: [] }, "applied"), "[方案] 方案：任务 1 个、约束 0 条（用户已确认生成）"],
    [card("patch", { summary: "周三改到晚上", ops: [{}, {}, {}] }), "[调整建议] 周三改到晚上：3 项改动（待用户应用）"],
    [card("patch", { ops: [{}] }, "applied"), "[调整建议] 调整：1 项改动（用户已应用）"],
    [card("patch", { summary: "改", ops: [{}] }, "undone"), "[调整建议] 改：1 项改动（待用户应用）"],
    [card("question_card", { title: "时间", questions: [{ text: "几点起床" }, { text: "周末吗" }] }), "[问题卡] 时间：几点起床；周末吗"],
    [card("question_card", { questions: [{ text: "问".repeat(100) }, { text: "答".repeat(100) }] }), `[问题卡] 追问：${"问".repeat(100)}；${"答".repeat(19)}`],
    [card("question_card", "not an object"), "[问题卡] 追问："],
  ])("summarises a card: %#", (item, expected) => {
    expect(historyEntries([item])).toEqual([{ role: "assistant", content: expected }]);
  });

  it("keeps texts, skips system and error lines, and cuts to the last 60 entries of 2,000 characters", () => {
    const items: ChatItem[] = [
      { type: "system", id: "s", text: "主模型暂不可用，已切换备用模型继续生成" },
      { type: "error", id: "e", code: "x", message: "y", diagnosticId: "z" },
      { type: "assistant", id: "empty", seq: 1, text: "", attempt: 0, outdated: false },
    ];
    for (let i = 0; i < 70; i++) {
      items.push({ type: "user", id: `u${i}`, seq: 2 * i, text: `问${i}`, hidden: i === 69, status: "sent" });
      items.push({ type: "assistant", id: `a${i}`, seq: 2 * i + 1, text: i === 69 ? "长".repeat(2500) : `答${i}`, attempt: 0, outdated: false });
    }
    const entries = historyEntries(items);
    expect(entries).toHaveLength(60);
    expect(entries[0]).toEqual({ role: "user", content: "问40" });
    expect(entries[58]).toEqual({ role: "user", content: "问69" });
    expect(entries[59]).toEqual({ role: "assistant", content: "长".repeat(2000) });
  });
});
