// @vitest-environment node
import { describe, expect, it } from "vitest";
import { readReply, type ReplyEvent } from "./stream";

/** A response body the test feeds by hand; aborting the signal fails it as a real fetch would. */
function handStream(signal: AbortSignal) {
  let controller!: ReadableStreamDefaultController<Uint8Array>;
  const body = new ReadableStream<Uint8Array>({ start: (c) => void (controller = c) });
  signal.addEventListener("abort", () => controller.error(new DOMException("aborted", "AbortError")));
  return {
    body,
    write: (text: string) => controller.enqueue(new TextEncoder().encode(text)),
  };
}

interface Call {
  url: string;
  init: RequestInit;
}

function run(respond: (signal: AbortSignal) => Response | Promise<Response>, controller = new AbortController()) {
  const calls: Call[] = [];
  const events: ReplyEvent[] = [];
  const result = readReply({
    url: "http://127.0.0.1:5000/functions/v1/app/api/ai/chat",
    token: "tok",
    body: { text: "你好" },
    signal: controller.signal,
    fetch: async (url, init) => {
      calls.push({ url, init });
      return respond(init.signal as AbortSignal);
    },
    onEvent: (e) => events.push(e),
  });
  return { result, calls, events, controller };
}

const sse = (text: string, type = "text/event-stream; charset=utf-8") =>
  new Response(text, { status: 202, headers: { "content-type": type } });

describe("readReply", () => {
  it("posts the body with the three headers and reads events up to done", async () => {
    const { result, calls, events } = run(() =>
      sse(
        'event: accepted\nid: 5\ndata: {"seq":5}\n\n: ping\n\nevent: delta\ndata: {"seq":6,"text":"好"}\n\n' +
          'event: done\ndata: {"seq":8}\n\nevent: delta\ndata: {"seq":9}\n\n',
      ),
    );
    expect(await result).toEqual({ kind: "done" });
    expect(calls[0]?.url).toBe("http://127.0.0.1:5000/functions/v1/app/api/ai/chat");
    expect(calls[0]?.init.method).toBe("POST");
    expect(calls[0]?.init.headers).toEqual({
      "content-type": "application/json",
      accept: "text/event-stream",
      Authorization: "Bearer tok",
    });
    expect(calls[0]?.init.body).toBe('{"text":"你好"}');
    expect(events).toEqual([
      { event: "accepted", data: { seq: 5 } },
      { event: "delta", data: { seq: 6, text: "好" } },
      { event: "done", data: { seq: 8 } },
    ]);
  });

  it.each([
    ["LF", "\n"],
    ["CR", "\r"],
    ["CR LF", "\r\n"],
  ])("reads %s line ends, multi-line data and ids with NUL", async (_name, eol) => {
    const text = ["event: delta", "id: 1\0", 'data: {"text":', 'data: "a"}', "", ":comment", "event: error", 'data: {"code":"x"}', "", ""].join(eol);
    const { result, events } = run(() => sse(text));
    expect(await result).toEqual({ kind: "error_frame" });
    expect(events).toEqual([
      { event: "delta", data: { text: "a" } },
      { event: "error", data: { code: "x" } },
    ]);
  });

  it("reads events split anywhere across chunks", async () => {
    const { result, events } = run(() => {
      const text = 'event: delta\r\ndata: {"text":"正在"}\r\n\r\nevent: done\r\ndata: {}\r\n\r\n';
      const bytes = new TextEncoder().encode(text);
      // Feed raw bytes three at a time, splitting UTF-8 sequences.
      const raw = new ReadableStream<Uint8Array>({
        start(c) {
          for (let i = 0; i < bytes.length; i += 3) c.enqueue(bytes.slice(i, i + 3));
          c.close();
        },
      });
      return new Response(raw, { status: 202, headers: { "content-type": "text/event-stream" } });
    });
    expect(await result).toEqual({ kind: "done" });
    expect(events).toEqual([
      { event: "delta", data: { text: "正在" } },
      { event: "done", data: {} },
    ]);
  });

  it.each([
    ["ends before done", 'event: delta\ndata: {"text":"a"}\n\n', { kind: "incomplete", code: "sse_incomplete" }],
    ["ends inside an event", 'event: done\ndata: {"seq":1}', { kind: "incomplete", code: "sse_incomplete" }],
    ["event data not JSON", "event: delta\ndata: {oops\n\n", { kind: "failed", code: "sse_data_invalid" }],
    ["event too large", `data: "${"x".repeat(262_145)}"\n\n`, { kind: "failed", code: "sse_frame_too_large" }],
  ])("a stream that %s", async (_name, text, expected) => {
    expect(await run(() => sse(text)).result).toEqual(expected);
  });

  it.each([
    ["application/json", "text/event-stream"],
    ["text/event-stream2", ""],
  ])("refuses the content type %s", async (type) => {
    expect(await run(() => sse("data: {}\n\n", type)).result).toEqual({ kind: "failed", code: "sse_response_invalid" });
  });

  it("accepts the content type in any case", async () => {
    expect(await run(() => sse("event: done\ndata: {}\n\n", "Text/Event-Stream")).result).toEqual({ kind: "done" });
  });

  it("refuses a success without a body", async () => {
    const response = new Response(null, { status: 202, headers: { "content-type": "text/event-stream" } });
    expect(await run(() => response).result).toEqual({ kind: "failed", code: "sse_response_invalid" });
  });

  it.each([
    [422, '{"error":{"code":"validation_failed","diagnostic_id":"d1","message":"请输入 1 至 2000 字"}}', "validation_failed", "请输入 1 至 2000 字", "d1"],
    [429, "", "service_unavailable", "请求太频繁了，稍等一下再试", ""],
    [429, '{"error":{"code":"rate_limited"}}', "rate_limited", "请求太频繁了，稍等一下再试", ""],
    [503, "<html>bad gateway</html>", "service_unavailable", "服务暂时不可用", ""],
    [500, '{"error":"boom"}', "service_unavailable", "服务暂时不可用", ""],
    [502, '{"error":{"code":7,"message":null,"diagnostic_id":["x"]}}', "service_unavailable", "服务暂时不可用", ""],
  ])("decodes the error answer of status %i: %s", async (status, text, code, message, diagnosticId) => {
    const { result } = run(() => new Response(text, { status }));
    expect(await result).toEqual({ kind: "http_error", status, code, message, diagnosticId });
  });

  it("a failed connection fails", async () => {
    const { result } = run(() => Promise.reject(new TypeError("Failed to fetch")));
    expect(await result).toEqual({ kind: "failed", code: "fetch_failed" });
  });

  it("a stream broken by the network fails", async () => {
    const { result, events } = run(() => {
      let pulls = 0;
      const raw = new ReadableStream<Uint8Array>({
        pull(c) {
          if (pulls++ === 0) c.enqueue(new TextEncoder().encode('event: delta\ndata: {"text":"a"}\n\n'));
          else c.error(new TypeError("network error"));
        },
      });
      return new Response(raw, { status: 202, headers: { "content-type": "text/event-stream" } });
    });
    expect(await result).toEqual({ kind: "failed", code: "stream_read_failed" });
    expect(events).toHaveLength(1);
  });

  it("stopping by the user while reading ends as stopped", async () => {
    let stream!: ReturnType<typeof handStream>;
    const { result, events, controller } = run((signal) => {
      stream = handStream(signal);
      return new Response(stream.body, { status: 202, headers: { "content-type": "text/event-stream" } });
    });
    await Promise.resolve();
    await new Promise((resolve) => setTimeout(resolve, 0));
    stream.write('event: delta\ndata: {"text":"a"}\n\n');
    await new Promise((resolve) => setTimeout(resolve, 0));
    controller.abort();
    expect(await result).toEqual({ kind: "stopped" });
    expect(events).toEqual([{ event: "delta", data: { text: "a" } }]);
  });

  it("stopping before the answer arrives ends as stopped", async () => {
    const { result, controller } = run(
      (signal) =>
        new Promise<Response>((_resolve, reject) => {
          signal.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
        }),
    );
    controller.abort();
    expect(await result).toEqual({ kind: "stopped" });
  });
});
