// The chat view against the real app: the fake model plays each reply, the
// remote-service stand-in plays broken and refused answers.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { PLAN_ARGS, call, chatSession, pause, remoteService, route, streamed, text, unavailable } from "./lib/chat.mjs";
import { seriousA11yFindings, until } from "./lib/tarvo.mjs";

const SHOTS = process.env.TARVO_SCREENSHOTS ?? path.resolve(import.meta.dirname, "../build/screenshots");

async function storedMessages(app) {
  const { body } = await app.call("List", "messages");
  return body.result.map((e) => e.value).sort((a, b) => a.seq - b.seq);
}

describe("chat view", () => {
  test("a first message streams its reply, which survives a reload", async () => {
    const s = await chatSession("chat-first", {
      router: [route("chat", false)],
      main: [streamed(text("你好，"), pause(300), text("我是 Tarvo。"), pause(300), text("今天想安排什么？"))],
    });
    try {
      await s.send("你好");
      const reply = s.page.getByTestId("message-assistant");
      await reply.filter({ hasText: "我是 Tarvo。" }).waitFor();
      await reply.filter({ hasText: "你好，我是 Tarvo。今天想安排什么？" }).waitFor();
      await s.page.getByRole("status").filter({ hasText: "正在" }).waitFor({ state: "detached" });

      const messages = await until(async () => {
        const m = await storedMessages(s.app);
        return m.length === 2 && m;
      }, "the stored conversation");
      assert.deepEqual(
        messages.map((m) => [m.seq, m.role, m.kind, m.content]),
        [
          [1, "user", "text", "你好"],
          [2, "assistant", "text", "你好，我是 Tarvo。今天想安排什么？"],
        ],
      );
      const conversations = (await s.app.call("List", "conversations")).body.result;
      assert.equal(conversations.length, 1);
      assert.equal(conversations[0].value.title, "你好");
      assert.equal(conversations[0].key, messages[0].conversation_id);

      await s.page.reload();
      await s.page.getByTestId("nav-chat").click();
      await s.page.getByRole("button", { name: /你好/ }).first().click();
      await s.page.getByTestId("message-assistant").filter({ hasText: "今天想安排什么？" }).waitFor();
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  test("a plan proposal arrives as a card with the engine's verdict; screenshots in both themes", async () => {
    const s = await chatSession("chat-card", {
      router: [route("new_plan")],
      main: [streamed(text("给你排好了："), call("s1", "submit_plan", PLAN_ARGS))],
    });
    try {
      await s.send("帮我排一周考研数学，每天不超过四小时，周三晚上有课");
      const card = s.page.getByTestId("card-constraint_set");
      await card.waitFor();
      assert.match(await card.textContent(), /考研数学/);
      assert.match(await card.textContent(), /可行/);
      assert.match(await card.textContent(), /任务 2 个/);
      await card.getByRole("button", { name: "查看详情" }).click();
      await card.getByText("错题本重做").waitFor();
      await card.getByText("每周三 18:00–22:00 忙碌（周三晚课）").waitFor();

      const stored = await until(async () => (await storedMessages(s.app)).find((m) => m.kind === "constraint_set"), "the stored card");
      assert.equal(stored.payload.plan_title, "考研数学");

      assert.deepEqual(await seriousA11yFindings(s.page), []);
      mkdirSync(SHOTS, { recursive: true });
      for (const theme of ["dark", "light"]) {
        await s.page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
        for (const [w, h] of [[960, 620], [1400, 900]]) {
          await s.page.setViewportSize({ width: w, height: h });
          await s.page.screenshot({ path: path.join(SHOTS, `chat-${theme}-${w}x${h}.png`) });
        }
        assert.deepEqual(await seriousA11yFindings(s.page), [], `axe findings in the ${theme} theme`);
      }
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  test("accepting a plan card stores the plan; undo takes it back; the card's state survives a reload", async () => {
    const s = await chatSession("chat-accept", {
      router: [route("new_plan")],
      main: [streamed(text("给你排好了："), call("s1", "submit_plan", PLAN_ARGS))],
    });
    try {
      await s.send("帮我排一周考研数学");
      const card = s.page.getByTestId("card-constraint_set");
      await card.getByRole("button", { name: "排进日历" }).click();
      await s.page.getByTestId("notice").filter({ hasText: "已排进日历：考研数学" }).waitFor();
      await card.getByText("已生成").waitFor();

      const plans = async () => (await s.app.call("List", "plans")).body.result.map((e) => e.value);
      const [plan] = await plans();
      assert.equal(plan.title, "考研数学");
      assert.equal(plan.version, 1);
      assert.ok(plan.blocks.length >= 7, `a week of daily papers at least, got ${plan.blocks.length} blocks`);
      const conversation = (await s.app.call("List", "conversations")).body.result[0].value;
      assert.equal(conversation.plan_id, plan.id, "the conversation is bound to its new plan");
      const applied = await until(async () => (await s.app.call("Get", "kv", "mobile_applied")).body.result?.value, "the applied mark");
      assert.deepEqual(Object.keys(applied), [`${conversation.id}:3`]);

      // The new plan's blocks are in the week view at once (the next week's
      // when this week has no time left: weeks start on Monday).
      await s.page.getByTestId("nav-calendar").click();
      const [first] = [...plan.blocks].sort((a, b) => Date.parse(a.start_utc) - Date.parse(b.start_utc));
      const nextMonday = await s.page.evaluate(() => {
        const d = new Date();
        d.setHours(24 * ((7 - d.getDay()) % 7) + 24, 0, 0, 0);
        return d.getTime();
      });
      if (Date.parse(first.start_utc) >= nextMonday) await s.page.getByRole("button", { name: "下一页" }).click();
      await s.page.locator(".fc-event").filter({ hasText: first.title }).first().waitFor();
      await s.page.getByTestId("nav-chat").click();

      await card.getByRole("button", { name: "撤销" }).click();
      await card.getByText("已撤销").waitFor();
      await until(async () => (await plans()).length === 0, "the plan to be removed");
      const undone = await until(async () => (await s.app.call("Get", "kv", "mobile_undone")).body.result?.value, "the undone mark");
      assert.deepEqual(Object.keys(undone), [`${conversation.id}:3`]);

      await s.page.reload();
      await s.page.getByTestId("nav-chat").click();
      await s.page.getByRole("button", { name: /帮我排一周考研数学/ }).first().click();
      await s.page.getByTestId("card-constraint_set").getByText("已撤销").waitFor();
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  test("question cards: an option sends at once; free text waits for every answer; answers are hidden and read back", async () => {
    const one = { type: "question_card", questions: [{ text: "每天几点方便？", options: ["早上", "晚上"] }] };
    const two = {
      type: "question_card",
      title: "再确认两件事",
      questions: [
        { text: "每次多久？", options: ["30 分钟", "1 小时"] },
        { text: "有什么不能排的时间？" },
      ],
    };
    const s = await chatSession("chat-questions", {
      router: [route("new_plan", false), route("new_plan", false), route("chat", false)],
      main: [
        streamed(text("先问一句："), call("q1", "ask_questions", one)),
        streamed(text("还有两个问题："), call("q2", "ask_questions", two)),
        streamed(text("明白了。")),
      ],
    });
    try {
      await s.send("我想开始跑步");
      const first = s.page.getByTestId("card-question_card").first();
      await first.getByRole("button", { name: "早上" }).click();
      await s.page.getByTestId("card-question_card").nth(1).waitFor();

      const second = s.page.getByTestId("card-question_card").nth(1);
      const submit = second.getByRole("button", { name: /还有 \d 题没答|发送回答/ });
      assert.equal(await submit.textContent(), "还有 2 题没答");
      await second.getByRole("button", { name: "我自己说" }).click();
      await second.getByRole("textbox", { name: /每次多久/ }).fill("  40 分钟左右。 ");
      assert.equal(await submit.textContent(), "还有 1 题没答");
      await second.getByRole("textbox", { name: /不能排的时间/ }).fill("周五晚上！");
      assert.equal(await submit.textContent(), "发送回答");
      await submit.click();
      await s.page.getByTestId("message-assistant").filter({ hasText: "明白了。" }).waitFor();

      // Answers are never shown as messages; the cards read them back.
      assert.deepEqual(await s.page.getByTestId("message-user").allTextContents(), ["我想开始跑步"]);
      await first.getByText("已回答").waitFor();
      assert.match(await first.textContent(), /每天几点方便？早上/);
      assert.match(await second.textContent(), /每次多久？40 分钟左右/);
      assert.match(await second.textContent(), /有什么不能排的时间？周五晚上/);

      const hidden = (await storedMessages(s.app)).filter((m) => m.role === "user" && m.payload?.hidden === true);
      assert.deepEqual(
        hidden.map((m) => m.content),
        ["每天几点方便 → 早上", "每次多久 → 40 分钟左右\n有什么不能排的时间 → 周五晚上"],
      );
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  test("an error frame marks the message failed; retry sends it again", async () => {
    const s = await chatSession("chat-retry", {
      router: [route("chat", false), route("chat", false)],
      main: [unavailable, unavailable, unavailable, streamed(text("这次好了。"))],
    });
    try {
      await s.send("在吗");
      const error = s.page.getByTestId("message-error");
      await error.waitFor({ timeout: 30_000 });
      await s.page.getByRole("button", { name: "重试" }).click();
      await s.page.getByTestId("message-assistant").filter({ hasText: "这次好了。" }).waitFor({ timeout: 30_000 });
      assert.deepEqual(await s.page.getByTestId("message-user").allTextContents(), ["在吗"]);
    } finally {
      await s.close();
    }
  });

  test("a reply cut off before done, and a 429 without a message, show their texts", async () => {
    let n = 0;
    const service = await remoteService((req, res) => {
      n += 1;
      if (n === 1) {
        res.writeHead(202, { "Content-Type": "text/event-stream" });
        res.write('id: 1\nevent: accepted\ndata: {"request_id":"r","conversation_id":"c","seq":1}\n\n');
        res.end('id: 2\nevent: delta\ndata: {"seq":2,"text":"说到一半","attempt":0}\n\n');
      } else {
        res.writeHead(429, { "Content-Type": "application/json" });
        res.end('{"error":{}}');
      }
    });
    const s = await chatSession("chat-broken", null, { env: { TARVO_AI_ORIGIN: service.origin } });
    try {
      await s.send("第一条");
      await s.page.getByTestId("message-error").filter({ hasText: "回复没有完整收到，请重试" }).waitFor();
      await s.send("第二条");
      await s.page.getByTestId("message-error").filter({ hasText: "请求太频繁了，稍等一下再试" }).waitFor();
    } finally {
      await s.close();
      await service.close();
    }
  });

  test("a message typed while a reply streams is sent after it", async () => {
    const s = await chatSession("chat-queue", {
      router: [route("chat", false), route("chat", false)],
      main: [streamed(text("第一段"), pause(1500), text("回复完毕")), streamed(text("第二个回复"))],
    });
    try {
      await s.send("第一个问题");
      await s.page.getByTestId("message-assistant").filter({ hasText: "第一段" }).waitFor();
      await s.send("第二个问题");
      await s.page.getByText(/1 条消息排队中/).waitFor();
      await s.page.getByTestId("message-assistant").filter({ hasText: "第二个回复" }).waitFor();
      const messages = await until(async () => {
        const m = await storedMessages(s.app);
        return m.length === 4 && m;
      }, "four stored messages");
      assert.deepEqual(
        messages.map((m) => m.content),
        ["第一个问题", "第一段回复完毕", "第二个问题", "第二个回复"],
      );
    } finally {
      await s.close();
    }
  });
});
