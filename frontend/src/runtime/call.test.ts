// @vitest-environment node
import { describe, expect, it } from "vitest";
import { bindApp } from "./app";
import { bridgeCall, type FetchLike } from "./call";
import { RUNTIME_MISSING, createRuntime } from "./runtime";
import { FAKE_ORIGIN, FakeBridge } from "../testing/fakeBridge";

function answering(status: number, body: string): FetchLike {
  return async () => new Response(body, { status });
}

describe("bridgeCall", () => {
  it("posts the prefixed method and arguments with the bearer token", async () => {
    const seen: { url: string; init: RequestInit }[] = [];
    const fetch: FetchLike = async (url, init) => {
      seen.push({ url, init });
      return new Response(JSON.stringify({ result: { key: "k", value: { n: 1 } } }), { status: 200 });
    };
    const result = await bridgeCall({ token: "tok", fetch, origin: FAKE_ORIGIN }, "Get", ["plans", "k"]);
    expect(result).toEqual({ key: "k", value: { n: 1 } });
    expect(seen).toHaveLength(1);
    const [{ url, init }] = seen as [(typeof seen)[0]];
    expect(url).toBe(`${FAKE_ORIGIN}/bridge/call`);
    expect(init.method).toBe("POST");
    expect(new Headers(init.headers).get("Authorization")).toBe("Bearer tok");
    expect(JSON.parse(String(init.body))).toEqual({ method: "main.App.Get", args: ["plans", "k"] });
  });

  it.each([
    [200, '{"result":null}', { value: null }],
    [200, '{"result":"0.1.6"}', { value: "0.1.6" }],
    [422, '{"error":"计划不存在"}', { error: "计划不存在" }],
    [400, '{"error":"unknown method main.App.Nope"}', { error: "unknown method main.App.Nope" }],
    [401, '{"error":"unauthorized"}', { error: "unauthorized" }],
    [403, "", { error: "Tarvo 桌面运行时调用失败（HTTP 403）" }],
    [500, "<html>oops</html>", { error: "Tarvo 桌面运行时调用失败（HTTP 500）" }],
    [422, '{"error":""}', { error: "Tarvo 桌面运行时调用失败（HTTP 422）" }],
    [200, "not json", { error: "Tarvo 桌面运行时的应答无法识别" }],
    [200, '{"error":"x"}', { error: "Tarvo 桌面运行时的应答无法识别" }],
  ])("status %i with %s", async (status, body, expected) => {
    const call = bridgeCall({ token: "t", fetch: answering(status, body), origin: FAKE_ORIGIN }, "X", []);
    if ("value" in expected) {
      await expect(call).resolves.toEqual(expected.value);
    } else {
      await expect(call).rejects.toThrow(new Error(expected.error));
    }
  });

  it("reports an unreachable shell", async () => {
    const fetch: FetchLike = () => Promise.reject(new TypeError("fetch failed"));
    await expect(bridgeCall({ token: "t", fetch, origin: FAKE_ORIGIN }, "X", [])).rejects.toThrow("无法连接 Tarvo 桌面运行时");
  });
});

describe("runtime without a bridge", () => {
  it("fails every call with the not-loaded message and never fetches", async () => {
    let fetched = false;
    const runtime = createRuntime({
      token: null,
      origin: FAKE_ORIGIN,
      fetch: async () => {
        fetched = true;
        return new Response("{}");
      },
      windowControls: null,
    });
    expect(runtime.available).toBe(false);
    const app = bindApp(runtime);
    await expect(app.Snapshot()).rejects.toThrow(RUNTIME_MISSING);
    await expect(app.AppVersion()).rejects.toThrow(RUNTIME_MISSING);
    runtime.subscribe("tarvo:storage", () => {})();
    expect(fetched).toBe(false);
  });
});

describe("bound methods", () => {
  it("pass their arguments positionally and return the results", async () => {
    const bridge = new FakeBridge({
      Write: (mutations, base) => Array.isArray(mutations) && base === 7,
      Clear: () => null,
      ApplyPatch: (request) => ({ echoed: request }),
    });
    const app = bindApp(createRuntime({ token: bridge.token, origin: FAKE_ORIGIN, fetch: bridge.fetch, windowControls: null }));
    const mutation = { store: "kv" as const, key: "meta", value: { migrated: true } };
    await expect(app.Write([mutation], 7)).resolves.toBe(true);
    await expect(app.Write([mutation], null)).resolves.toBe(false);
    await expect(app.Clear()).resolves.toBeUndefined();
    const state = { plan: { title: "p" }, task_defs: [], constraints: [], blocks: [] };
    await expect(app.ApplyPatch({ ops: [{ op: "clear_plan" }], state } as never)).resolves.toEqual({
      echoed: { ops: [{ op: "clear_plan" }], state },
    });
    expect(bridge.calls.map((c) => [c.method, c.args])).toEqual([
      ["main.App.Write", [[mutation], 7]],
      ["main.App.Write", [[mutation], null]],
      ["main.App.Clear", []],
      ["main.App.ApplyPatch", [{ ops: [{ op: "clear_plan" }], state }]],
    ]);
    await expect(app.Solve({} as never)).rejects.toThrow("unknown method main.App.Solve");
  });
});
