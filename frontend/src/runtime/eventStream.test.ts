// @vitest-environment node
import { describe, expect, it } from "vitest";
import { EventStreamError, EventStreamReader, type StreamEvent } from "./eventStream";

function readAll(chunks: string[], options?: { maxEventChars?: number }): StreamEvent[] {
  const reader = new EventStreamReader(options);
  return chunks.flatMap((chunk) => reader.push(chunk));
}

/** Every way of cutting the text in two must read the same as the whole. */
function readSplitEverywhere(text: string): StreamEvent[][] {
  const results: StreamEvent[][] = [];
  for (let cut = 0; cut <= text.length; cut++) {
    results.push(readAll([text.slice(0, cut), text.slice(cut)]));
  }
  return results;
}

describe("EventStreamReader", () => {
  it.each([
    ["named event", 'event: tarvo:storage\ndata: null\n\n', [{ event: "tarvo:storage", data: "null", id: "" }]],
    ["default name", "data: 1\n\n", [{ event: "message", data: "1", id: "" }]],
    ["data lines joined with LF", "data: a\ndata:b\ndata:  c\n\n", [{ event: "message", data: "a\nb\n c", id: "" }]],
    ["CR line ends", "event: x\rdata: 1\r\r", [{ event: "x", data: "1", id: "" }]],
    ["CR LF line ends", "event: x\r\ndata: 1\r\n\r\n", [{ event: "x", data: "1", id: "" }]],
    ["comments ignored", ": ping\n\n:\ndata: 2\n\n", [{ event: "message", data: "2", id: "" }]],
    ["unknown fields ignored", "retry: 10\nfoo: bar\ndata: 3\n\n", [{ event: "message", data: "3", id: "" }]],
    ["field without colon", "data\n\n", [{ event: "message", data: "", id: "" }]],
    ["no event without data", "event: x\n\ndata: 4\n\n", [{ event: "message", data: "4", id: "" }]],
    ["unterminated event dropped", "data: 5\n\ndata: 6\n", [{ event: "message", data: "5", id: "" }]],
    [
      "id kept, NUL id ignored",
      "id: 7\ndata: a\n\nid: 8\0\ndata: b\n\n",
      [
        { event: "message", data: "a", id: "7" },
        { event: "message", data: "b", id: "7" },
      ],
    ],
  ])("%s", (_name, text, expected) => {
    expect(readAll([text])).toEqual(expected);
  });

  it("reads the same however the text is split into chunks", () => {
    const text = 'event: tarvo:update-progress\r\ndata: {"stage":"downloading",\r\ndata: "percent":5}\r\n\r\n: hb\revent: tarvo:storage\rdata: null\r\r';
    const expected = [
      { event: "tarvo:update-progress", data: '{"stage":"downloading",\n"percent":5}', id: "" },
      { event: "tarvo:storage", data: "null", id: "" },
    ];
    for (const result of readSplitEverywhere(text)) {
      expect(result).toEqual(expected);
    }
    // One character at a time, too.
    expect(readAll([...text])).toEqual(expected);
  });

  it("a CR ending one chunk and a LF starting the next end only one line", () => {
    expect(readAll(["data: a\r", "\ndata: b\r", "\n\r", "\n"])).toEqual([{ event: "message", data: "a\nb", id: "" }]);
  });

  it("decodes UTF-8 sequences split across byte chunks", () => {
    const bytes = new TextEncoder().encode('event: x\ndata: "正在校验安装包完整性…"\n\n');
    for (let cut = 0; cut <= bytes.length; cut++) {
      const reader = new EventStreamReader();
      const events = [...reader.pushBytes(bytes.slice(0, cut)), ...reader.pushBytes(bytes.slice(cut))];
      expect(events).toEqual([{ event: "x", data: '"正在校验安装包完整性…"', id: "" }]);
    }
  });

  it("accepts an event at the size limit and refuses a larger one", () => {
    const limit = 16;
    expect(readAll([`data: ${"a".repeat(8)}\ndata: ${"b".repeat(7)}\n\n`], { maxEventChars: limit })).toEqual([
      { event: "message", data: `${"a".repeat(8)}\n${"b".repeat(7)}`, id: "" },
    ]);
    expect(() => readAll([`data: ${"a".repeat(8)}\ndata: ${"b".repeat(8)}\n\n`], { maxEventChars: limit })).toThrow(
      new EventStreamError("sse_frame_too_large"),
    );
    // A line that never ends is refused before it can grow without bound.
    const reader = new EventStreamReader({ maxEventChars: limit });
    expect(() => {
      for (let i = 0; i < 10; i++) reader.push("data: xxxxxxxx");
    }).toThrow("sse_frame_too_large");
  });
});
