// Application events arrive on one long-lived GET of /bridge/events. An
// EventSource cannot send the Authorization header, so the stream is read with
// fetch. The connection is opened while anyone listens and reopened after a
// drop, waiting a little longer after each failed attempt.

import type { BridgeConnection } from "./call";
import { EventStreamReader, type StreamEvent } from "./eventStream";

export type EventHandler = (data: unknown) => void;

export interface Backoff {
  initialMs: number;
  maxMs: number;
}

export const DEFAULT_BACKOFF: Backoff = { initialMs: 500, maxMs: 5_000 };

export class BridgeEvents {
  private readonly handlers = new Map<string, Set<EventHandler>>();
  private controller: AbortController | null = null;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private failures = 0;

  constructor(
    private readonly conn: BridgeConnection,
    private readonly backoff: Backoff = DEFAULT_BACKOFF,
  ) {}

  subscribe(name: string, handler: EventHandler): () => void {
    let set = this.handlers.get(name);
    if (!set) {
      set = new Set();
      this.handlers.set(name, set);
    }
    set.add(handler);
    this.ensureRunning();
    return () => {
      set.delete(handler);
      if (set.size === 0) {
        this.handlers.delete(name);
      }
      if (this.handlers.size === 0) {
        this.stop();
      }
    };
  }

  private get listening(): boolean {
    return this.handlers.size > 0;
  }

  private ensureRunning(): void {
    if (this.controller === null && this.retryTimer === null) {
      void this.connect();
    }
  }

  private stop(): void {
    this.controller?.abort();
    this.controller = null;
    if (this.retryTimer !== null) {
      clearTimeout(this.retryTimer);
      this.retryTimer = null;
    }
  }

  private async connect(): Promise<void> {
    const controller = new AbortController();
    this.controller = controller;
    try {
      const response = await this.conn.fetch(new URL("/bridge/events", this.conn.origin).href, {
        headers: { Authorization: `Bearer ${this.conn.token}`, Accept: "text/event-stream" },
        cache: "no-store",
        signal: controller.signal,
      });
      if (response.status === 401) {
        // A refused token will not become valid by asking again.
        console.error("Tarvo 事件流被拒绝：令牌无效");
        await response.body?.cancel();
        return;
      }
      if (response.status !== 200 || !response.body) {
        await response.body?.cancel();
        throw new Error(`HTTP ${response.status}`);
      }
      this.failures = 0;
      const reader = response.body.getReader();
      const stream = new EventStreamReader();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) {
          break;
        }
        for (const event of stream.pushBytes(value)) {
          this.dispatch(event);
        }
      }
    } catch (error) {
      if (controller.signal.aborted) {
        return;
      }
      this.failures++;
      console.warn("Tarvo 事件流中断", error);
    } finally {
      if (this.controller === controller) {
        this.controller = null;
      }
    }
    if (!controller.signal.aborted && this.listening) {
      this.scheduleReconnect();
    }
  }

  private scheduleReconnect(): void {
    const delay = Math.min(this.backoff.maxMs, this.backoff.initialMs * 2 ** Math.max(0, this.failures - 1));
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      if (this.listening) {
        void this.connect();
      }
    }, delay);
  }

  private dispatch(event: StreamEvent): void {
    const set = this.handlers.get(event.event);
    if (!set) {
      return;
    }
    let data: unknown;
    try {
      data = JSON.parse(event.data);
    } catch {
      console.warn("Tarvo 事件数据无法解析", event.event);
      return;
    }
    for (const handler of [...set]) {
      try {
        handler(data);
      } catch (error) {
        console.error("Tarvo 事件处理失败", event.event, error);
      }
    }
  }
}
