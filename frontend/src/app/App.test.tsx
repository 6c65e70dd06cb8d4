import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryMethods } from "../records/memoryMethods";
import { createRuntime } from "../runtime/runtime";
import type { Json } from "../runtime/types";
import type { WindowControls } from "../runtime/windowControls";
import { FAKE_ORIGIN, FakeBridge } from "../testing/fakeBridge";
import { App } from "./App";

const ONBOARDED = { mobile_settings: { onboarded: true } };

/** A bridge whose store methods are an in-memory store seeded with these records. */
function storeBridge(planCount = 0, kv: Record<string, Json> = ONBOARDED) {
  const plans: Record<string, Json> = {};
  for (let i = 0; i < planCount; i++) plans[`p${i}`] = plan(`p${i}`);
  const memory = new MemoryMethods({ plans, kv });
  const bridge = new FakeBridge({
    List: (store) => memory.List(store as never),
    Get: (store, key) => memory.Get(store as never, key as string),
    Write: (mutations, base) => memory.Write(mutations as never, base as number | null),
    Snapshot: () => memory.Snapshot(),
    Clear: () => memory.Clear(),
    AppVersion: () => "0.1.6",
  });
  return { bridge, memory };
}

function plan(id: string): Json {
  return {
    id,
    title: `计划 ${id}`,
    horizon_start: "2026-12-14",
    horizon_days: 7,
    timezone: "Asia/Shanghai",
    status: "active",
    version: 1,
    created_at: "2026-12-14T00:00:00Z",
    updated_at: "2026-12-14T00:00:00Z",
    task_defs: [],
    constraints: [],
    blocks: [],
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

function start(bridge: FakeBridge, { token = bridge.token as string | null, controls = null as WindowControls | null } = {}) {
  const runtime = createRuntime({ token, origin: FAKE_ORIGIN, fetch: bridge.fetch, windowControls: controls });
  return render(<App runtime={runtime} />);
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

  it("shows the version and local data in settings once local data is loaded", async () => {
    const { bridge, memory } = storeBridge(2);
    start(bridge);
    expect(screen.getByRole("status")).toHaveProperty("textContent", "正在读取本机数据…");
    fireEvent.click(await screen.findByTestId("nav-settings"));
    expect((await screen.findByTestId("app-version")).textContent).toBe("0.1.6");
    expect(screen.getByTestId("plan-count").textContent).toBe("2 个");
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("设置");
    // A missing moves record is started at load.
    expect(memory.value("kv", "mobile_moves")).toMatchObject({ moves: [] });
  });

  it("asks for the wake and sleep times until the first run is finished", async () => {
    const { bridge, memory } = storeBridge(0, {});
    start(bridge);
    fireEvent.click(await screen.findByRole("button", { name: "开始使用" }));
    await screen.findByTestId("today-status");
    expect(memory.value("kv", "mobile_settings")).toMatchObject({ onboarded: true, wakeAt: "07:00", sleepAt: "23:00" });
  });

  it("switches views with the sidebar and with Ctrl+1 … Ctrl+4", async () => {
    const { bridge } = storeBridge();
    start(bridge);
    await screen.findByTestId("today-status");
    expect(currentView()).toBe("nav-today");
    const keys: [Partial<KeyboardEventInit>, string, string][] = [
      [{ key: "3", code: "Digit3", ctrlKey: true }, "nav-calendar", "日历"],
      [{ key: "2", code: "Digit2", ctrlKey: true }, "nav-chat", "对话"],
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
    expect(screen.getByRole("region", { name: "回顾" }).textContent).toContain("让 Tarvo 生成调整");
  });

  it("opens the palette with Ctrl+K: Enter runs the chosen entry, Escape closes, asking fills a new chat", async () => {
    const { bridge } = storeBridge(1);
    start(bridge);
    await screen.findByTestId("today-status");
    fireEvent.keyDown(window, { key: "k", code: "KeyK", ctrlKey: true });
    const field = screen.getByRole("combobox", { name: "搜索命令、计划和安排" });
    expect(document.activeElement).toBe(field);
    fireEvent.change(field, { target: { value: "回" } });
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["命令回顾Ctrl 4", "提问问 Tarvo：回Ctrl Enter"]);
    fireEvent.keyDown(field, { key: "Enter" });
    expect(currentView()).toBe("nav-review");
    expect(screen.queryByRole("dialog", { name: "命令面板" })).toBeNull();

    fireEvent.keyDown(window, { key: "k", code: "KeyK", ctrlKey: true });
    fireEvent.keyDown(screen.getByRole("combobox"), { key: "Escape" });
    expect(screen.queryByRole("dialog", { name: "命令面板" })).toBeNull();

    fireEvent.keyDown(window, { key: "k", code: "KeyK", ctrlKey: true });
    const again = screen.getByRole("combobox");
    fireEvent.change(again, { target: { value: "下周怎么排" } });
    fireEvent.keyDown(again, { key: "ArrowDown" });
    fireEvent.keyDown(again, { key: "ArrowUp" });
    expect(screen.getByRole("option", { selected: true }).textContent).toContain("问 Tarvo：下周怎么排");
    fireEvent.keyDown(again, { key: "Enter", ctrlKey: true });
    expect(currentView()).toBe("nav-chat");
    const composer = (await screen.findByRole("textbox", { name: "消息" })) as HTMLTextAreaElement;
    expect(composer.value).toBe("下周怎么排");
  });

  it("offers a reload when local data cannot be loaded", async () => {
    const { bridge, memory } = storeBridge(1);
    let fail = true;
    bridge.setMethod("List", (store) => {
      if (fail) throw new Error("打开本机数据库: disk I/O error");
      return memory.List(store as never);
    });
    start(bridge);
    const alert = await screen.findByRole("alert");
    expect(within(alert).getByRole("heading").textContent).toBe("本机数据加载失败");
    expect(alert.textContent).toContain("打开本机数据库: disk I/O error");
    // The frame stays usable, so the window can still be closed or switched.
    expect(screen.getByRole("navigation", { name: "主导航" })).toBeTruthy();

    fail = false;
    fireEvent.click(within(alert).getByRole("button", { name: "重新加载" }));
    await screen.findByTestId("today-status");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("without a runtime shows the not-loaded message", async () => {
    start(new FakeBridge(), { token: null });
    expect((await screen.findByRole("alert")).textContent).toContain("Tarvo 桌面运行时未加载");
  });

  it("reloads local data when the application reports a storage change, and keeps it when that fails", async () => {
    const { bridge, memory } = storeBridge(1);
    start(bridge);
    fireEvent.click(await screen.findByTestId("nav-settings"));
    expect((await screen.findByTestId("plan-count")).textContent).toBe("1 个");

    memory.writeBehind("plans", "p9", plan("p9"));
    await act(async () => {
      bridge.openStream!.write("event: tarvo:storage\ndata: null\n\n");
    });
    await vi.waitFor(() => expect(screen.getByTestId("plan-count").textContent).toBe("2 个"));

    bridge.setMethod("List", () => {
      throw new Error("数据库已关闭");
    });
    await act(async () => {
      bridge.openStream!.write("event: tarvo:storage\ndata: null\n\n");
    });
    expect((await screen.findByText(/本机数据刷新失败/)).textContent).toBe("本机数据刷新失败：数据库已关闭");
    expect(screen.getByTestId("plan-count").textContent).toBe("2 个");
  });

  it("draws window buttons only when the window offers them", async () => {
    const { bridge } = storeBridge();
    start(bridge);
    await screen.findByTestId("today-status");
    expect(screen.queryByRole("group", { name: "窗口" })).toBeNull();
    expect(document.documentElement.classList.contains("frameless")).toBe(false);
    cleanup();

    const controls = fakeControls();
    start(bridge, { controls });
    await screen.findByTestId("today-status");
    expect(document.documentElement.classList.contains("frameless")).toBe(true);
    const group = screen.getByRole("group", { name: "窗口" });
    for (const name of ["最小化", "最大化", "关闭"]) {
      fireEvent.click(within(group).getByRole("button", { name }));
    }
    expect(controls.ops).toEqual(["minimise", "toggleMaximise", "close"]);
  });

  it("starts a window drag from the bare header, not from its controls", async () => {
    const { bridge } = storeBridge();
    const controls = fakeControls();
    start(bridge, { controls });
    await screen.findByTestId("today-status");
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
