// A stand-in for the shell's bridge, reached through a fake fetch: bound calls
// are answered by plain functions, and each GET of the event stream gets a
// stream the test writes to by hand.

import type { FetchLike } from "../runtime/call";

export const FAKE_ORIGIN = "http://127.0.0.1:40123";

export interface RecordedCall {
  method: string;
  args: unknown[];
}

export class FakeStream {
  private controller!: ReadableStreamDefaultController<Uint8Array>;
  closed = false;
  readonly body: ReadableStream<Uint8Array>;
  aborted = false;

  constructor(signal: AbortSignal | null | undefined) {
    this.body = new ReadableStream<Uint8Array>({
      start: (controller) => {
        this.controller = controller;
      },
    });
    signal?.addEventListener("abort", () => {
      this.aborted = true;
      this.fail(new DOMException("aborted", "AbortError"));
    });
  }

  write(chunk: string | Uint8Array): void {
    if (!this.closed) {
      this.controller.enqueue(typeof chunk === "string" ? new TextEncoder().encode(chunk) : chunk);
    }
  }

  end(): void {
    if (!this.closed) {
      this.closed = true;
      this.controller.close();
    }
  }

  fail(error: unknown): void {
    if (!this.closed) {
      this.closed = true;
      this.controller.error(error);
    }
  }
}

export class FakeBridge {
  readonly token = "secret-token";
  readonly calls: RecordedCall[] = [];
  readonly streams: FakeStream[] = [];
  /** Status answered to the next event-stream requests; 200 opens a stream. */
  eventsStatus = 200;
  /** When set, event-stream requests fail as if the network were down. */
  eventsUnreachable = false;
  eventAuthorizations: (string | null)[] = [];

  constructor(private readonly methods: Record<string, (...args: unknown[]) => unknown> = {}) {}

  setMethod(name: string, impl: (...args: unknown[]) => unknown): void {
    this.methods[name] = impl;
  }

  get openStream(): FakeStream | undefined {
    const last = this.streams[this.streams.length - 1];
    return last && !last.closed ? last : undefined;
  }

  readonly fetch: FetchLike = async (input, init) => {
    const url = new URL(input);
    const auth = new Headers(init.headers).get("Authorization");
    if (url.pathname === "/bridge/events") {
      this.eventAuthorizations.push(auth);
      if (this.eventsUnreachable) {
        throw new TypeError("fetch failed");
      }
      if (auth !== `Bearer ${this.token}` || this.eventsStatus !== 200) {
        return json(auth !== `Bearer ${this.token}` ? 401 : this.eventsStatus, { error: "refused" });
      }
      const stream = new FakeStream(init.signal);
      this.streams.push(stream);
      return new Response(stream.body, { status: 200, headers: { "Content-Type": "text/event-stream" } });
    }
    if (url.pathname !== "/bridge/call" || init.method !== "POST") {
      return new Response("", { status: 404 });
    }
    if (auth !== `Bearer ${this.token}`) {
      return json(401, { error: "unauthorized" });
    }
    const { method, args } = JSON.parse(String(init.body)) as { method: string; args: unknown[] };
    const name = method.replace(/^main\.App\./, "");
    this.calls.push({ method, args });
    const impl = method.startsWith("main.App.") ? this.methods[name] : undefined;
    if (!impl) {
      return json(400, { error: `unknown method ${method}` });
    }
    try {
      return json(200, { result: (await impl(...args)) ?? null });
    } catch (error) {
      return json(422, { error: error instanceof Error ? error.message : String(error) });
    }
  };

  callsOf(name: string): RecordedCall[] {
    return this.calls.filter((call) => call.method === `main.App.${name}`);
  }
}

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
}

/** Lets pending promise chains and stream reads run (timers may be faked). */
export async function until(condition: () => boolean, turns = 200): Promise<void> {
  for (let i = 0; i < turns; i++) {
    if (condition()) {
      return;
    }
    await new Promise<void>((resolve) => setImmediate(resolve));
  }
  throw new Error("condition not reached");
}
