// Starting the real tarvo executable and a real Chromium for the tests.

import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const TARVO_BIN = process.env.TARVO_BIN ?? path.resolve(import.meta.dirname, "../../build/tarvo");

export function tempDir(prefix) {
  return mkdtempSync(path.join(tmpdir(), `tarvo-e2e-${prefix}-`));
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
  const proc = spawn(TARVO_BIN, args, {
    env: appEnv({ TARVO_DESKTOP_DATA_DIR: dataDir, ...env }),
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
