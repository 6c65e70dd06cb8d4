import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createRuntime } from "../runtime/runtime";
import type { Snapshot } from "../runtime/types";
import type { WindowControls } from "../runtime/windowControls";
import { FAKE_ORIGIN, FakeBridge } from "../testing/fakeBridge";
import { App } from "./App";

function snapshot(revision: number, planCount = 0): Snapshot {
  return {
    revision,
    plans: Array.from({ length: planCount }, (_, i) => ({ key: `p${i}`, value: { id: `p${i}` } })),
    kv: [],
  };
}

function fakeControls(): WindowControls & { ops: string[] } {
  const ops: string[] = [];
  return {
    ops,
    minimise: () => ops.push("minimise"),
    toggleMaximise: () => ops.push("toggleMaximise"),
    close: () => ops.push("close"),
    startDrag: () => ops.push("drag"),
    isMaximised: () => false,
  };
}

function start(
  bridge: FakeBridge,
  {
    token = bridge.token as string | null,
    controls = null as WindowControls | null,
    firstSnapshot = undefined as Promise<Snapshot> | undefined,
  } = {},
) {
  const runtime = createRuntime({ token, origin: FAKE_ORIGIN, fetch: bridge.fetch, windowControls: controls });
  return render(<App runtime={runtime} firstSnapshot={firstSnapshot} />);
}

function currentView(): string | null {
  const current = screen.getAllByRole("button").find((b) => b.getAttribute("aria-current") === "page");
  return current?.getAttribute("data-testid") ?? null;
}

describe("App frame", () => {
  beforeEach(() => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
  });
  afterEach(() => {
    cleanup();
    document.documentElement.className = "";
  });

  it("shows the version and local data in settings once the snapshot is loaded", async () => {
    const bridge = new FakeBridge({ Snapshot: () => snapshot(12, 2), AppVersion: () => "0.1.6" });
    start(bridge);
    expect(screen.getByRole("status")).toHaveProperty("textContent", "正在读取本机数据…");
    fireEvent.click(await screen.findByTestId("nav-settings"));
    expect((await screen.findByTestId("app-version")).textContent).toBe("0.1.6");
    expect(screen.getByTestId("plan-count").textContent).toBe("2 个");
    expect(screen.getByTestId("data-revision").textContent).toBe("12");
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("设置");
  });

  it("switches views with the sidebar and with Ctrl+1 … Ctrl+4", async () => {
    const bridge = new FakeBridge({ Snapshot: () => snapshot(1), AppVersion: () => "0.1.6" });
    start(bridge);
    await screen.findByText("尚未开放");
    expect(currentView()).toBe("nav-today");
    const keys: [Partial<KeyboardEventInit>, string, string][] = [
      [{ key: "2", code: "Digit2", ctrlKey: true }, "nav-chat", "对话"],
      [{ key: "3", code: "Digit3", ctrlKey: true }, "nav-calendar", "日历"],
      [{ key: "4", code: "Numpad4", ctrlKey: true }, "nav-review", "回顾"],
      [{ key: ",", code: "Comma", ctrlKey: true }, "nav-settings", "设置"],
      [{ key: "1", code: "Digit1", ctrlKey: true }, "nav-today", "今天"],
      // Not shortcuts: no Ctrl, or another modifier as well.
      [{ key: "2", code: "Digit2" }, "nav-today", "今天"],
      [{ key: "2", code: "Digit2", ctrlKey: true, shiftKey: true }, "nav-today", "今天"],
      [{ key: "2", code: "Digit2", ctrlKey: true, altKey: true }, "nav-today", "今天"],
    ];
    for (const [init, nav, title] of keys) {
      fireEvent.keyDown(window, init);
      expect(currentView()).toBe(nav);
      expect(screen.getByRole("heading", { level: 1 }).textContent).toBe(title);
    }
    fireEvent.click(screen.getByTestId("nav-review"));
    expect(currentView()).toBe("nav-review");
    expect(screen.getByRole("region", { name: "回顾" }).textContent).toContain("尚未开放");
  });

  it("offers a reload when the snapshot cannot be loaded", async () => {
    let fail = true;
    const bridge = new FakeBridge({
      Snapshot: () => {
        if (fail) throw new Error("打开本机数据库: disk I/O error");
        return snapshot(3);
      },
      AppVersion: () => "0.1.6",
    });
    start(bridge);
    const alert = await screen.findByRole("alert");
    expect(within(alert).getByRole("heading").textContent).toBe("本机数据加载失败");
    expect(alert.textContent).toContain("打开本机数据库: disk I/O error");
    // The frame stays usable, so the window can still be closed or switched.
    expect(screen.getByRole("navigation", { name: "主导航" })).toBeTruthy();

    fail = false;
    fireEvent.click(within(alert).getByRole("button", { name: "重新加载" }));
    await screen.findByText("尚未开放");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(bridge.callsOf("Snapshot")).toHaveLength(2);
  });

  it("shows the store read begun before mounting, and reads again only when told to", async () => {
    const bridge = new FakeBridge({ Snapshot: () => snapshot(5), AppVersion: () => "0.1.6" });
    start(bridge, { firstSnapshot: Promise.resolve(snapshot(4, 1)) });
    fireEvent.click(await screen.findByTestId("nav-settings"));
    expect((await screen.findByTestId("data-revision")).textContent).toBe("4");
    expect(screen.getByTestId("plan-count").textContent).toBe("1 个");
    expect(bridge.callsOf("Snapshot")).toHaveLength(0);

    await act(async () => {
      bridge.openStream!.write("event: tarvo:storage\ndata: null\n\n");
    });
    await vi.waitFor(() => expect(screen.getByTestId("data-revision").textContent).toBe("5"));
    expect(bridge.callsOf("Snapshot")).toHaveLength(1);
  });

  it("shows a failed early store read with its reload", async () => {
    const bridge = new FakeBridge({ Snapshot: () => snapshot(6), AppVersion: () => "0.1.6" });
    const early = Promise.reject(new Error("打开本机数据库: disk I/O error"));
    early.catch(() => {});
    start(bridge, { firstSnapshot: early });
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain("打开本机数据库: disk I/O error");
    fireEvent.click(within(alert).getByRole("button", { name: "重新加载" }));
    await screen.findByText("尚未开放");
    expect(bridge.callsOf("Snapshot")).toHaveLength(1);
  });

  it("without a runtime shows the not-loaded message", async () => {
    start(new FakeBridge(), { token: null });
    expect((await screen.findByRole("alert")).textContent).toContain("Tarvo 桌面运行时未加载");
  });

  it("reloads the snapshot when the application reports a storage change", async () => {
    let revision = 1;
    const bridge = new FakeBridge({ Snapshot: () => snapshot(revision), AppVersion: () => "0.1.6" });
    start(bridge);
    fireEvent.click(await screen.findByTestId("nav-settings"));
    expect((await screen.findByTestId("data-revision")).textContent).toBe("1");

    revision = 2;
    await act(async () => {
      bridge.openStream!.write("event: tarvo:storage\ndata: null\n\n");
    });
    await vi.waitFor(() => expect(screen.getByTestId("data-revision").textContent).toBe("2"));

    // A failing refresh keeps the data on screen and says so.
    bridge.setMethod("Snapshot", () => {
      throw new Error("数据库已关闭");
    });
    await act(async () => {
      bridge.openStream!.write("event: tarvo:storage\ndata: null\n\n");
    });
    expect((await screen.findByText(/本机数据刷新失败/)).textContent).toBe("本机数据刷新失败：数据库已关闭");
    expect(screen.getByTestId("data-revision").textContent).toBe("2");
  });

  it("draws window buttons only when the window offers them", async () => {
    const bridge = new FakeBridge({ Snapshot: () => snapshot(1), AppVersion: () => "0.1.6" });
    start(bridge);
    await screen.findByText("尚未开放");
    expect(screen.queryByRole("group", { name: "窗口" })).toBeNull();
    expect(document.documentElement.classList.contains("frameless")).toBe(false);
    cleanup();

    const controls = fakeControls();
    start(bridge, { controls });
    await screen.findByText("尚未开放");
    expect(document.documentElement.classList.contains("frameless")).toBe(true);
    const group = screen.getByRole("group", { name: "窗口" });
    for (const name of ["最小化", "最大化", "关闭"]) {
      fireEvent.click(within(group).getByRole("button", { name }));
    }
    expect(controls.ops).toEqual(["minimise", "toggleMaximise", "close"]);
  });

  it("starts a window drag from the bare header, not from its controls", async () => {
    const bridge = new FakeBridge({ Snapshot: () => snapshot(1), AppVersion: () => "0.1.6" });
    const controls = fakeControls();
    start(bridge, { controls });
    await screen.findByText("尚未开放");
    const header = screen.getByTestId("titlebar");

    fireEvent.mouseDown(header, { button: 0 });
    fireEvent.mouseDown(screen.getByRole("heading", { level: 1 }), { button: 0 });
    fireEvent.mouseDown(header, { button: 2 });
    fireEvent.mouseDown(within(header).getByRole("button", { name: "最小化" }), { button: 0 });
    fireEvent.mouseDown(screen.getByText("Tarvo"), { button: 0 });
    fireEvent.mouseDown(screen.getByTestId("nav-chat"), { button: 0 });
    expect(controls.ops).toEqual(["drag", "drag", "drag"]);
  });
});
