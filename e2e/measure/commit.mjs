// Committing a 30-task plan card end to end, printed as "name value unit"
// lines: the click on the card's button → the plan solved by the engine and
// stored (the notice appears) → the calendar showing its blocks.
//
//   node measure/commit.mjs [RUNS]     (TARVO_BIN names the executable)

import { call, chatSession, route, streamed, text } from "../lib/chat.mjs";

const runs = Number(process.argv[2] ?? 3);

const CATEGORIES = ["study", "fitness", "reading", "work", "life", "creative", "rest", "other"];
const ARGS = {
  plan_title: "三十件小事",
  horizon_days: 7,
  task_defs: Array.from({ length: 30 }, (_, i) => ({
    key: `t${i}`,
    title: `小事 ${i + 1}`,
    category: CATEGORIES[i % CATEGORIES.length],
    duration_min: 30,
    frequency: { type: "per_week", count: 1 + (i % 2) },
    priority: ["high", "mid", "low"][i % 3],
  })),
  constraints: [],
  clarifications_needed: [],
};

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

async function once() {
  const s = await chatSession("measure-commit", { router: [route("new_plan")], main: [streamed(text("排好了："), call("s1", "submit_plan", ARGS))] });
  try {
    await s.send("帮我把三十件小事排进这周");
    const button = s.page.getByTestId("card-constraint_set").getByRole("button", { name: "排进日历" });
    await button.waitFor();
    const clicked = Date.now();
    await button.click();
    await s.page.getByTestId("notice").filter({ hasText: "已排进日历" }).waitFor({ timeout: 60_000 });
    const stored = Date.now();
    await s.page.getByTestId("nav-calendar").click();
    await s.page.locator(".fc-event").filter({ hasText: "小事" }).first().waitFor({ timeout: 60_000 });
    const rendered = Date.now();
    const plans = (await s.app.call("List", "plans")).body.result;
    return { stored: stored - clicked, rendered: rendered - clicked, blocks: plans[0].value.blocks.length };
  } finally {
    await s.close();
  }
}

const results = [];
for (let i = 0; i < runs; i++) results.push(await once());
console.log(`commit_30_tasks_blocks ${results[0].blocks} blocks`);
console.log(`commit_30_tasks_click_to_stored_median ${median(results.map((r) => r.stored))} ms`);
console.log(`commit_30_tasks_click_to_calendar_median ${median(results.map((r) => r.rendered))} ms`);
