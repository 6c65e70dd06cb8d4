// Figures for the calendar, printed as "name value unit" lines:
// a drag of one block (mouse released → stored → drawn at its new time), and
// the week view drawing 500 blocks (time to draw, longest main-thread task).
//
//   node measure/calendar.mjs [RUNS]     (TARVO_BIN names the executable)

import { addDays, at, block, calendarSession, plan, putPlans, stored, today } from "../lib/calendar.mjs";

const runs = Number(process.argv[2] ?? 5);

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

const print = (name, value, unit) => console.log(`${name} ${Math.round(value * 10) / 10} ${unit}`);

// ---- Dragging one block ------------------------------------------------------------

{
  const s = await calendarSession("measure-drag", (app) =>
    putPlans(app, [plan("p", "测量", [block("b", "拖动", at("09:00"), at("10:00")), block("o", "其他", at("15:00"), at("16:00"))])]),
  );
  const storedTimes = [];
  const drawnTimes = [];
  try {
    const slot = await s.page.locator(".fc-timegrid-slot-lane").first().boundingBox();
    const rowHeight = slot.height; // half an hour
    for (let i = 0; i < runs; i++) {
      const el = s.entry("b");
      await el.waitFor();
      const box = await el.boundingBox();
      const before = (await stored(s.app, "plans"))[0].blocks.find((b) => b.id === "b").start_utc;
      const down = i % 2 === 0 ? 2 : -2; // an hour later, then back
      await s.page.mouse.move(box.x + box.width / 2, box.y + 8);
      await s.page.mouse.down();
      await s.page.mouse.move(box.x + box.width / 2, box.y + 14, { steps: 3 });
      await s.page.mouse.move(box.x + box.width / 2, box.y + 8 + down * rowHeight, { steps: 10 });
      const label = await s.label("b");
      const drawn = s.page.waitForFunction(
        (old) => {
          const now = document.querySelector('[data-entry-id="b"] .cal-event-body');
          return now !== null && now.title !== old;
        },
        label,
        { polling: "raf", timeout: 10_000 },
      );
      const t0 = Date.now();
      await s.page.mouse.up();
      for (;;) {
        const now = (await stored(s.app, "plans"))[0].blocks.find((b) => b.id === "b").start_utc;
        if (now !== before) break;
        await new Promise((r) => setTimeout(r, 5));
      }
      storedTimes.push(Date.now() - t0);
      await drawn;
      drawnTimes.push(Date.now() - t0);
      await s.page.getByRole("button", { name: "关闭提示" }).click();
    }
  } finally {
    await s.close();
  }
  print("calendar_drag_to_stored_median", median(storedTimes), "ms");
  print("calendar_drag_to_drawn_median", median(drawnTimes), "ms");
}

// ---- The week view with 500 blocks ---------------------------------------------------

{
  // Monday of this week, then 500 ten-minute blocks spread over its seven days.
  const d = today();
  const weekday = (new Date(`${d}T00:00:00Z`).getUTCDay() + 6) % 7;
  const monday = addDays(d, -weekday);
  const blocks = Array.from({ length: 500 }, (_, i) => {
    const day = addDays(monday, i % 7);
    const minute = 7 * 60 + Math.floor(i / 7) * 12;
    const hh = String(Math.floor(minute / 60)).padStart(2, "0");
    const mm = String(minute % 60).padStart(2, "0");
    const start = at(`${hh}:${mm}`, day);
    return block(`w${i}`, `安排 ${i + 1}`, start, new Date(Date.parse(start) + 10 * 60_000).toISOString());
  });
  const plans = [0, 1, 2, 3].map((k) => plan(`p${k}`, `计划 ${k + 1}`, blocks.filter((_, i) => i % 4 === k)));
  const drawMs = [];
  const longest = [];
  for (let i = 0; i < runs; i++) {
    const s = await calendarSession("measure-week", (app) => putPlans(app, plans));
    try {
      await s.page.getByTestId("nav-today").click();
      await s.page.evaluate(() => {
        window.__longest = 0;
        new PerformanceObserver((list) => {
          for (const e of list.getEntries()) window.__longest = Math.max(window.__longest, e.duration);
        }).observe({ type: "longtask" });
      });
      const t = await s.page.evaluate(
        () =>
          new Promise((resolve) => {
            const t0 = performance.now();
            document.querySelector('[data-testid="nav-calendar"]').click();
            const check = () => {
              // Blocks in the scrolled-away hours are drawn too: count them all.
              if (document.querySelectorAll("[data-entry-id]").length >= 500) resolve(performance.now() - t0);
              else requestAnimationFrame(check);
            };
            requestAnimationFrame(check);
          }),
      );
      await new Promise((r) => setTimeout(r, 300));
      drawMs.push(t);
      longest.push(await s.page.evaluate(() => window.__longest));
    } finally {
      await s.close();
    }
  }
  print("calendar_week_500_blocks_draw_median", median(drawMs), "ms");
  print("calendar_week_500_blocks_longest_task_median", median(longest), "ms");
}
