// The Today view, the weekly review and the command palette against the real
// app, with plans written through the bridge. The display zone is chosen so
// that it is about noon there whenever the tests run, which keeps every
// seeded block on the same local day.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { launchBrowser, seriousA11yFindings, skipFirstRun, startApp, tempDir, until, watchConsole } from "./lib/tarvo.mjs";

const SHOTS = process.env.TARVO_SCREENSHOTS ?? path.resolve(import.meta.dirname, "../build/screenshots");
const MIN = 60_000;
const DAY = 24 * 60 * MIN;

/** A fixed-offset zone in which the current hour is about 12. */
function noonZone(now = new Date()) {
  const offset = 12 - now.getUTCHours();
  return offset === 0 ? "Etc/GMT" : `Etc/GMT${offset > 0 ? "-" : "+"}${Math.abs(offset)}`;
}

const iso = (ms) => new Date(ms).toISOString();

function block(id, title, fromMin, lengthMin, extra = {}) {
  const start = Date.now() + fromMin * MIN;
  return { id, title, category: "study", start_utc: iso(start), end_utc: iso(start + lengthMin * MIN), priority: "mid", pinned: false, origin: "manual", ...extra };
}

function plan(id, title, zone, blocks, taskTitles = ["背单词"]) {
  const today = new Date().toISOString().slice(0, 10);
  return {
    id,
    title,
    horizon_start: iso(Date.now() - 14 * DAY).slice(0, 10),
    horizon_days: 28,
    timezone: zone,
    status: "active",
    version: 1,
    created_at: `${today}T00:00:00.000Z`,
    updated_at: `${today}T00:00:00.000Z`,
    task_defs: taskTitles.map((t, n) => ({ key: `t${n}`, title: t, category: "study", duration_min: 60, priority: "mid" })),
    constraints: [],
    blocks,
  };
}

async function session(name, { plans = [], moves = null, viewport = { width: 1400, height: 900 } } = {}) {
  const zone = noonZone();
  const app = await startApp({ dataDir: tempDir(name) });
  if (!app.url) throw new Error(`tarvo did not start: ${JSON.stringify(app)}`);
  // The whole day is awake time, so free slots exist whatever the hour.
  await skipFirstRun(app, { wakeAt: "00:00", sleepAt: "23:59" });
  const writes = plans.map((p) => ({ store: "plans", key: p.id, value: p }));
  if (moves) writes.push({ store: "kv", key: "mobile_moves", value: moves });
  if (writes.length > 0) {
    const res = await app.call("Write", writes, null);
    assert.equal(res.status, 200, JSON.stringify(res.body));
  }
  const browser = await browserFor(zone);
  const page = await browser.context.newPage();
  await page.setViewportSize(viewport);
  const errors = watchConsole(page);
  await page.goto(app.url);
  await page.getByTestId("today-status").waitFor();
  return {
    app,
    page,
    errors,
    zone,
    async plan(id) {
      return (await app.call("Get", "plans", id)).body.result.value;
    },
    async close() {
      await browser.close();
      await app.stop();
    },
  };
}

async function browserFor(zone) {
  const browser = await launchBrowser();
  await browser.context.addInitScript((z) => localStorage.setItem("tarvo_user_tz", z), zone);
  return browser;
}

async function screenshots(page, view) {
  mkdirSync(SHOTS, { recursive: true });
  for (const theme of ["dark", "light"]) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    for (const [w, h] of [
      [960, 620],
      [1400, 900],
    ]) {
      await page.setViewportSize({ width: w, height: h });
      await page.screenshot({ path: path.join(SHOTS, `${view}-${theme}-${w}x${h}.png`) });
      const overflow = await page.evaluate(() => {
        const main = document.querySelector("main");
        return main.scrollWidth - main.clientWidth;
      });
      assert.ok(overflow <= 0, `${view} scrolls sideways by ${overflow}px at ${w}×${h}`);
    }
    assert.deepEqual(await seriousA11yFindings(page), [], `axe findings on ${view} in the ${theme} theme`);
  }
  await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
  await page.setViewportSize({ width: 1400, height: 900 });
}

const blockOf = (p, id) => p.blocks.find((b) => b.id === id);

describe("today", () => {
  test("complete and snooze the next item, the overdue card's skip-all and catch-up, each with undo", async () => {
    const zone = noonZone();
    const s = await session("today-ops", {
      plans: [
        plan("p1", "考研英语", zone, [
          block("done", "晨读", -300, 30, { status: "completed" }),
          block("late-1", "背单词", -180, 60),
          block("late-2", "听力", -110, 50),
          block("next", "阅读理解", 60, 60),
          block("later", "作文", 180, 30),
        ]),
      ],
    });
    const { page } = s;
    try {
      assert.equal(await page.getByTestId("today-status").textContent(), "有 2 件过了时间还没做，下面可以一键重排。");
      const overdue = page.getByTestId("today-overdue");
      await overdue.getByRole("heading", { name: "过了时间还没做 · 2" }).waitFor();
      // 60 minutes shorten to 30; 50 to 25.
      await overdue.getByRole("button", { name: "缩短到 30 分钟" }).waitFor();
      await overdue.getByRole("button", { name: "缩短到 25 分钟" }).waitFor();
      assert.match(await page.getByTestId("today-progress").textContent(), /1\/5.*连续 1 天/);

      const next = page.getByTestId("today-next");
      assert.match(await next.textContent(), /接下来 · (1 小时后|59 分钟后)阅读理解/);
      await screenshots(page, "today");

      await next.getByRole("button", { name: "完成了" }).click();
      await page.getByTestId("notice").filter({ hasText: "「阅读理解」完成了" }).waitFor();
      assert.equal(blockOf(await s.plan("p1"), "next").status, "completed");

      await next.filter({ hasText: "作文" }).waitFor();
      await next.getByRole("button", { name: "推迟 30 分钟" }).click();
      await page.getByTestId("notice").filter({ hasText: "已推迟「作文」" }).waitFor();
      const before = Date.parse(block("x", "", 180, 30).start_utc);
      const moved = Date.parse(blockOf(await s.plan("p1"), "later").start_utc);
      assert.ok(moved >= before + 25 * MIN, "snoozed by at least the delay");
      await page.getByTestId("notice").filter({ hasText: "已推迟「作文」" }).getByRole("button", { name: "撤销" }).click();
      await page.getByTestId("notice").filter({ hasText: "已撤销" }).waitFor();
      assert.ok(Math.abs(Date.parse(blockOf(await s.plan("p1"), "later").start_utc) - before) < 2 * MIN);

      await overdue.getByRole("button", { name: "全部跳过" }).click();
      const dialog = page.getByRole("dialog", { name: "把 2 件逾期的安排都标为跳过？" });
      await dialog.getByText("跳过会记进回顾（和删除不同），可以撤销。").waitFor();
      await dialog.getByRole("button", { name: "全部跳过" }).click();
      await page.getByTestId("notice").filter({ hasText: "已跳过 2 件" }).waitFor();
      await overdue.waitFor({ state: "detached" });
      const skipped = await s.plan("p1");
      assert.deepEqual([blockOf(skipped, "late-1").status, blockOf(skipped, "late-2").status], ["skipped", "skipped"]);
      // Ctrl+Z takes back the latest change, as the notice's button would.
      await page.keyboard.press("Control+z");
      await overdue.waitFor();

      await overdue.getByRole("button", { name: "智能重排" }).click();
      const catchUp = page.getByRole("dialog", { name: "把 2 件逾期的安排重新排进空档？" });
      assert.match(await catchUp.textContent(), /「背单词」今天 \d\d:\d\d → 今天 \d\d:\d\d/);
      await catchUp.getByRole("button", { name: "先不动" }).click();
      await catchUp.waitFor({ state: "detached" });
      await overdue.getByRole("button", { name: "智能重排" }).click();
      await page.getByRole("dialog").getByRole("button", { name: "重排 2 件" }).click();
      await page.getByTestId("notice").filter({ hasText: /已重排 2 件，最早 今天 \d\d:\d\d/ }).waitFor();
      const caught = await s.plan("p1");
      for (const id of ["late-1", "late-2"]) assert.ok(Date.parse(blockOf(caught, id).start_utc) >= Date.now() - 15 * MIN, `${id} moved ahead`);
      await overdue.waitFor({ state: "detached" });
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  test("an empty day offers example goals that open the chat with them", async () => {
    const s = await session("today-empty");
    const { page } = s;
    try {
      assert.equal(await page.getByTestId("today-status").textContent(), "说一个想坚持的事，我来帮你排进日历，到点提醒你。");
      const empty = page.getByTestId("today-empty");
      await empty.getByRole("heading", { name: "从一个目标开始" }).waitFor();
      assert.equal(await empty.getByRole("button").count(), 4);
      await screenshots(page, "today-empty");
      const goal = empty.getByRole("button").first();
      const text = await goal.textContent();
      await goal.click();
      assert.equal(await page.getByRole("textbox", { name: "消息" }).inputValue(), text);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });
});

/** Local date arithmetic in the fixed-offset zone of noonZone(). */
function localClock(now = new Date()) {
  const offsetMs = (12 - now.getUTCHours()) * 60 * MIN;
  const localToday = new Date(now.getTime() + offsetMs).toISOString().slice(0, 10);
  const weekday = new Date(`${localToday}T12:00:00Z`).getUTCDay();
  const day = (n) => new Date(Date.parse(`${localToday}T12:00:00Z`) + n * DAY).toISOString().slice(0, 10);
  // Monday of last week, as days from today.
  const lastMonday = -((weekday + 6) % 7) - 7;
  return { day, lastMonday, at: (date, clock) => iso(Date.parse(`${date}T${clock}:00Z`) - offsetMs) };
}

function blockAt(id, title, start, lengthMin, extra = {}) {
  return { ...block(id, title, 0, lengthMin, extra), start_utc: start, end_utc: iso(Date.parse(start) + lengthMin * MIN) };
}

describe("review", () => {
  test("last week's counts and suggestions, and the request handed to the chat", async () => {
    const zone = noonZone();
    const { day, lastMonday, at } = localClock();
    const [mon, tue, wed] = [0, 1, 2].map((n) => day(lastMonday + n));
    const s = await session("review", {
      plans: [
        plan("p1", "健身", zone, [
          blockAt("r1", "跑步", at(mon, "07:00"), 30, { status: "completed", actual_duration_min: 45, category: "fitness" }),
          blockAt("r2", "跑步", at(tue, "07:00"), 30, { status: "completed", actual_duration_min: 50, category: "fitness" }),
          blockAt("r3", "跑步", at(wed, "07:00"), 30, { status: "skipped", category: "fitness" }),
          blockAt("r4", "拉伸", at(wed, "20:00"), 30, { category: "fitness" }),
        ]),
      ],
      moves: { since: iso(Date.now() - 60 * DAY), moves: [{ at: iso(Date.now() - 7 * DAY), title: "拉伸", from: at(tue, "20:00"), kind: "snooze" }] },
    });
    const { page } = s;
    try {
      await page.getByTestId("nav-review").click();
      const view = page.locator('main section[aria-label="回顾"]');
      await view.getByText("上周").waitFor();
      assert.match(await view.textContent(), /完成率50%已到时间 4 次，完成 2 次/);
      assert.match(await view.textContent(), /整体进度2\/4跳过 1 · 错过 1/);
      assert.equal(
        await page.getByTestId("review-suggestions").getByRole("listitem").textContent(),
        "提示已到时间的 4 次里完成了 2 次（50%）。没做成的「跑步」「拉伸」各只出现一两次，还看不出固定规律，再记录几天会更准。",
      );
      await screenshots(page, "review");

      await page.getByTestId("review-ask").click();
      const request = await page.getByRole("textbox", { name: "消息" }).inputValue();
      const md = (date) => `${Number(date.slice(5, 7))}月${Number(date.slice(8, 10))}日`;
      assert.equal(
        request,
        [
          `回顾 ${md(mon)} – ${md(day(lastMonday + 6))}：已到时间的 4 次安排完成 2 次、跳过 1 次、错过 1 次。`,
          "分时段完成：上午（12 点前） 2/3，晚上（18 点后） 0/1。",
          "没做成较多的：「跑步」1/3，「拉伸」1/1。",
          "推迟 1 次，最多的是「拉伸」1 次。",
          "填了实际用时的 2 次：计划 60 分钟，实际 95 分钟。",
          "请据此给出下周的调整建议，先给我看改前改后，确认后再改。",
        ].join("\n"),
      );

      await page.getByTestId("nav-review").click();
      await view.getByRole("button", { name: "下一周" }).click();
      await view.getByText("本周").waitFor();
      assert.equal(await view.getByRole("button", { name: "下一周" }).isDisabled(), true);
      await view.getByRole("button", { name: "上一周" }).click();
      await view.getByRole("button", { name: "上一周" }).click();
      await page.getByTestId("review-empty").waitFor();
      assert.equal(await page.getByTestId("review-ask").isDisabled(), true);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });
});

describe("palette", () => {
  test("Ctrl+K jumps to a view, finds a plan and a block, and asks Tarvo", async () => {
    const zone = noonZone();
    const s = await session("palette", { plans: [plan("p1", "考研英语", zone, [block("b1", "英语阅读", 60, 60)])] });
    const { page } = s;
    const palette = page.getByTestId("palette");
    const field = page.getByRole("combobox", { name: "搜索命令、计划和安排" });
    try {
      await page.keyboard.press("Control+k");
      await field.waitFor();
      assert.equal(await field.evaluate((el) => el === document.activeElement), true);
      await screenshotsWithPalette(page);

      await field.fill("回顾");
      await page.keyboard.press("Enter");
      await palette.waitFor({ state: "detached" });
      await page.locator('main section[aria-label="回顾"]').waitFor();

      await page.keyboard.press("Control+k");
      await field.fill("考研");
      const options = palette.getByRole("option");
      assert.deepEqual(await options.allTextContents(), ["计划考研英语", "提问问 Tarvo：考研Ctrl Enter"]);
      await field.fill("英语");
      assert.deepEqual((await options.allTextContents()).slice(0, 2).map((t) => t.slice(0, 6)), ["安排英语阅读", "计划考研英语"]);
      await page.keyboard.press("ArrowDown");
      assert.match(await palette.getByRole("option", { selected: true }).textContent(), /考研英语/);
      await page.keyboard.press("Escape");
      await palette.waitFor({ state: "detached" });

      await page.keyboard.press("Control+k");
      await field.fill("下周想多练口语");
      await page.keyboard.press("Control+Enter");
      await page.locator('main section[aria-label="对话"]').waitFor();
      // The composer is filled once the chat view has mounted.
      const composer = page.getByRole("textbox", { name: "消息" });
      await until(async () => (await composer.inputValue()) === "下周想多练口语", "the asked text in the composer");
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });
});

/** The palette over Today, in both themes and sizes. */
async function screenshotsWithPalette(page) {
  await page.getByRole("combobox").fill("英");
  await screenshots(page, "palette");
  await page.getByRole("combobox").fill("");
}
