// Run by tarvo-floor inside the app's page (WebKitGTK, no automation
// attached): times a bound Solve of the heavy plan the way the page's runtime
// makes it (fetch, text, JSON.parse), split into the answer's head, its body
// and parsing, beside what shows where that time goes: a bound call with
// nothing to carry, the same request answered with an error, and the page's
// own script (a plain file) fetched whole. First it reports the page's own
// slice of start-up: from the request for index.html to the answer of the
// page's first bound call. Posts one JSON text (medians in ms) to the
// "floor" handler. The script that loads this one sets
// window.__tarvoProbePlan to the plan first, and window.__tarvoProbeReplay
// when the server is e2e/measure/replay-server.py: then only the Solve is
// timed, against an answer that costs the server nothing.
(() => {
  const token = new URLSearchParams(location.hash.slice(1)).get("token");
  const post = (value) => window.webkit.messageHandlers.floor.postMessage(JSON.stringify(value));
  const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
  const call = (body) =>
    fetch("/bridge/call", {
      method: "POST",
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      body,
      cache: "no-store",
    });

  // Median of 20 timed runs after 3 untimed ones; each run returns its parts.
  async function time(run) {
    for (let i = 0; i < 3; i++) await run();
    const runs = [];
    for (let i = 0; i < 20; i++) runs.push(await run());
    const out = {};
    for (const key of Object.keys(runs[0])) out[key] = +median(runs.map((r) => r[key])).toFixed(1);
    return out;
  }

  // The page's own first call, made before any of this probe's.
  async function pageSlice() {
    for (let i = 0; i < 200; i++) {
      const first = performance.getEntriesByType("resource").find((e) => e.name.endsWith("/bridge/call"));
      if (first) return +(first.responseEnd - performance.getEntriesByType("navigation")[0].requestStart).toFixed(1);
      await new Promise((r) => setTimeout(r, 50));
    }
    return null;
  }

  async function run() {
    const replay = window.__tarvoProbeReplay === true;
    const page_first_call_ms = replay ? null : await pageSlice();
    const body = JSON.stringify({ method: "main.App.Solve", args: [window.__tarvoProbePlan] });
    let answerBytes = 0;
    const solve = await time(async () => {
      const t0 = performance.now();
      const res = await call(body);
      const t1 = performance.now();
      const text = await res.text();
      const t2 = performance.now();
      const value = JSON.parse(text);
      const t3 = performance.now();
      if (res.status !== 200 || !("result" in value)) throw new Error(`Solve: ${res.status}`);
      answerBytes = new TextEncoder().encode(text).length;
      return { total: t3 - t0, head: t1 - t0, body: t2 - t1, parse: t3 - t2 };
    });
    if (replay) return post({ request_bytes: body.length, answer_bytes: answerBytes, solve });
    const whole = async (request) => {
      const t0 = performance.now();
      const bytes = (await (await request()).arrayBuffer()).byteLength;
      return { ms: performance.now() - t0, bytes };
    };
    post({
      page_first_call_ms,
      request_bytes: body.length,
      answer_bytes: answerBytes,
      solve,
      empty_call: await time(() => whole(() => call('{"method":"main.App.AppVersion","args":[]}'))),
      same_request_error_answer: await time(() => whole(() => call(body.replace("main.App.Solve", "main.App.None")))),
      script_file: await time(() => whole(() => fetch("/assets/index.js", { cache: "no-store" }))),
    });
  }

  window.addEventListener("load", () => {
    run().catch((e) => post({ error: String(e) }));
  });
})();
