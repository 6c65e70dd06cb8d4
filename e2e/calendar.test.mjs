// The calendar against the real app: records written through the bridge,
// edits made with the mouse and keyboard on the page, and the stored records
// read back after every step.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { ZONE, addDays, at, block, calendarSession, dragOnto, fixed, plan, putPlans, putShared, solvedPlan, stored, today } from "./lib/calendar.mjs";
import { seriousA11yFindings, until } from "./lib/tarvo.mjs";

const SHOTS = process.env.TARVO_SCREENSHOTS ?? path.resolve(import.meta.dirname, "../build/screenshots");

const math = () =>
  plan("p-math", "考研数学", [
    block("m1", "微积分", at("09:00"), at("10:00")),
    block("m2", "线性代数", at("15:00"), at("16:00")),
  ]);
const run = () => plan("p-run", "跑步训练", [block("r1", "晨跑", at("11:00"), at("12:00"), { category: "fitness" })]);

async function seedTwoPlans(app) {
  await putPlans(app, [math(), run()]);
  await putShared(app, [fixed("s-class", "英语课", at("13:00"), at("14:00"))]);
}

const blockOf = async (app, planId, id) => (await stored(app, "plans")).find((p) => p.id === planId)?.blocks.find((b) => b.id === id);

const clock = (instant) => new Intl.DateTimeFormat("en-GB", { timeZone: ZONE, hour: "2-digit", minute: "2-digit", hour12: false }).format(new Date(instant));

describe("calendar view", () => {
  test("a drop onto another plan's block is refused with the conflict sentence; 仍然安排 places it; Ctrl+Z undoes it", async () => {
    const s = await calendarSession("cal-drag", seedTwoPlans);
    try {
      for (const id of ["m1", "m2", "r1", "s-class"]) await s.entry(id).waitFor();
      assert.match(await s.label("s-class"), /英语课 · 13:00–14:00 · 固定日程/);

      await dragOnto(s.page, s.entry("m1"), s.entry("r1"));
      const toast = s.page.getByTestId("toast");
      await toast.filter({ hasText: "冲突" }).waitFor();
      assert.equal(await toast.locator(".toast-text").textContent(), `${today()}「微积分」与「晨跑」冲突，请先确认调整方式`);
      assert.equal((await blockOf(s.app, "p-math", "m1")).start_utc, at("09:00"));
      // The refused block is drawn where it was.
      assert.match(await s.label("m1"), /09:00–10:00/);

      await toast.getByRole("button", { name: "仍然安排" }).click();
      const forced = await until(async () => {
        const b = await blockOf(s.app, "p-math", "m1");
        return b.start_utc !== at("09:00") && b;
      }, "the forced move");
      // Where the mouse let go, snapped to a quarter hour, and overlapping the run.
      assert.ok(Date.parse(forced.start_utc) < Date.parse(at("12:00")) && Date.parse(forced.end_utc) > Date.parse(at("11:00")));
      await s.page.getByTestId("notice").filter({ hasText: `已移到 ${clock(forced.start_utc)}–${clock(forced.end_utc)}「微积分」` }).waitFor();

      await s.page.keyboard.press("Control+z");
      await until(async () => (await blockOf(s.app, "p-math", "m1")).start_utc === at("09:00"), "the undone move");
      await s.page.getByTestId("notice").filter({ hasText: "已撤销" }).waitFor();
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  test("complete and snooze from the event panel, each with undo; the stored records match the calendar after a reload", async () => {
    const s = await calendarSession("cal-panel", seedTwoPlans);
    try {
      await s.entry("m2").click();
      const panel = s.page.getByTestId("event-panel");
      await panel.getByRole("button", { name: "完成" }).click();
      await until(async () => (await blockOf(s.app, "p-math", "m2")).status === "completed", "the completed block");
      await s.page.locator('[data-entry-id="m2"].cal-done').waitFor();
      await s.page.getByTestId("notice").last().getByRole("button", { name: "撤销" }).click();
      await until(async () => (await blockOf(s.app, "p-math", "m2")).status === undefined, "the undone completion");

      const before = (await blockOf(s.app, "p-math", "m2")).start_utc;
      await s.entry("m2").click();
      await panel.getByRole("button", { name: "推迟" }).click();
      await panel.getByRole("button", { name: "30 分钟" }).click();
      const moved = await until(async () => {
        const b = await blockOf(s.app, "p-math", "m2");
        return b.start_utc !== before && b;
      }, "the snoozed block");
      assert.ok(Date.parse(moved.start_utc) >= Date.parse(before) + 30 * 60_000);
      await s.page.getByTestId("notice").filter({ hasText: "已推迟「线性代数」" }).waitFor();
      const moves = (await s.app.call("Get", "kv", "mobile_moves")).body.result.value;
      assert.equal(moves.moves.at(-1).kind, "snooze");

      // What is stored for the day is exactly what the day view draws, at the stored times.
      await s.page.reload();
      await s.page.getByTestId("nav-calendar").click();
      await s.page.getByTestId("calendar").waitFor();
      await s.page.keyboard.press("d");
      await s.page.keyboard.press("t");
      await s.entry("m1").waitFor();
      const day = today();
      const plans = await stored(s.app, "plans");
      const shared = await stored(s.app, "shared");
      const onDay = (b) => new Intl.DateTimeFormat("en-CA", { timeZone: ZONE }).format(new Date(b.start_utc)) === day;
      const expected = [...plans.flatMap((p) => p.blocks), ...shared].filter(onDay).filter((b) => b.status !== "cancelled");
      const drawn = await s.page
        .locator("[data-entry-id]")
        .evaluateAll((els) => els.map((el) => [el.dataset.entryId, el.querySelector(".cal-event-body").title]));
      assert.deepEqual(drawn.map(([id]) => id).sort(), expected.map((b) => b.id).sort());
      for (const b of expected) {
        const label = drawn.find(([id]) => id === b.id)[1];
        assert.ok(label.includes(`${clock(b.start_utc)}–${clock(b.end_utc)}`), `${b.id}: ${label}`);
      }
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  test("selecting empty time in the day view creates an event on the shared calendar", async () => {
    const s = await calendarSession("cal-select", seedTwoPlans);
    try {
      await s.page.keyboard.press("d");
      await s.page.keyboard.press("t");
      const from = await s.page.locator('.fc-timegrid-slot-lane[data-time="17:00:00"]').boundingBox();
      const to = await s.page.locator('.fc-timegrid-slot-lane[data-time="17:30:00"]').boundingBox();
      await s.page.mouse.move(from.x + from.width / 2, from.y + 4);
      await s.page.mouse.down();
      await s.page.mouse.move(to.x + to.width / 2, to.y + to.height - 4, { steps: 8 });
      await s.page.mouse.up();
      const panel = s.page.getByTestId("event-panel");
      await panel.getByRole("heading", { name: "新建日程" }).waitFor();
      assert.equal(await panel.locator(".cal-panel-time").textContent(), "17:00–18:00");
      await panel.getByRole("textbox", { name: "标题" }).fill("看牙医");
      await panel.getByRole("button", { name: "创建日程" }).click();
      const added = await until(async () => (await stored(s.app, "shared")).find((b) => b.title === "看牙医"), "the new event");
      assert.deepEqual([added.start_utc, added.end_utc], [at("17:00"), at("18:00")]);
      await s.entry(added.id).waitFor();
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  test("a plan opened from its chip is deleted with undo", async () => {
    const s = await calendarSession("cal-plan", seedTwoPlans);
    try {
      await s.page.getByRole("button", { name: "打开计划「跑步训练」" }).click();
      await s.page.getByRole("heading", { name: "跑步训练" }).waitFor();
      await s.page.getByText("完成").first().waitFor();
      await s.page.getByRole("button", { name: "删除计划" }).click();
      await s.page.getByRole("heading", { name: "已删除计划「跑步训练」" }).waitFor();
      await until(async () => !(await stored(s.app, "plans")).some((p) => p.id === "p-run"), "the removed plan");

      await s.page.getByRole("button", { name: "撤销删除" }).click();
      await s.page.getByRole("heading", { name: "跑步训练" }).waitFor();
      const back = (await stored(s.app, "plans")).find((p) => p.id === "p-run");
      assert.equal(back.version, 2);
      assert.deepEqual(back.blocks.map((b) => b.id), ["r1"]);
      await s.page.getByRole("button", { name: "返回日历" }).first().click();
      await s.entry("r1").waitFor();
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  test("a plan kept in another zone is re-planned in the display zone, with undo", async () => {
    const trip = plan("p-trip", "柏林行程", [block("t1", "整理笔记", at("16:00"), at("17:00"))], { timezone: "Europe/Berlin" });
    const s = await calendarSession("cal-zone", (app) => putPlans(app, [trip]));
    try {
      await s.page.getByRole("button", { name: "打开计划「柏林行程」" }).click();
      await s.page.getByText(`这个计划按 Europe/Berlin 安排，当前显示时区是 ${ZONE}。`).waitFor();
      await s.page.getByRole("button", { name: "按当前时区重排" }).click();
      await until(async () => (await stored(s.app, "plans"))[0].timezone === ZONE, "the re-planned plan");
      await s.page.getByRole("button", { name: "按当前时区重排" }).waitFor({ state: "detached" });
      await s.page.getByTestId("notice").last().getByRole("button", { name: "撤销" }).click();
      await until(async () => (await stored(s.app, "plans"))[0].timezone === "Europe/Berlin", "the undone zone change");
      await s.page.getByRole("button", { name: "按当前时区重排" }).waitFor();
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  test("day, week and month views with several plans and the shared calendar, in both themes at both sizes", async () => {
    const seed = async (app) => {
      const d = today();
      const own = [
        block("m1", "微积分：极限与连续的综合练习", at("08:00"), at("09:30"), { status: "completed" }),
        block("m2", "线性代数", at("15:00"), at("16:00"), { pinned: true }),
        block("m3", "错题复盘", at("10:00", addDays(d, 1)), at("11:00", addDays(d, 1)), { status: "skipped" }),
        block("m4", "概率论", at("19:00", addDays(d, 2)), at("20:30", addDays(d, 2))),
      ];
      const runs = [
        block("r1", "晨跑", at("07:00"), at("07:45"), { category: "fitness", parallel_with: ["r2"] }),
        block("r2", "听播客", at("07:00"), at("07:45"), { category: "reading" }),
        block("r3", "力量训练", at("18:00", addDays(d, 1)), at("19:00", addDays(d, 1)), { category: "fitness" }),
      ];
      const shared = [
        fixed("s-class", "英语课", at("13:00"), at("14:00")),
        fixed("s-meet", "组会", at("10:00", addDays(d, 2)), at("11:30", addDays(d, 2))),
        block("busy-p-1", "午休", at("12:00", addDays(d, 1)), at("13:00", addDays(d, 1)), { category: "rest" }),
        block("s-dinner", "和朋友吃饭", at("18:30", addDays(d, 3)), at("20:00", addDays(d, 3)), { category: "life" }),
      ];
      const reading = await solvedPlan(
        app,
        "p-read",
        "每日阅读",
        { key: "read", title: "读书 30 分钟", category: "reading", duration_min: 30, frequency: { type: "daily" } },
        [...own, ...runs, ...shared],
      );
      await putPlans(app, [plan("p-math", "考研数学", own), plan("p-run", "跑步训练", runs), reading]);
      await putShared(app, shared);
    };
    const s = await calendarSession("cal-shots", seed);
    try {
      await s.entry("r1").waitFor();
      assert.match(await s.label("r1"), /^晨跑 \+ 听播客/);
      assert.equal(await s.entry("busy-p-1").getAttribute("class").then((c) => c.includes("cal-busy")), true);
      mkdirSync(SHOTS, { recursive: true });
      for (const theme of ["dark", "light"]) {
        await s.page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
        for (const [key, view] of [["d", "day"], ["w", "week"], ["m", "month"]]) {
          await s.page.keyboard.press(key);
          for (const [w, h] of [[960, 620], [1400, 900]]) {
            await s.page.setViewportSize({ width: w, height: h });
            await s.page.waitForTimeout(150);
            const scroll = await s.page.evaluate(() => document.documentElement.scrollWidth > document.documentElement.clientWidth);
            assert.equal(scroll, false, `horizontal scroll in ${view} at ${w}x${h}`);
            await s.page.screenshot({ path: path.join(SHOTS, `calendar-${view}-${theme}-${w}x${h}.png`) });
          }
        }
        await s.page.keyboard.press("w");
        assert.deepEqual(await seriousA11yFindings(s.page), [], `axe findings in the ${theme} theme`);
        await s.entry("m2").click();
        await s.page.getByTestId("event-panel").waitFor();
        assert.deepEqual(await seriousA11yFindings(s.page), [], `axe findings with the panel in the ${theme} theme`);
        await s.page.screenshot({ path: path.join(SHOTS, `calendar-panel-${theme}-1400x900.png`) });
        await s.page.getByRole("button", { name: "关闭" }).click();
        await s.page.getByRole("button", { name: "打开计划「考研数学」" }).click();
        await s.page.getByRole("heading", { name: "考研数学" }).waitFor();
        assert.deepEqual(await seriousA11yFindings(s.page), [], `axe findings in the plan view, ${theme} theme`);
        for (const [w, h] of [[960, 620], [1400, 900]]) {
          await s.page.setViewportSize({ width: w, height: h });
          await s.page.screenshot({ path: path.join(SHOTS, `plan-${theme}-${w}x${h}.png`) });
        }
        await s.page.getByRole("button", { name: "返回日历" }).click();
        await s.page.getByTestId("calendar").waitFor();
      }
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  test("without plans the calendar says how to start", async () => {
    const s = await calendarSession("cal-empty", async () => {});
    try {
      const empty = s.page.getByTestId("calendar-empty");
      await empty.getByRole("heading", { name: "还没有计划" }).waitFor();
      for (const theme of ["dark", "light"]) {
        await s.page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
        await s.page.screenshot({ path: path.join(SHOTS, `calendar-empty-${theme}-1400x900.png`) });
        assert.deepEqual(await seriousA11yFindings(s.page), []);
      }
      await empty.getByRole("button", { name: "去对话" }).click();
      await s.page.locator('main section[aria-label="对话"]').waitFor();
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });
});
