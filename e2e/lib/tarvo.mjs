// Starting the real tarvo executable and a real Chromium for the tests.

import { spawn } from "node:child_process";
import { once } from "node:events";
import http from "node:http";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const TARVO_BIN = process.env.TARVO_BIN ?? path.resolve(import.meta.dirname, "../../build/tarvo");

export function tempDir(prefix) {
  return mkdtempSync(path.join(tmpdir(), `tarvo-e2e-${prefix}-`));
}

// An update service for every app a test starts, offering nothing newer, so
// the page's quiet update check succeeds without the network. Tests of
// updates pass their own TARVO_UPDATE_ORIGIN.
let noUpdates = null;
function noUpdatesOrigin() {
  noUpdates ??= new Promise((resolve) => {
    const manifest = JSON.stringify({
      version: "0.0.1",
      notes: "",
      published_at: "2026-01-01T00:00:00Z",
      linux: { amd64: { url: "/downloads/none", sha256: "0".repeat(64), size: 1 } },
    });
    const server = http.createServer((req, res) => {
      res.writeHead(req.url === "/downloads/latest.json" ? 200 : 404, { "Content-Type": "application/json" });
      res.end(req.url === "/downloads/latest.json" ? manifest : "{}");
    });
    server.unref();
    server.listen(0, "127.0.0.1", () => resolve(`http://127.0.0.1:${server.address().port}`));
  });
  return noUpdates;
}

// Environment for the app: no display (so the browser back-end runs), no
// outside configuration leaking in, plus the test's own variables.
function appEnv(extra) {
  const env = { ...process.env, ...extra };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return env;
}

/** A running `tarvo --web` with its page address. */
export class RunningApp {
  constructor(proc, url, dataDir) {
    this.proc = proc;
    this.url = url;
    this.dataDir = dataDir;
    const u = new URL(url);
    this.origin = u.origin;
    this.port = Number(u.port);
    this.token = new URLSearchParams(u.hash.slice(1)).get("token");
  }

  get pid() {
    return this.proc.pid;
  }

  log() {
    return readFileSync(path.join(this.dataDir, "tarvo.log"), "utf8");
  }

  /** A bound call made the way the page makes it, from outside the page. */
  async call(method, ...args) {
    const res = await fetch(`${this.origin}/bridge/call`, {
      method: "POST",
      headers: { Authorization: `Bearer ${this.token}`, "Content-Type": "application/json" },
      body: JSON.stringify({ method: `main.App.${method}`, args }),
    });
    return { status: res.status, body: await res.json() };
  }

  /** Sends the signal and waits for the exit; the exit code (null: killed). */
  async stop(signal = "SIGTERM") {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill(signal);
      await once(this.proc, "exit");
    }
    return this.proc.exitCode;
  }
}

/**
 * Runs tarvo with the given environment and arguments until it exits or
 * prints its page address. Resolves to the RunningApp, or to
 * { code, stdout, stderr } when it exited first.
 */
export async function startApp({ dataDir, env = {}, args = ["--web"], timeoutMs = 20_000 } = {}) {
  const updates = await noUpdatesOrigin();
  const proc = spawn(TARVO_BIN, args, {
    env: appEnv({ TARVO_DESKTOP_DATA_DIR: dataDir, TARVO_UPDATE_ORIGIN: updates, ...env }),
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stdout = "";
  let stderr = "";
  proc.stderr.on("data", (d) => (stderr += d));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      proc.kill("SIGKILL");
      reject(new Error(`tarvo printed no address within ${timeoutMs} ms\n${stderr}`));
    }, timeoutMs);
    proc.stdout.on("data", (d) => {
      stdout += d;
      const m = /^Tarvo: (\S+)\n/m.exec(stdout);
      if (m) {
        clearTimeout(timer);
        resolve(new RunningApp(proc, m[1], dataDir));
      }
    });
    proc.on("exit", (code) => {
      clearTimeout(timer);
      resolve({ code, stdout, stderr });
    });
  });
}

/** Debian's Chromium with a fresh profile; close() also removes the profile. */
export async function launchBrowser() {
  const profile = tempDir("profile");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM_BIN ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-proxy-server",
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** Polls fn until it returns a truthy value; fails after timeoutMs. */
export async function until(fn, what, timeoutMs = 10_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export const FAKE_MODEL_BIN = process.env.TARVO_FAKE_MODEL_BIN ?? path.join(path.dirname(TARVO_BIN), "tarvo-fake-model");

/**
 * The fake model service playing one script (see tests/fakes/model_script.h);
 * resolves to { url, stop() }.
 */
export async function startFakeModel(script) {
  const dir = tempDir("model");
  const file = path.join(dir, "script.json");
  writeFileSync(file, JSON.stringify(script));
  const proc = spawn(FAKE_MODEL_BIN, [file], { stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  let err = "";
  proc.stderr.on("data", (d) => (err += d));
  const url = await new Promise((resolve, reject) => {
    proc.stdout.on("data", (d) => {
      out += d;
      const m = /^fake-model: (\S+)\n/m.exec(out);
      if (m) resolve(m[1]);
    });
    proc.on("exit", (code) => reject(new Error(`tarvo-fake-model exited with ${code}: ${err}`)));
  });
  return {
    url,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill("SIGTERM");
        await once(proc, "exit");
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

/** The app's environment for a model at this base address. */
export function modelEnv(url) {
  return { DEEPSEEK_API_KEY: "test-key", DEEPSEEK_BASE_URL: url, DEEPSEEK_MODEL: "fake" };
}

/** Marks the first-run screen as done, the way the page stores it. */
export async function skipFirstRun(app, settings = {}) {
  const value = { notify: true, leadMin: 5, theme: "dark", onboarded: true, wakeAt: "07:00", sleepAt: "23:00", ...settings };
  const res = await app.call("Write", [{ store: "kv", key: "mobile_settings", value }], null);
  if (res.status !== 200) throw new Error(`settings not written: ${JSON.stringify(res.body)}`);
}

const AXE_SOURCE = path.resolve(import.meta.dirname, "../node_modules/axe-core/axe.min.js");

/** axe-core findings of impact serious or critical on the page as it is now. */
export async function seriousA11yFindings(page) {
  await page.addScriptTag({ path: AXE_SOURCE });
  const violations = await page.evaluate(async () => (await globalThis.axe.run(document)).violations);
  return violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id} (${v.impact}): ${v.help} — ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

/** Collects console errors and uncaught page errors. */
export function watchConsole(page) {
  const errors = [];
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
  page.on("pageerror", (e) => errors.push(String(e)));
  return errors;
}
