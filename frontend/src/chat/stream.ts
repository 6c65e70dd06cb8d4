// Sending one chat message and reading the reply's event stream. The result
// says how the reply ended; the events themselves go to onEvent as they come.

import { EventStreamError, EventStreamReader } from "../runtime/eventStream";
import type { FetchLike } from "../runtime/call";
import type { Json } from "../runtime/types";
import { isObject, stringOf } from "./values";

export interface ReplyEvent {
  event: string;
  data: Json;
}

export type ReplyEnd =
  | { kind: "done" }
  /** An "error" event arrived; it went to onEvent like any other. */
  | { kind: "error_frame" }
  | { kind: "http_error"; status: number; code: string; message: string; diagnosticId: string }
  /** The stream ended before "done" or "error". */
  | { kind: "incomplete"; code: "sse_incomplete" }
  | { kind: "failed"; code: string }
  | { kind: "stopped" };

export interface ReplyRequest {
  url: string;
  token: string;
  body: unknown;
  signal: AbortSignal;
  fetch: FetchLike;
  onEvent: (event: ReplyEvent) => void;
}

export const DEFAULT_ERROR_CODE = "service_unavailable";
export const TOO_MANY_REQUESTS_MESSAGE = "请求太频繁了，稍等一下再试";
export const UNAVAILABLE_MESSAGE = "服务暂时不可用";

export async function readReply(request: ReplyRequest): Promise<ReplyEnd> {
  const { signal } = request;
  let response: Response;
  try {
    response = await request.fetch(request.url, {
      method: "POST",
      headers: {
        "content-type": "application/json",
        accept: "text/event-stream",
        Authorization: `Bearer ${request.token}`,
      },
      body: JSON.stringify(request.body),
      signal,
      cache: "no-store",
    });
  } catch {
    return signal.aborted ? { kind: "stopped" } : { kind: "failed", code: "fetch_failed" };
  }
  if (!response.ok) {
    return httpError(response, signal);
  }
  const type = (response.headers.get("content-type") ?? "").split(";")[0]?.trim().toLowerCase();
  if (type !== "text/event-stream" || response.body === null) {
    await response.body?.cancel().catch(() => undefined);
    return { kind: "failed", code: "sse_response_invalid" };
  }
  return readEvents(response.body, request.onEvent, signal);
}

async function httpError(response: Response, signal: AbortSignal): Promise<ReplyEnd> {
  let text = "";
  try {
    text = await response.text();
  } catch {
    if (signal.aborted) return { kind: "stopped" };
  }
  const error = errorObject(text);
  const message = stringOf(error.message) || (response.status === 429 ? TOO_MANY_REQUESTS_MESSAGE : UNAVAILABLE_MESSAGE);
  return {
    kind: "http_error",
    status: response.status,
    code: stringOf(error.code) || DEFAULT_ERROR_CODE,
    message,
    diagnosticId: stringOf(error.diagnostic_id),
  };
}

function errorObject(text: string): Record<string, Json> {
  try {
    const body: unknown = JSON.parse(text);
    if (isObject(body) && isObject(body.error)) return body.error;
  } catch {
    // Not JSON: the defaults stand.
  }
  return {};
}

async function readEvents(
  body: ReadableStream<Uint8Array>,
  onEvent: (event: ReplyEvent) => void,
  signal: AbortSignal,
): Promise<ReplyEnd> {
  const reader = body.getReader();
  const parser = new EventStreamReader();
  try {
    for (;;) {
      const chunk = await reader.read();
      if (chunk.done) {
        return { kind: "incomplete", code: "sse_incomplete" };
      }
      for (const raw of parser.pushBytes(chunk.value)) {
        let data: Json;
        try {
          data = JSON.parse(raw.data) as Json;
        } catch {
          return { kind: "failed", code: "sse_data_invalid" };
        }
        onEvent({ event: raw.event, data });
        if (raw.event === "done") return { kind: "done" };
        if (raw.event === "error") return { kind: "error_frame" };
      }
    }
  } catch (error) {
    if (signal.aborted) return { kind: "stopped" };
    return { kind: "failed", code: error instanceof EventStreamError ? error.code : "stream_read_failed" };
  } finally {
    // Nothing more is read: let the connection go.
    reader.cancel().catch(() => undefined);
  }
}
