// The chat's loopback endpoint of the real executable, as the page reaches
// it: from AgentEndpoint, with its token, across origins.

import assert from "node:assert/strict";
import { once } from "node:events";
import http from "node:http";
import { rmSync } from "node:fs";
import { after, describe, test } from "node:test";
import { startApp, tempDir } from "./lib/tarvo.mjs";

const dirs = [];
after(() => dirs.forEach((d) => rmSync(d, { recursive: true, force: true })));
function freshDir(prefix) {
  const d = tempDir(prefix);
  dirs.push(d);
  return d;
}

// A stand-in for the remote AI service: answers every chat with two frames
// and remembers what it was sent.
async function fakeService() {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      seen.push({ url: req.url, headers: req.headers, body });
      res.writeHead(202, { "Content-Type": "text/event-stream" });
      res.write('id: 1\nevent: accepted\ndata: {"seq":1}\n\n');
      res.end('id: 2\nevent: done\ndata: {"seq":2}\n\n');
    });
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return { server, seen, origin: `http://127.0.0.1:${server.address().port}` };
}

describe("chat endpoint", () => {
  test("without a model here, chat goes to the remote service with the app's own headers", async () => {
    const service = await fakeService();
    const app = await startApp({ dataDir: freshDir("remote"), env: { TARVO_AI_ORIGIN: `${service.origin}/base/` } });
    try {
      const { url, token } = (await app.call("AgentEndpoint")).body.result;
      const pre = await fetch(url, { method: "OPTIONS", headers: { Origin: app.origin } });
      assert.equal(pre.status, 204);
      assert.equal(pre.headers.get("access-control-allow-origin"), "*");
      assert.equal(pre.headers.get("access-control-allow-headers"), "Authorization, Content-Type, Last-Event-ID");

      const res = await fetch(url, {
        method: "POST",
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json", Origin: app.origin },
        body: JSON.stringify({ text: "你好", request_id: "r1" }),
      });
      assert.equal(res.status, 202);
      assert.equal(await res.text(), 'id: 1\nevent: accepted\ndata: {"seq":1}\n\nid: 2\nevent: done\ndata: {"seq":2}\n\n');
      assert.equal(service.seen.length, 1);
      const [got] = service.seen;
      assert.equal(got.url, "/base/v1/ai/chat");
      assert.equal(got.headers["x-tarvo-client"], "tarvo-desktop/0.1.6");
      assert.equal(got.headers.authorization, undefined, "the page's token stays on this machine");
      assert.equal(got.headers.origin, undefined);
      assert.deepEqual(JSON.parse(got.body), { text: "你好", request_id: "r1" });

      const wrong = await fetch(url, { method: "POST", headers: { Authorization: "Bearer nope" }, body: "{}" });
      assert.equal(wrong.status, 401);
      assert.equal(await wrong.text(), "Unauthorized");
      assert.equal(service.seen.length, 1);
    } finally {
      assert.equal(await app.stop(), 0);
      service.server.close();
    }
  });

  test("a service that cannot be reached is a 502 with the error object", async () => {
    const service = await fakeService();
    const origin = service.origin;
    service.server.close();
    const app = await startApp({ dataDir: freshDir("down"), env: { TARVO_AI_ORIGIN: origin } });
    try {
      const { url, token } = (await app.call("AgentEndpoint")).body.result;
      const res = await fetch(url, { method: "POST", headers: { Authorization: `Bearer ${token}` }, body: "{}" });
      assert.equal(res.status, 502);
      assert.deepEqual(await res.json(), {
        error: { code: "upstream_unavailable", diagnostic_id: "", message: "暂时连不上 Tarvo 服务，请检查网络后重试" },
      });
    } finally {
      assert.equal(await app.stop(), 0);
    }
  });

  test("an invalid AI origin ends start-up with status 1", async () => {
    const r = await startApp({ dataDir: freshDir("bad"), env: { TARVO_AI_ORIGIN: "ftp://ai.example" } });
    assert.equal(r.code, 1);
    assert.match(r.stderr, /level=ERROR msg=ai_origin error="AI 服务地址无效: \\"ftp:\/\/ai\.example\\""/);
  });
});
