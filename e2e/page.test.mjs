// The page served by `tarvo --web`, driven in Chromium.

import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { after, before, describe, test } from "node:test";
import { launchBrowser, skipFirstRun, startApp, tempDir } from "./lib/tarvo.mjs";

// A plan record the page accepts as one.
const plan = (id, title) => ({
  id,
  title,
  horizon_start: "2026-12-14",
  horizon_days: 7,
  timezone: "Asia/Shanghai",
  status: "active",
  version: 1,
  created_at: "2026-12-14T00:00:00Z",
  updated_at: "2026-12-14T00:00:00Z",
  task_defs: [],
  constraints: [],
  blocks: [],
});

describe("the page in the browser back-end", () => {
  let app;
  let browser;
  let page;
  let dataDir;

  before(async () => {
    dataDir = tempDir("page");
    app = await startApp({ dataDir, env: { TARVO_TEST_NOTIFY_ON_USR1: "1" } });
    assert.ok(app.url, `tarvo did not start: ${JSON.stringify(app)}`);
    await skipFirstRun(app);
    browser = await launchBrowser();
    page = await browser.context.newPage();
  });

  after(async () => {
    await browser?.close();
    const code = await app?.stop?.();
    rmSync(dataDir, { recursive: true, force: true });
    assert.equal(code, 0);
  });

  const view = (label) => page.locator(`main section[aria-label="${label}"]`);
  const current = () => page.locator('.sidebar [aria-current="page"] .nav-label').textContent();

  test("loads, takes the token out of the address and switches views", async () => {
    await page.goto(app.url);
    assert.equal(await page.title(), "Tarvo");
    assert.equal(await page.locator("html").getAttribute("lang"), "zh-CN");
    await view("今天").waitFor();
    assert.equal(new URL(page.url()).hash, "");

    for (const [id, label] of [["chat", "对话"], ["calendar", "日历"], ["review", "回顾"], ["today", "今天"]]) {
      await page.getByTestId(`nav-${id}`).click();
      await view(label).waitFor();
      assert.equal(await current(), label);
    }
    for (const [key, label] of [["Control+Digit3", "日历"], ["Control+Digit2", "对话"], ["Control+Digit4", "回顾"], ["Control+Digit1", "今天"]]) {
      await page.keyboard.press(key);
      await view(label).waitFor();
      assert.equal(await current(), label);
    }
    // An ordinary browser tab has no window operations to offer.
    assert.equal(await page.getByRole("button", { name: "关闭" }).count(), 0);
  });

  test("shows the application's version", async () => {
    await page.getByTestId("nav-settings").click();
    await page.getByTestId("app-version").filter({ hasText: "0.1.6" }).waitFor();
    assert.equal(await page.getByTestId("app-version").textContent(), "0.1.6");
  });

  test("a record written through the bridge is read back after a reload", async () => {
    const record = plan("plan-1", "晨跑计划");
    const written = await page.evaluate(async (record) => {
      const token = sessionStorage.getItem("tarvo:bridge-token");
      const res = await fetch("/bridge/call", {
        method: "POST",
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
        body: JSON.stringify({
          method: "main.App.Write",
          args: [[{ store: "plans", key: "plan-1", value: record }], null],
        }),
      });
      return [res.status, await res.json()];
    }, record);
    assert.deepEqual(written, [200, { result: true }]);

    await page.reload();
    await view("今天").waitFor();
    await page.getByTestId("nav-settings").click();
    await page.getByTestId("plan-count").filter({ hasText: "1 个" }).waitFor();
    const read = await page.evaluate(async () => {
      const token = sessionStorage.getItem("tarvo:bridge-token");
      const res = await fetch("/bridge/call", {
        method: "POST",
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
        body: JSON.stringify({ method: "main.App.Get", args: ["plans", "plan-1"] }),
      });
      return res.json();
    });
    assert.deepEqual(read, { result: { key: "plan-1", value: record } });
  });

  test('"tarvo:storage" from the app makes the page reload its data', async () => {
    // A fresh load whose event stream is seen to open.
    const stream = page.waitForResponse((r) => r.url().endsWith("/bridge/events") && r.status() === 200);
    await page.reload();
    await stream;
    await page.getByTestId("nav-settings").click();
    await page.getByTestId("plan-count").filter({ hasText: "1 个" }).waitFor();

    // A change behind the page's back: the page does not know of it yet.
    const wrote = await app.call("Write", [{ store: "plans", key: "plan-2", value: plan("plan-2", "读书计划") }], null);
    assert.deepEqual(wrote, { status: 200, body: { result: true } });
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await page.getByTestId("plan-count").textContent(), "1 个");

    process.kill(app.pid, "SIGUSR1");
    await page.getByTestId("plan-count").filter({ hasText: "2 个" }).waitFor({ timeout: 10_000 });
  });
});
