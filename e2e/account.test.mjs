// Accounts, synchronisation and updates against the real app: the fake sync
// service signs the page in and stores what it pushes; the fake update
// service offers a package, once with a wrong digest and once for real.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { TARVO_BIN, launchBrowser, seriousA11yFindings, skipFirstRun, startApp, tempDir, until, watchConsole } from "./lib/tarvo.mjs";

const SHOTS = process.env.TARVO_SCREENSHOTS ?? path.resolve(import.meta.dirname, "../build/screenshots");
const BIN_DIR = path.dirname(TARVO_BIN);
const LOGIN_CODE = "246810";
const EMAIL = "li@example.com";

/** Runs one of the fake services until stop(); resolves once it prints its origin. */
async function startFake(program, args) {
  const proc = spawn(path.join(BIN_DIR, program), args, { stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  let err = "";
  proc.stderr.on("data", (d) => (err += d));
  const origin = await new Promise((resolve, reject) => {
    proc.stdout.on("data", (d) => {
      out += d;
      const m = /^fake-\w+: (\S+)\n/m.exec(out);
      if (m) resolve(m[1]);
    });
    proc.on("exit", (code) => reject(new Error(`${program} exited with ${code}: ${err}`)));
  });
  return {
    origin,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill("SIGTERM");
        await once(proc, "exit");
      }
    },
  };
}

/** The app and a browser page on it; the page's sync service is `serviceOrigin` when given. */
async function openApp(name, { env = {}, serviceOrigin, dataDir = tempDir(name) } = {}) {
  const app = await startApp({ dataDir, env });
  if (!app.url) throw new Error(`tarvo did not start: ${JSON.stringify(app)}`);
  await skipFirstRun(app);
  const browser = await launchBrowser();
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1400, height: 900 });
  const errors = watchConsole(page);
  if (serviceOrigin) await page.addInitScript((o) => localStorage.setItem("tarvo:service-origin", o), serviceOrigin);
  await page.goto(app.url);
  return {
    app,
    page,
    errors,
    async close() {
      await browser.close();
      await app.stop();
    },
  };
}

/** Screenshots in both themes at both sizes, with an axe scan in each theme; `prepare` runs after each resize. */
async function shootBothThemes(page, view, prepare = async () => {}) {
  mkdirSync(SHOTS, { recursive: true });
  for (const theme of ["dark", "light"]) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    for (const [w, h] of [
      [960, 620],
      [1400, 900],
    ]) {
      await page.setViewportSize({ width: w, height: h });
      await prepare();
      await page.screenshot({ path: path.join(SHOTS, `${view}-${theme}-${w}x${h}.png`) });
    }
    assert.deepEqual(await seriousA11yFindings(page), [], `axe findings in the ${theme} theme`);
  }
  await page.setViewportSize({ width: 1400, height: 900 });
}

/** Ids of the processes whose executable is exactly this file. */
function processesOf(exe) {
  return readdirSync("/proc")
    .filter((d) => /^\d+$/.test(d))
    .filter((d) => {
      try {
        return readlinkSync(`/proc/${d}/exe`) === exe;
      } catch {
        return false;
      }
    })
    .map(Number);
}

/** Ends the processes this test started indirectly (the relaunched app), by their ids. */
async function stopProcessesOf(exe) {
  const pids = processesOf(exe);
  for (const pid of pids) process.kill(pid, "SIGTERM");
  await until(() => processesOf(exe).length === 0, `the end of ${exe}`);
}

// A bound call that fails is answered with status 422, which the browser
// reports on its console by itself; only these are expected where a call is
// meant to fail.
const failedCall = (e) => /status of 422 \(Unprocessable Entity\)/.test(e);

const PLAN = {
  id: "plan-e2e",
  title: "同步测试计划",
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
};

describe("accounts and synchronisation", () => {
  let sync;
  let updates;
  let dir;
  // The page checks for updates a few seconds after start; a service that
  // offers the running version answers that check without a failure.
  const env = () => ({ TARVO_UPDATE_ORIGIN: updates.origin });
  before(async () => {
    dir = tempDir("acct-sync-pkg");
    writeFileSync(path.join(dir, "package.bin"), "same version");
    sync = await startFake("tarvo-fake-sync", ["--login-code", LOGIN_CODE]);
    updates = await startFake("tarvo-fake-update", ["0.1.6", path.join(dir, "package.bin")]);
  });
  after(async () => {
    await sync?.stop();
    await updates?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  test("the reminder stays dismissed for the window; registering signs in, shows status and devices, and a write reaches another device", async () => {
    const s = await openApp("acct-sync", { serviceOrigin: sync.origin, env: env() });
    let other = null;
    try {
      const { page } = s;
      await page.getByTestId("sync-status").filter({ hasText: "未开启同步" }).waitFor();
      const reminder = page.getByTestId("sign-in-reminder");
      await reminder.getByRole("button", { name: "稍后" }).click();
      await reminder.waitFor({ state: "detached" });
      await page.reload();
      await page.getByTestId("sync-status").waitFor();
      assert.equal(await reminder.count(), 0, "dismissed until the window closes");

      await page.getByTestId("nav-settings").click();
      const section = page.getByTestId("account-section");
      await section.getByRole("button", { name: "登录" }).click();
      const dialog = page.getByTestId("sign-in-dialog");
      await dialog.getByRole("radio", { name: "注册" }).check();
      await dialog.getByLabel("邮箱", { exact: true }).fill(EMAIL);
      await dialog.getByRole("button", { name: "获取验证码" }).click();
      await dialog.getByRole("button", { name: /秒后可重新获取/ }).waitFor();
      await dialog.getByLabel("邮件验证码").fill(LOGIN_CODE);
      await dialog.getByLabel("新密码", { exact: true }).fill("secret-pass-1");
      await shootBothThemes(page, "sign-in");

      await dialog.getByRole("button", { name: "注册并登录" }).click();
      await dialog.waitFor({ state: "detached" });
      await section.getByTestId("account-name").filter({ hasText: EMAIL }).waitFor();
      await page.getByTestId("sync-status").filter({ hasText: "已同步" }).waitFor();
      const devices = section.getByTestId("device-list");
      await devices.getByRole("listitem").filter({ hasText: "本机" }).waitFor();
      assert.equal(await devices.getByRole("listitem").count(), 1);

      // A plan written here, synchronised by the button, arrives on a second computer of the account.
      const written = await s.app.call("Write", [{ store: "plans", key: PLAN.id, value: PLAN }], null);
      assert.equal(written.status, 200, JSON.stringify(written.body));
      await section.getByRole("button", { name: "立即同步" }).click();
      await section.getByText("已同步", { exact: true }).waitFor();

      other = await startApp({ dataDir: tempDir("acct-other"), env: env() });
      const signedIn = await other.call("SignIn", sync.origin, EMAIL, LOGIN_CODE, "第二台电脑", "verify", "");
      assert.equal(signedIn.status, 200, JSON.stringify(signedIn.body));
      await until(async () => {
        await other.call("Sync");
        const plans = (await other.call("List", "plans")).body.result ?? [];
        return plans.some((e) => e.key === PLAN.id && e.value.title === PLAN.title);
      }, "the plan on the second computer");

      // The second computer joins the list at the next sync; removing it takes it out.
      await section.getByRole("button", { name: "立即同步" }).click();
      const second = devices.getByRole("listitem").filter({ hasText: "第二台电脑" });
      await second.waitFor();
      await page.getByTestId("account-section").scrollIntoViewIfNeeded();
      await shootBothThemes(page, "settings-account", () => section.scrollIntoViewIfNeeded());

      await second.getByRole("button", { name: "移除 第二台电脑" }).click();
      await second.getByRole("button", { name: "确认移除" }).click();
      await second.waitFor({ state: "detached" });
      await section.getByText("已移除 第二台电脑").waitFor();
      assert.equal(await devices.getByRole("listitem").count(), 1);
      assert.deepEqual(s.errors, []);
    } finally {
      await other?.stop?.();
      await s.close();
    }
  });

  test("a sign-in the service refuses shows the service's message", async () => {
    const s = await openApp("acct-refused", { serviceOrigin: sync.origin, env: env() });
    try {
      const { page } = s;
      await page.getByTestId("sign-in-reminder").getByRole("button", { name: "登录" }).click();
      const dialog = page.getByTestId("sign-in-dialog");
      await dialog.getByLabel("邮箱", { exact: true }).fill("nobody@example.com");
      await dialog.getByLabel("密码", { exact: true }).fill("wrong-password");
      await dialog.getByRole("button", { name: "登录" }).click();
      await dialog.getByRole("alert").filter({ hasText: "邮箱或密码错误" }).waitFor();
      const status = (await s.app.call("SyncStatus")).body.result;
      assert.equal(status.connected, false);
      assert.deepEqual(s.errors.filter((e) => !failedCall(e)), []);
    } finally {
      await s.close();
    }
  });
});

describe("updates", () => {
  let dir;
  let pkg;
  before(() => {
    dir = tempDir("acct-update");
    pkg = path.join(dir, "package.bin");
    writeFileSync(pkg, Buffer.alloc(1536 * 1024, 7));
  });
  after(() => rmSync(dir, { recursive: true, force: true }));

  test("the quiet check offers the update; a package with the wrong digest shows download progress and then the error", async () => {
    const service = await startFake("tarvo-fake-update", ["9.9.9", pkg, "--slow", "--digest", "0".repeat(64)]);
    const s = await openApp("acct-update-bad", { env: { TARVO_UPDATE_ORIGIN: service.origin } });
    try {
      const { page } = s;
      // Offered by the check that runs a few seconds after start, without asking.
      const dialog = page.getByTestId("update-dialog");
      await dialog.waitFor({ timeout: 15_000 });
      assert.equal(await dialog.getByTestId("update-latest").textContent(), "9.9.9");
      assert.match(await dialog.textContent(), /1\.5 MB/);
      await shootBothThemes(page, "update");

      await dialog.getByRole("button", { name: "一键更新并重启" }).click();
      await dialog.getByTestId("update-stage").filter({ hasText: /^正在下载新版本 \d+%$/ }).waitFor();
      const error = dialog.getByTestId("update-error");
      await error.waitFor({ timeout: 20_000 });
      assert.match(await error.textContent(), /^安装包校验失败（期望 0{64}，实际 [0-9a-f]{64}）$/);
      assert.equal(existsSync(`${TARVO_BIN}.new`), false, "the download is deleted");
      assert.equal(await dialog.getByRole("button", { name: "一键更新并重启" }).isEnabled(), true);
      assert.deepEqual(s.errors.filter((e) => !failedCall(e)), []);
    } finally {
      await s.close();
      await service.stop();
    }
  });

  test("installing a good package goes through every stage, and the app restarts as the new executable", async () => {
    // A copy of the app updates itself into another copy, so the build's own executable is left alone.
    const exe = path.join(dir, "tarvo");
    copyFileSync(TARVO_BIN, exe);
    const next = path.join(dir, "next");
    copyFileSync(TARVO_BIN, next);
    const service = await startFake("tarvo-fake-update", ["9.9.9", next]);
    const dataDir = tempDir("acct-update-good");
    const env = { ...process.env, TARVO_DESKTOP_DATA_DIR: dataDir, TARVO_UPDATE_ORIGIN: service.origin };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const proc = spawn(exe, ["--web"], { env, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    proc.stdout.on("data", (d) => (out += d));
    const browser = await launchBrowser();
    try {
      const first = await until(() => /^Tarvo: (\S+)\n/m.exec(out)?.[1], "the app's address", 20_000);
      const page = await browser.context.newPage();
      const errors = watchConsole(page);
      await page.goto(first);
      const dialog = page.getByTestId("update-dialog");
      await dialog.waitFor({ timeout: 15_000 });
      const stages = [];
      await page.exposeFunction("seenStage", (t) => stages.push(t));
      await page.evaluate(() => {
        new MutationObserver(() => {
          const t = document.querySelector('[data-testid="update-stage"]')?.textContent;
          if (t) globalThis.seenStage(t);
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
      });
      await dialog.getByRole("button", { name: "一键更新并重启" }).click();
      await once(proc, "exit");
      // Stages that follow each other within one frame are drawn once, as the later one.
      const order = ["download", "正在校验安装包完整性…", "正在替换程序，即将自动重启…", "更新已就绪，正在重启…"];
      const rank = stages.map((t) => order.indexOf(/^正在下载新版本 \d+%$/.test(t) ? "download" : t));
      assert.ok(!rank.includes(-1), JSON.stringify(stages));
      assert.deepEqual(rank, [...rank].sort(), JSON.stringify(stages));
      assert.equal(rank[0], 0, JSON.stringify(stages));
      assert.equal(stages.at(-1), "更新已就绪，正在重启…");
      assert.deepEqual(errors, []);

      // The relaunched executable writes its address to the same output.
      await until(() => [...out.matchAll(/^Tarvo: (\S+)\n/gm)].map((m) => m[1]).find((u) => u !== first), "the restarted app", 90_000);
      assert.deepEqual(readFileSync(exe), readFileSync(next));
    } finally {
      await browser.close();
      if (proc.exitCode === null && proc.signalCode === null) proc.kill("SIGTERM");
      await stopProcessesOf(exe);
      await service.stop();
      rmSync(dataDir, { recursive: true, force: true });
    }
  });
});
