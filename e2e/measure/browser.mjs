// Figures for the browser back-end, printed as "name value unit" lines:
// start-up to the page's first answered bound call, the median latency of
// bound calls made by the page, and the app's memory once the page is up.
//
//   node measure/browser.mjs [RUNS]     (TARVO_BIN names the executable)

import { existsSync, readFileSync, rmSync } from "node:fs";
import path from "node:path";
import { launchBrowser, startApp, tempDir, until } from "../lib/tarvo.mjs";

const runs = Number(process.argv[2] ?? 5);
const heavyPlan = path.resolve(import.meta.dirname, "../../testdata/heavy_plan.json");

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

// Milliseconds since the epoch of the log line that reports the first call.
function firstCallTime(log) {
  const m = /^time=(\S+) level=INFO msg=page_first_call /m.exec(log);
  return m ? Date.parse(m[1]) : null;
}

function memoryKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  return {
    rss: Number(/^VmRSS:\s+(\d+)/m.exec(status)[1]),
    pss: Number(/^Pss:\s+(\d+)/m.exec(rollup)[1]),
  };
}

const browser = await launchBrowser();
const page = await browser.context.newPage();
const startups = [];
let memory = null;
let latencies = null;

for (let i = 0; i < runs; i++) {
  const dataDir = tempDir("measure");
  const t0 = Date.now();
  const app = await startApp({ dataDir });
  await page.goto(app.url);
  const t1 = await until(() => firstCallTime(app.log()), "the first bound call", 30_000);
  startups.push(t1 - t0);

  if (i === runs - 1) {
    await page.getByTestId("nav-today").waitFor();
    await new Promise((r) => setTimeout(r, 1000));
    memory = memoryKiB(app.pid);
    const plan = existsSync(heavyPlan) ? JSON.parse(readFileSync(heavyPlan, "utf8")) : null;
    latencies = await page.evaluate(async (plan) => {
      const token = sessionStorage.getItem("tarvo:bridge-token");
      const call = async (method, args) => {
        const t = performance.now();
        const res = await fetch("/bridge/call", {
          method: "POST",
          headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
          body: JSON.stringify({ method: `main.App.${method}`, args }),
        });
        const body = await res.json();
        if (res.status !== 200) throw new Error(`${method}: ${res.status} ${JSON.stringify(body)}`);
        return performance.now() - t;
      };
      const times = async (n, method, args) => {
        const out = [];
        for (let k = 0; k < n; k++) out.push(await call(method, args));
        return out;
      };
      await times(20, "AppVersion", []);
      const version = await times(300, "AppVersion", []);
      const solve = plan ? (await times(3, "Solve", [plan]), await times(30, "Solve", [plan])) : null;
      return { version, solve };
    }, plan);
  }
  await app.stop();
  rmSync(dataDir, { recursive: true, force: true });
}
await browser.close();

console.log(`browser_startup_median ${median(startups)} ms (runs: ${startups.join(", ")})`);
console.log(`bound_AppVersion_median ${median(latencies.version).toFixed(3)} ms (${latencies.version.length} calls)`);
if (latencies.solve)
  console.log(`bound_Solve_heavy_plan_median ${median(latencies.solve).toFixed(1)} ms (${latencies.solve.length} calls)`);
else console.log("bound_Solve_heavy_plan_median unmeasured (testdata/heavy_plan.json is missing)");
console.log(`browser_backend_rss ${(memory.rss / 1024).toFixed(1)} MiB (pss ${(memory.pss / 1024).toFixed(1)} MiB, tarvo only)`);
