// Run by tarvo-floor inside the app's page (WebKitGTK, no automation
// attached): times bound Solve calls of the heavy plan the way the page's
// runtime makes them, split into the answer's head, its body and parsing.
// Posts one JSON text to the "floor" handler. The script that loads this one
// sets window.__tarvoProbePlan to the plan first.
(() => {
  const token = new URLSearchParams(location.hash.slice(1)).get("token");
  const post = (value) => window.webkit.messageHandlers.floor.postMessage(JSON.stringify(value));
  const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

  async function call(body, read) {
    const t0 = performance.now();
    const res = await fetch("/bridge/call", {
      method: "POST",
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      body,
      cache: "no-store",
    });
    const t1 = performance.now();
    const value = await read(res);
    const t2 = performance.now();
    if (res.status !== 200 || !("result" in value)) throw new Error(`Solve: ${res.status}`);
    return { total: t2 - t1 + (t1 - t0), head: t1 - t0, body: t2 - t1 };
  }

  const readers = {
    text: async (res) => JSON.parse(await res.text()),
    json: (res) => res.json(),
    arrayBuffer: async (res) => JSON.parse(new TextDecoder().decode(await res.arrayBuffer())),
  };

  async function run() {
    const plan = window.__tarvoProbePlan;
    const body = JSON.stringify({ method: "main.App.Solve", args: [plan] });
    const out = { bytes_in: body.length };
    for (const [name, read] of Object.entries(readers)) {
      for (let i = 0; i < 3; i++) await call(body, read);
      const runs = [];
      for (let i = 0; i < 20; i++) runs.push(await call(body, read));
      out[name] = {
        total: median(runs.map((r) => r.total)),
        head: median(runs.map((r) => r.head)),
        body: median(runs.map((r) => r.body)),
      };
    }
    post(out);
  }

  window.addEventListener("load", () => {
    run().catch((e) => post({ error: String(e) }));
  });
})();
