// Scripts for the fake model and a page opened on the chat view, shared by
// the chat's browser tests and its measurements.

import http from "node:http";
import { once } from "node:events";
import { launchBrowser, modelEnv, skipFirstRun, startApp, startFakeModel, tempDir, watchConsole } from "./tarvo.mjs";

export const text = (t) => ({ text: t });
export const call = (id, name, args) => ({ tool_call: { index: 0, id, name, arguments: JSON.stringify(args) } });
export const pause = (ms) => ({ pause_ms: ms });
export const streamed = (...steps) => ({ steps: [...steps, { done: true }] });
export const unavailable = { status: 503, body: '{"error":{"message":"overloaded"}}' };

export function route(intent, ready = true) {
  return streamed(
    text(
      JSON.stringify({
        intent,
        ready,
        missing: [],
        topic_shift: false,
        web: false,
        slots: [],
        limits: {},
        notes: { confirmed: [], rejected: [], open: [], prefs: [] },
      }),
    ),
  );
}

export const PLAN_ARGS = {
  plan_title: "考研数学",
  horizon_days: 7,
  task_defs: [
    { key: "math_papers", title: "高数真题限时训练", category: "study", duration_min: 90, frequency: { type: "daily" }, priority: "high" },
    { key: "wrong_review", title: "错题本重做", category: "study", duration_min: 60, frequency: { type: "per_week", count: 3 }, priority: "mid" },
  ],
  constraints: [
    { type: "daily_cap", category: "study", max_minutes: 240 },
    { type: "busy_window", weekday: 3, start: "18:00", end: "22:00", label: "周三晚课" },
  ],
  clarifications_needed: [],
};

/** The app with a scripted model, a browser page on the chat view, and clean-up. */
export async function chatSession(name, script, { env = {}, viewport = { width: 1400, height: 900 } } = {}) {
  const model = script ? await startFakeModel(script) : null;
  const dataDir = tempDir(name);
  const app = await startApp({ dataDir, env: { ...(model ? modelEnv(model.url) : {}), ...env } });
  if (!app.url) throw new Error(`tarvo did not start: ${JSON.stringify(app)}`);
  await skipFirstRun(app);
  const browser = await launchBrowser();
  const page = await browser.context.newPage();
  await page.setViewportSize(viewport);
  const errors = watchConsole(page);
  await page.goto(app.url);
  await page.getByTestId("nav-chat").click();
  await page.locator('main section[aria-label="对话"]').waitFor();
  return {
    app,
    page,
    errors,
    composer: page.getByRole("textbox", { name: "消息" }),
    async send(message) {
      await this.composer.fill(message);
      await this.composer.press("Enter");
    },
    async close() {
      await browser.close();
      await app.stop();
      await model?.stop();
    },
  };
}

/**
 * A stand-in for the remote AI service the app forwards chat to when no
 * model is configured here; handler(req, res) answers each chat request.
 */
export async function remoteService(handler) {
  const server = http.createServer((req, res) => {
    req.resume();
    req.on("end", () => handler(req, res));
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((r) => server.close(r)),
  };
}
