// Start-up and shutdown of the real executable (browser back-end).

import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, describe, test } from "node:test";
import { startApp, tempDir } from "./lib/tarvo.mjs";

const dirs = [];
function freshDir(prefix) {
  const d = tempDir(prefix);
  dirs.push(d);
  return d;
}
after(() => dirs.forEach((d) => rmSync(d, { recursive: true, force: true })));

function shutdownSteps(log) {
  return [...log.matchAll(/msg=shutdown step=(\w+)/g)].map((m) => m[1]);
}

describe("start-up and shutdown", () => {
  test("two copies run side by side, each on its own data directory", async () => {
    const [a, b] = [path.join(freshDir("a"), "nested", "data"), path.join(freshDir("b"), "data")];
    const apps = await Promise.all([startApp({ dataDir: a }), startApp({ dataDir: b })]);
    try {
      assert.ok(apps.every((x) => x.url), "both copies print their address");
      assert.notEqual(apps[0].port, apps[1].port);
      await apps[0].call("Write", [{ store: "kv", key: "who", value: "a" }], null);
      await apps[1].call("Write", [{ store: "kv", key: "who", value: "b" }], null);
      assert.deepEqual((await apps[0].call("Get", "kv", "who")).body, { result: { key: "who", value: "a" } });
      assert.deepEqual((await apps[1].call("Get", "kv", "who")).body, { result: { key: "who", value: "b" } });
    } finally {
      assert.deepEqual(await Promise.all(apps.map((x) => x.stop?.())), [0, 0]);
    }
    for (const dir of [a, b]) {
      assert.equal(statSync(dir).mode & 0o777, 0o700);
      assert.ok(existsSync(path.join(dir, "tarvo.db")));
      const log = readFileSync(path.join(dir, "tarvo.log"), "utf8");
      assert.match(log, new RegExp(`level=INFO msg=tarvo_desktop_start version=0\\.1\\.6 data_dir=${dir}\\n`));
    }
  });

  test("the browser back-end loads neither GTK nor WebKit", async () => {
    const app = await startApp({ dataDir: freshDir("noui") });
    try {
      assert.equal((await app.call("AppVersion")).status, 200);
      const maps = readFileSync(`/proc/${app.pid}/maps`, "utf8");
      assert.doesNotMatch(maps, /libgtk|libwebkit|tarvo-window/);
    } finally {
      assert.equal(await app.stop(), 0);
    }
  });

  test("a second copy on the same data directory refuses and touches nothing", async () => {
    const dataDir = freshDir("same");
    const first = await startApp({ dataDir });
    try {
      const logBefore = first.log();
      const second = await startApp({ dataDir });
      assert.equal(second.code, 1);
      assert.equal(second.stdout, "");
      assert.match(second.stderr, /level=ERROR msg=data_dir error="another Tarvo is already running with the data directory /);
      assert.equal(first.log(), logBefore, "the first copy's log is untouched");
      assert.equal((await first.call("AppVersion")).status, 200);
      const endpoint = (await first.call("AgentEndpoint")).body.result;
      assert.match(endpoint.url, new RegExp(`^http://127\\.0\\.0\\.1:\\d+/functions/v1/app/api/ai/chat$`));
      assert.equal(endpoint.token.length, 43);
    } finally {
      assert.equal(await first.stop(), 0);
    }
  });

  test("SIGTERM and SIGINT shut down in order: agent, context, runs, shell, store, log", async () => {
    for (const signal of ["SIGTERM", "SIGINT"]) {
      const dataDir = freshDir("stop");
      const app = await startApp({ dataDir });
      assert.equal((await app.call("AppVersion")).status, 200);
      assert.equal(await app.stop(signal), 0, signal);
      const log = app.log();
      assert.deepEqual(shutdownSteps(log), ["agent", "context", "runs", "shell", "store", "log"], signal);
      assert.ok(log.indexOf("msg=page_first_call method=AppVersion") < log.indexOf("msg=shutdown"), signal);
    }
  });

  test("the log is moved aside above 5 MiB and appended to below", async () => {
    const big = freshDir("big");
    const small = freshDir("small");
    writeFileSync(path.join(big, "tarvo.log"), "x".repeat(6_000_000));
    writeFileSync(path.join(small, "tarvo.log"), "y".repeat(4_000_000));
    for (const dataDir of [big, small]) {
      const app = await startApp({ dataDir });
      assert.equal(await app.stop(), 0);
    }
    assert.equal(statSync(path.join(big, "tarvo.log.1")).size, 6_000_000);
    assert.match(readFileSync(path.join(big, "tarvo.log"), "utf8"), /^time=\S+ level=INFO msg=tarvo_desktop_start /);
    assert.ok(!existsSync(path.join(small, "tarvo.log.1")));
    const appended = readFileSync(path.join(small, "tarvo.log"), "utf8");
    assert.ok(appended.startsWith("y".repeat(4_000_000) + "time="));
  });

  test("a fatal start-up step logs its error and exits with status 1", async () => {
    const root = freshDir("fatal");
    writeFileSync(path.join(root, "plain-file"), "");
    const dbInTheWay = path.join(root, "db-in-the-way");
    mkdirSync(path.join(dbInTheWay, "tarvo.db"), { recursive: true });
    const cases = [
      { dataDir: path.join(root, "plain-file", "data"), event: "data_dir", error: /mkdir .*plain-file\/data: Not a directory/ },
      { dataDir: dbInTheWay, event: "open_store", error: /打开本机数据库/ },
    ];
    for (const c of cases) {
      const r = await startApp({ dataDir: c.dataDir });
      assert.equal(r.code, 1, c.event);
      assert.equal(r.stdout, "", c.event);
      assert.match(r.stderr, new RegExp(`level=ERROR msg=${c.event} error=`), c.event);
      assert.match(r.stderr, c.error, c.event);
    }
    // Once the log is set up, the fatal error is in the file as well.
    assert.match(readFileSync(path.join(dbInTheWay, "tarvo.log"), "utf8"), /level=ERROR msg=open_store error=.*打开本机数据库/);
  });

  test("the test hook for storage events exists only when asked for", async () => {
    const app = await startApp({ dataDir: freshDir("usr1") });
    process.kill(app.pid, "SIGUSR1");
    assert.equal(await app.stop(), null);
    assert.equal(app.proc.signalCode, "SIGUSR1");
  });
});
