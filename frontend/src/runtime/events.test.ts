// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BridgeEvents } from "./events";
import { FAKE_ORIGIN, FakeBridge, until } from "../testing/fakeBridge";

const backoff = { initialMs: 500, maxMs: 2_000 };

function setup() {
  const bridge = new FakeBridge();
  const events = new BridgeEvents({ token: bridge.token, origin: FAKE_ORIGIN, fetch: bridge.fetch }, backoff);
  return { bridge, events };
}

describe("BridgeEvents", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("delivers each event's parsed data to the subscribers of its name", async () => {
    const { bridge, events } = setup();
    const storage: unknown[] = [];
    const progress: unknown[] = [];
    events.subscribe("tarvo:storage", (data) => storage.push(data));
    events.subscribe("tarvo:update-progress", (data) => progress.push(data));
    await until(() => bridge.openStream !== undefined);
    expect(bridge.streams).toHaveLength(1);
    expect(bridge.eventAuthorizations).toEqual([`Bearer ${bridge.token}`]);

    const stream = bridge.openStream!;
    stream.write("event: tarvo:storage\ndata: null\n\n: heartbeat\n\nevent: tarvo:upd");
    stream.write('ate-progress\ndata: {"stage":"downloading","percent":40,"downloaded":4,"total":10}\n');
    stream.write('\nevent: tarvo:unknown\ndata: 1\n\nevent: tarvo:storage\ndata: {bad json\n\n');
    stream.write(new TextEncoder().encode('event: tarvo:update-progress\ndata: {"stage":"error","message":"校验失败"}\n\n'));
    await until(() => progress.length === 2);
    expect(storage).toEqual([null]);
    expect(progress).toEqual([
      { stage: "downloading", percent: 40, downloaded: 4, total: 10 },
      { stage: "error", message: "校验失败" },
    ]);
  });

  it("keeps delivering to the other subscribers when one handler throws", async () => {
    const { bridge, events } = setup();
    const seen: unknown[] = [];
    events.subscribe("tarvo:storage", () => {
      throw new Error("boom");
    });
    events.subscribe("tarvo:storage", (data) => seen.push(data));
    await until(() => bridge.openStream !== undefined);
    bridge.openStream!.write("event: tarvo:storage\ndata: null\n\nevent: tarvo:storage\ndata: null\n\n");
    await until(() => seen.length === 2);
  });

  it("reconnects after a drop, waiting longer after each failed attempt", async () => {
    const { bridge, events } = setup();
    const seen: unknown[] = [];
    events.subscribe("tarvo:storage", (data) => seen.push(data));
    await until(() => bridge.openStream !== undefined);

    // Milliseconds until the next connection attempt, once one is planned.
    const delayOfNextAttempt = async () => {
      await until(() => vi.getTimerCount() === 1);
      const before = bridge.eventAuthorizations.length;
      let waited = 0;
      while (bridge.eventAuthorizations.length === before) {
        await vi.advanceTimersByTimeAsync(50);
        waited += 50;
      }
      return waited;
    };

    // The shell ends the stream: a new one is opened after the first delay.
    bridge.openStream!.end();
    expect(await delayOfNextAttempt()).toBe(500);
    await until(() => bridge.openStream !== undefined);

    // Now the shell cannot be reached: the attempts are spaced further apart.
    bridge.eventsUnreachable = true;
    bridge.openStream!.fail(new TypeError("network"));
    const delays = [];
    for (let i = 0; i < 4; i++) {
      delays.push(await delayOfNextAttempt());
    }
    expect(delays).toEqual([500, 1_000, 2_000, 2_000]);

    // Back again: the next attempt connects and events flow once more.
    bridge.eventsUnreachable = false;
    expect(await delayOfNextAttempt()).toBe(2_000);
    await until(() => bridge.openStream !== undefined);
    bridge.openStream!.write("event: tarvo:storage\ndata: null\n\n");
    await until(() => seen.length === 1);

    // A connection that worked resets the delay to the shortest one.
    bridge.openStream!.end();
    expect(await delayOfNextAttempt()).toBe(500);
  });

  it("gives up when the token is refused", async () => {
    const { bridge, events } = setup();
    bridge.eventsStatus = 401;
    events.subscribe("tarvo:storage", () => {});
    await until(() => bridge.eventAuthorizations.length === 1);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(bridge.eventAuthorizations).toHaveLength(1);
  });

  it("closes the stream when the last subscriber leaves and opens it again for a new one", async () => {
    const { bridge, events } = setup();
    const first = events.subscribe("tarvo:storage", () => {});
    const second = events.subscribe("tarvo:update-progress", () => {});
    await until(() => bridge.openStream !== undefined);
    first();
    expect(bridge.streams[0]!.aborted).toBe(false);
    second();
    expect(bridge.streams[0]!.aborted).toBe(true);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(bridge.eventAuthorizations).toHaveLength(1);

    events.subscribe("tarvo:storage", () => {});
    await until(() => bridge.openStream !== undefined);
    expect(bridge.streams).toHaveLength(2);
  });
});
