// Figures for the chat view, printed as "name value unit" lines:
// - send → first streamed character on screen, with a model that answers at once;
// - a reply of 200 deltas in one second: whether every character arrived, and
//   the longest gap between animation frames while it streamed (a frozen page
//   shows as a long gap).
//
//   node measure/chat.mjs [RUNS]     (TARVO_BIN names the executable)

import { chatSession, pause, route, streamed, text } from "../lib/chat.mjs";

const runs = Number(process.argv[2] ?? 5);

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

// Watches the reply area from inside the page: the time of the first
// assistant character, and the largest gap between frames.
function watch() {
  window.__chat = { sent: 0, posted: 0, first: 0, maxGap: 0, running: true };
  const fetch = window.fetch.bind(window);
  window.fetch = (input, init) => {
    if (window.__chat.posted === 0 && init?.headers && new Headers(init.headers).get("accept") === "text/event-stream") {
      window.__chat.posted = performance.now();
    }
    return fetch(input, init);
  };
  const log = document.querySelector('[role="log"]');
  new MutationObserver(() => {
    const reply = document.querySelector('[data-testid="message-assistant"]');
    if (window.__chat.first === 0 && reply && reply.textContent.length > 0) window.__chat.first = performance.now();
  }).observe(log, { subtree: true, childList: true, characterData: true });
  // The key press as the page sees it, not as the test driver sends it.
  document.addEventListener(
    "keydown",
    (e) => {
      if (e.key === "Enter" && window.__chat.sent === 0) window.__chat.sent = performance.now();
    },
    { capture: true },
  );
  let last = performance.now();
  const frame = (t) => {
    window.__chat.maxGap = Math.max(window.__chat.maxGap, t - last);
    last = t;
    if (window.__chat.running) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

async function firstCharacter() {
  const s = await chatSession("measure-first", { router: [route("chat", false)], main: [streamed(text("好"))] });
  try {
    await s.page.evaluate(watch);
    await s.composer.fill("你好");
    await s.composer.press("Enter");
    await s.page.waitForFunction(() => window.__chat.first > 0);
    return await s.page.evaluate(() => ({ total: window.__chat.first - window.__chat.sent, page: window.__chat.posted - window.__chat.sent }));
  } finally {
    await s.close();
  }
}

async function fastStream() {
  const pieces = Array.from({ length: 200 }, (_, i) => `第${i}段。`);
  const steps = pieces.flatMap((p) => [text(p), pause(5)]);
  const s = await chatSession("measure-fast", { router: [route("chat", false)], main: [streamed(...steps)] });
  try {
    await s.page.evaluate(watch);
    const started = Date.now();
    await s.send("讲长一点");
    const reply = s.page.getByTestId("message-assistant");
    await reply.filter({ hasText: "第199段。" }).waitFor({ timeout: 30_000 });
    const seconds = (Date.now() - started) / 1000;
    const shown = await reply.textContent();
    const maxGap = await s.page.evaluate(() => {
      window.__chat.running = false;
      return window.__chat.maxGap;
    });
    return { complete: shown === pieces.join(""), maxGap, seconds };
  } finally {
    await s.close();
  }
}

const first = [];
for (let i = 0; i < runs; i++) first.push(await firstCharacter());
console.log(`send_to_first_character_median ${median(first.map((f) => f.total)).toFixed(1)} ms`);
console.log(`send_to_first_character_max ${Math.max(...first.map((f) => f.total)).toFixed(1)} ms`);
console.log(`send_to_request_sent_median ${median(first.map((f) => f.page)).toFixed(1)} ms`);

const fast = [];
for (let i = 0; i < Math.min(runs, 3); i++) fast.push(await fastStream());
console.log(`deltas_200_complete ${fast.every((f) => f.complete) ? "yes" : "no"} -`);
console.log(`deltas_200_stream_seconds_median ${median(fast.map((f) => f.seconds)).toFixed(2)} s`);
console.log(`deltas_200_longest_frame_gap_max ${Math.max(...fast.map((f) => f.maxGap)).toFixed(1)} ms`);
