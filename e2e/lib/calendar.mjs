// Plans and shared blocks for the calendar's browser tests and measurements,
// written through the bridge the way the page stores them, and a page opened
// on the calendar in a fixed display zone.

import { launchBrowser, skipFirstRun, startApp, tempDir, watchConsole } from "./tarvo.mjs";

export const ZONE = "Asia/Shanghai";
const FIXED_NOTE = "共享日历：固定日程，与普通任务一样可拖拽/编辑/删除";

/** Today's date in the zone. */
export const today = () => new Intl.DateTimeFormat("en-CA", { timeZone: ZONE }).format(new Date());

/** The instant of a clock time on a date in the zone (which keeps +08:00 all year). */
export const at = (clock, day = today()) => new Date(`${day}T${clock}:00+08:00`).toISOString();

export function addDays(day, n) {
  const d = new Date(`${day}T00:00:00Z`);
  d.setUTCDate(d.getUTCDate() + n);
  return d.toISOString().slice(0, 10);
}

export function block(id, title, start, end, extra = {}) {
  return { id, title, category: "study", start_utc: start, end_utc: end, priority: "mid", pinned: false, origin: "manual", ...extra };
}

export function plan(id, title, blocks, extra = {}) {
  const stamp = "2026-01-01T00:00:00.000Z";
  return {
    id,
    title,
    horizon_start: today(),
    horizon_days: 7,
    timezone: ZONE,
    status: "active",
    version: 1,
    created_at: stamp,
    updated_at: stamp,
    task_defs: [],
    constraints: [],
    blocks,
    ...extra,
  };
}

export const fixed = (id, title, start, end) => block(id, title, start, end, { category: "work", notes: FIXED_NOTE, priority: "high" });

export async function write(app, mutations) {
  const res = await app.call("Write", mutations, null);
  if (res.status !== 200) throw new Error(`write refused: ${JSON.stringify(res.body)}`);
}

export const putPlans = (app, plans) => write(app, plans.map((p) => ({ store: "plans", key: p.id, value: p })));
export const putShared = (app, blocks) => write(app, blocks.map((b) => ({ store: "shared", key: b.id, value: b })));

export async function stored(app, store) {
  const { body } = await app.call("List", store);
  return body.result.map((e) => e.value);
}

/** A plan placed by the engine: a daily task solved around the given blocks. */
export async function solvedPlan(app, id, title, task, around) {
  const input = {
    engine_version: 1,
    horizon_start: today(),
    horizon_days: 7,
    timezone: ZONE,
    task_defs: [task],
    constraints: [],
    pinned_blocks: around,
  };
  const { status, body } = await app.call("Solve", input);
  if (status !== 200) throw new Error(`solve failed: ${JSON.stringify(body)}`);
  const blocks = body.result.blocks
    .filter((b) => b.task_key === task.key)
    .map((b, i) => ({ ...b, id: `${id}-${i}` }));
  return plan(id, title, blocks, { task_defs: [task] });
}

/** The app with the given records and a page on the calendar. */
export async function calendarSession(name, seed, { viewport = { width: 1400, height: 900 } } = {}) {
  const app = await startApp({ dataDir: tempDir(name) });
  if (!app.url) throw new Error(`tarvo did not start: ${JSON.stringify(app)}`);
  await skipFirstRun(app);
  await seed(app);
  const browser = await launchBrowser();
  const page = await browser.context.newPage();
  await page.setViewportSize(viewport);
  await page.addInitScript((zone) => localStorage.setItem("tarvo_user_tz", zone), ZONE);
  const errors = watchConsole(page);
  await page.goto(app.url);
  await page.getByTestId("nav-calendar").click();
  await page.getByTestId("calendar").waitFor();
  return {
    app,
    page,
    errors,
    entry: (id) => page.locator(`[data-entry-id="${id}"]`),
    /** The full text of an entry, as shown on hover and read out. */
    label: (id) => page.locator(`[data-entry-id="${id}"] .cal-event-body`).getAttribute("title"),
    async close() {
      await browser.close();
      await app.stop();
    },
  };
}

/** Drags one element's centre onto another's (or by an offset) with the mouse, in small steps. */
export async function dragOnto(page, from, to) {
  const a = await from.boundingBox();
  const b = await to.boundingBox();
  await page.mouse.move(a.x + a.width / 2, a.y + 8);
  await page.mouse.down();
  await page.mouse.move(a.x + a.width / 2 + 2, a.y + 12, { steps: 4 });
  await page.mouse.move(b.x + b.width / 2, b.y + 8, { steps: 12 });
  await page.mouse.up();
}
