// Two real app instances on separate data directories, paired through the
// fake sync service in sync test mode: records converge both ways, a
// conflict ends with the service's version on both, kill -9 mid-sync loses
// nothing, and the service's faults end as the issue the page shows.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { rmSync } from "node:fs";
import path from "node:path";
import { after, describe, test } from "node:test";
import { TARVO_BIN, startApp, tempDir, until } from "./lib/tarvo.mjs";

const FAKE_SYNC_BIN = process.env.TARVO_FAKE_SYNC_BIN ?? path.join(path.dirname(TARVO_BIN), "tarvo-fake-sync");
const PAIRING = "PAIR-E2E-1";
const REMOVED = "本机已被移除，请重新配对";

const cleanup = [];
after(async () => {
  for (const f of cleanup.reverse()) await f();
});

function freshDir(prefix) {
  const d = tempDir(prefix);
  cleanup.push(() => rmSync(d, { recursive: true, force: true }));
  return d;
}

/** tarvo-fake-sync with its stdin commands; resolves to { origin, send(line), stop() }. */
async function startFakeSync() {
  const proc = spawn(FAKE_SYNC_BIN, ["--pairing-code", PAIRING], { stdio: ["pipe", "pipe", "pipe"] });
  let buf = "";
  const lines = [];
  const waiters = [];
  proc.stdout.on("data", (d) => {
    buf += d;
    for (let i; (i = buf.indexOf("\n")) >= 0; ) {
      const line = buf.slice(0, i);
      buf = buf.slice(i + 1);
      if (waiters.length) waiters.shift()(line);
      else lines.push(line);
    }
  });
  const next = () => (lines.length ? Promise.resolve(lines.shift()) : new Promise((r) => waiters.push(r)));
  const first = await next();
  const origin = /^fake-sync: (\S+)$/.exec(first)?.[1];
  assert.ok(origin, `fake-sync printed ${first}`);
  let queue = Promise.resolve();
  const fake = {
    origin,
    /** One command; its answer after "ok" (parsed as JSON when there is one). */
    send(line) {
      const answer = queue.then(async () => {
        proc.stdin.write(line + "\n");
        const got = await next();
        if (!got.startsWith("ok")) throw new Error(`fake-sync: ${line}: ${got}`);
        return got.length > 2 ? JSON.parse(got.slice(3)) : undefined;
      });
      queue = answer.catch(() => {});
      return answer;
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill("SIGTERM");
        await once(proc, "exit");
      }
    },
  };
  cleanup.push(() => fake.stop());
  return fake;
}

/** One app instance in sync test mode against the fake; restartable on its data directory. */
async function startInstance(fake, dataDir = freshDir("sync"), env = {}) {
  const app = await startApp({
    dataDir,
    env: { TARVO_SYNC_TEST_CODE: PAIRING, TARVO_SYNC_TEST_ORIGIN: fake.origin, ...env },
  });
  assert.ok(app.url, `tarvo did not start: ${JSON.stringify(app)}`);
  cleanup.push(() => app.stop("SIGKILL"));
  await until(async () => (await call(app, "SyncStatus")).connected, "the instance pairs itself");
  return app;
}

async function call(app, method, ...args) {
  const res = await app.call(method, ...args);
  if (res.status !== 200) throw new Error(`${method}: ${res.status} ${JSON.stringify(res.body)}`);
  return res.body.result;
}

const put = (app, key, value) => call(app, "Write", [{ store: "plans", key, value }], null);
const get = async (app, key) => (await call(app, "Get", "plans", key))?.value ?? null;
const deviceId = async (app) => (await call(app, "Devices")).current;

function plans(n, prefix, extra = {}) {
  return Array.from({ length: n }, (_, i) => ({
    store: "plans",
    key: `${prefix}-${String(i).padStart(4, "0")}`,
    value: { title: `计划 ${i}`, n: i, ...extra },
  }));
}

async function putAll(fake, device, records) {
  for (const r of records) await fake.send(`put ${device} plans ${r.key} ${JSON.stringify(r.value)}`);
}

/** Every record's value on the app equals the service's, record by record. */
async function assertHolds(app, fake, device, records) {
  for (const r of records) {
    const service = await fake.send(`get ${device} plans ${r.key}`);
    assert.ok(service, `the service has ${r.key}`);
    assert.deepEqual(service.value, r.value, `service ${r.key}`);
    assert.deepEqual(await get(app, r.key), r.value, `local ${r.key}`);
  }
}

async function allPresent(app, records) {
  const list = await call(app, "List", "plans");
  const have = new Map(list.map((e) => [e.key, JSON.stringify(e.value)]));
  return records.every((r) => have.get(r.key) === JSON.stringify(r.value));
}

describe("two instances synchronise through the service", { timeout: 120_000 }, () => {
  test("records written on each appear on the other, deletions too", async () => {
    const fake = await startFakeSync();
    const [a, b] = await Promise.all([startInstance(fake), startInstance(fake)]);
    const devices = await call(a, "Devices");
    assert.deepEqual(devices.devices.map((d) => d.name), ["Desktop (sync test)", "Desktop (sync test)"]);

    await put(a, "from-a", { title: "跑步", by: "a" });
    await put(b, "from-b", { title: "读书", by: "b" });
    await until(async () => (await get(b, "from-a"))?.by === "a", "a's record on b");
    await until(async () => (await get(a, "from-b"))?.by === "b", "b's record on a");

    await call(b, "Write", [{ store: "plans", key: "from-a", deleted: true }], null);
    await until(async () => (await get(a, "from-a")) === null, "b's deletion on a");
    for (const app of [a, b]) assert.equal((await call(app, "SyncStatus")).issue, undefined);
  });

  test("concurrent edits of one record end with the service's version on both", async () => {
    const fake = await startFakeSync();
    const [a, b] = await Promise.all([startInstance(fake), startInstance(fake)]);
    await put(a, "shared", { title: "原始" });
    await until(async () => (await get(b, "shared"))?.title === "原始", "the record on b");

    // Both edit before either has seen the other's edit: one push is applied,
    // the other rejected and replaced by the service's record.
    await Promise.all([put(a, "shared", { title: "甲改" }), put(b, "shared", { title: "乙改" })]);
    const device = await deviceId(a);
    let final;
    await until(async () => {
      final = (await fake.send(`get ${device} plans shared`)).value;
      const [va, vb] = [await get(a, "shared"), await get(b, "shared")];
      return ["甲改", "乙改"].includes(final.title) && JSON.stringify(va) === JSON.stringify(final) &&
        JSON.stringify(vb) === JSON.stringify(final);
    }, "both instances hold the service's version");
    // The service took exactly one of the two edits, as version 2.
    assert.equal((await fake.send(`get ${device} plans shared`)).version, 2);
  });

  test("kill -9 of either instance mid-sync loses nothing", async () => {
    const fake = await startFakeSync();
    const dirA = freshDir("kill-a");
    let [a, b] = await Promise.all([startInstance(fake, dirA), startInstance(fake)]);
    const device = await deviceId(a);

    // a dies while its pushes are held on the wire.
    const fromA = plans(450, "a");
    const pushes = await fake.send("count /v1/sync/push");
    await fake.send("delay /v1/sync/push 3000");
    assert.equal(await call(a, "Write", fromA, null), true);
    await until(async () => (await fake.send("count /v1/sync/push")) > pushes, "a's push on the wire");
    await a.stop("SIGKILL");
    a = await startInstance(fake, dirA);
    await until(() => allPresent(b, fromA), "a's records on b after a's restart", 30_000);
    await assertHolds(a, fake, device, fromA);

    // b dies while its pull is held, part way through the pages; a is
    // stopped meanwhile so that b's pull is the one held.
    assert.equal(await a.stop(), 0);
    const dirB = b.dataDir;
    await fake.send("page-size 50");
    const fromOther = plans(300, "o", { by: "service" });
    // b's next pull is held until the records are in, its second page passes,
    // its third is held again and b dies while it waits.
    const pulls = await fake.send("count /v1/sync/pull");
    await fake.send("delay /v1/sync/pull 2500");
    await fake.send("delay /v1/sync/pull 0");
    await fake.send("delay /v1/sync/pull 5000");
    await putAll(fake, device, fromOther);
    await until(async () => (await fake.send("count /v1/sync/pull")) >= pulls + 3, "b's third page on the wire");
    assert.ok(await allPresent(b, fromOther.slice(0, 100)), "b applied the first two pages");
    await b.stop("SIGKILL");
    b = await startInstance(fake, dirB);
    await until(() => allPresent(b, fromOther), "the service's records on b after b's restart", 30_000);
    await assertHolds(b, fake, device, [...fromA, ...fromOther]);
    a = await startInstance(fake, dirA);
    await until(() => allPresent(a, fromOther), "the service's records on a", 30_000);
    await assertHolds(a, fake, device, [...fromA, ...fromOther]);
  });
});

describe("the remote AI service on the sync service's origin", () => {
  test("gets the paired device's sync token, and the page's token never", async () => {
    const fake = await startFakeSync();
    const paired = await startInstance(fake, freshDir("ai"), { TARVO_AI_ORIGIN: fake.origin });
    const elsewhere = await startInstance(fake, freshDir("ai-other"), { TARVO_AI_ORIGIN: `${fake.origin}/elsewhere` });
    const chat = async (app) => {
      const { url, token } = await call(app, "AgentEndpoint");
      const res = await fetch(url, {
        method: "POST",
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
        body: "{}",
      });
      await res.arrayBuffer();
      return token;
    };
    const pageToken = await chat(paired);
    const sent = await fake.send("auth /v1/ai/chat");
    assert.match(sent, /^Bearer [0-9a-f]{32}$/);
    assert.notEqual(sent, `Bearer ${pageToken}`);
    // The fake's device tokens authenticate its own API: the same token lists the devices.
    const devices = await fetch(`${fake.origin}/v1/devices`, { headers: { Authorization: sent } });
    assert.equal((await devices.json()).current, await deviceId(paired));

    // Another origin (a path prefix makes it one) gets no credentials.
    await chat(elsewhere);
    assert.equal(await fake.send("auth /elsewhere/v1/ai/chat"), "");
  });
});

describe("the service's faults end as the page's issue", { timeout: 120_000 }, () => {
  // One instance alone talks to the fake, so each fault meets its request.
  async function alone() {
    const fake = await startFakeSync();
    const app = await startInstance(fake);
    return { fake, app, device: await deviceId(app) };
  }
  const issue = async (app) => (await call(app, "SyncStatus")).issue;

  test("401 in the middle of the pushes disconnects the device", async () => {
    const { fake, app, device } = await alone();
    const records = plans(300, "p");
    await fake.send("delay /v1/sync/push 0");
    await fake.send('answer /v1/sync/push 401 {"error":{"message":"设备已被移除"}}');
    assert.equal(await call(app, "Write", records, null), true);
    await until(async () => (await issue(app)) === REMOVED, "the removal issue");
    assert.equal((await call(app, "SyncStatus")).connected, false);
    // The first batch of 200 reached the service before the 401.
    await assertHolds(app, fake, device, records.slice(0, 200));
    assert.equal(await fake.send(`get ${device} plans ${records[250].key}`), null);
  });

  test("413 on a batch of 200 is pushed again as two halves", async () => {
    const { fake, app, device } = await alone();
    await fake.send("max-push 100");
    const records = plans(200, "p");
    assert.equal(await call(app, "Write", records, null), true);
    await until(async () => (await fake.send(`get ${device} plans ${records[199].key}`)) !== null, "the last record");
    await assertHolds(app, fake, device, records);
    assert.equal(await issue(app), undefined);

    // A single change the service still refuses is an error like any other.
    // (The retry on the next pass is held a while, so the issue can be seen.)
    await fake.send("answer /v1/sync/push 413");
    await fake.send("delay /v1/sync/push 2000");
    await put(app, "one", { title: "单条" });
    await until(async () => /413/.test((await issue(app)) ?? ""), "the 413 issue");
    await until(async () => (await fake.send(`get ${device} plans one`)) !== null, "the retry on the next pass");
    await until(async () => (await issue(app)) === undefined, "the issue cleared by a complete pull");
  });

  test("a cursor going back stops the pass until the service is sound again", async () => {
    const { fake, app, device } = await alone();
    await fake.send("rewind 5");
    await fake.send(`put ${device} plans late {"title":"晚到"}`);
    await until(async () => (await issue(app)) === "同步游标无效", "the cursor issue");
    assert.equal(await get(app, "late"), null);
    await fake.send("rewind 0");
    await until(async () => (await get(app, "late"))?.title === "晚到", "the record after recovery");
    await until(async () => (await issue(app)) === undefined, "the issue cleared");
  });

  test("a connection dropped mid-page keeps the pages before it and resumes", async () => {
    const { fake, app, device } = await alone();
    await fake.send("page-size 10");
    const records = plans(35, "o", { by: "service" });
    // The next pull is held until the records are in, its second page
    // passes, the third loses its connection; the next pass's pull is held
    // a while, so that the issue stays long enough to be seen.
    await fake.send("delay /v1/sync/pull 1500");
    await fake.send("delay /v1/sync/pull 0");
    await fake.send("drop /v1/sync/pull");
    await fake.send("delay /v1/sync/pull 2000");
    await putAll(fake, device, records);
    await until(async () => Boolean(await issue(app)), "the dropped connection's issue");
    assert.ok(await allPresent(app, records.slice(0, 20)), "the two pages before the drop are kept");
    await until(() => allPresent(app, records), "every record after the next pass");
    await until(async () => (await issue(app)) === undefined, "the issue cleared");
  });
});
