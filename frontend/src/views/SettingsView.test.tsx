import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ZONE_ITEM } from "../app/displayZone";
import { MemoryMethods } from "../records/memoryMethods";
import { DEFAULT_SETTINGS, parseSettings } from "../records/settings";
import { BridgeRecordStore } from "../records/store";
import type { Json } from "../runtime/types";
import { SettingsView, type SettingsViewProps } from "./SettingsView";

function setup(kv: Record<string, Json> = {}, props: Partial<SettingsViewProps> = {}) {
  const methods = new MemoryMethods({
    plans: { p1: { id: "p1" }, p2: { id: "p2" } },
    conversations: { c1: {} },
    shared: { s1: {}, s2: {}, s3: {} },
    kv,
  });
  const store = new BridgeRecordStore(methods);
  const callbacks = { onSettingsSaved: vi.fn(), onZoneChange: vi.fn(), onDataCleared: vi.fn() };
  const settings = parseSettings(kv["mobile_settings"] ?? null);
  render(<SettingsView version={{ version: "0.1.6" }} settings={settings} planCount={1} store={store} {...callbacks} {...props} />);
  return { methods, store, ...callbacks };
}

const group = (name: string) => screen.getByRole("region", { name });

describe("SettingsView", () => {
  beforeEach(() => {
    localStorage.clear();
  });
  afterEach(() => {
    cleanup();
  });

  it("saves a theme choice at once and says so quietly", async () => {
    const { methods, onSettingsSaved } = setup({ mobile_settings: { theme: "dark", wakeAt: "06:00" } });
    const display = group("显示");
    expect(within(display).getByRole("radio", { name: "深色" })).toHaveProperty("checked", true);

    fireEvent.click(within(display).getByRole("radio", { name: "浅色" }));
    expect((await within(display).findByText("已保存")).getAttribute("role")).toBe("status");
    const saved = { ...DEFAULT_SETTINGS, theme: "light", wakeAt: "06:00" };
    expect(methods.value("kv", "mobile_settings")).toEqual(saved);
    expect(onSettingsSaved).toHaveBeenCalledWith(saved);
  });

  it("saves wake and sleep times that make a day, and explains ones that do not", async () => {
    const { methods } = setup();
    const day = group("作息");
    fireEvent.change(within(day).getByLabelText("起床时间"), { target: { value: "06:30" } });
    await within(day).findByText("已保存");
    expect(methods.value("kv", "mobile_settings")).toMatchObject({ wakeAt: "06:30", sleepAt: "23:00" });

    const writes = methods.log.filter((m) => m === "Write").length;
    fireEvent.change(within(day).getByLabelText("睡觉时间"), { target: { value: "05:00" } });
    expect(within(day).getByRole("alert").textContent).toBe("睡觉时间要晚于起床时间");
    expect(within(day).getByLabelText("睡觉时间").getAttribute("aria-invalid")).toBe("true");
    expect(methods.log.filter((m) => m === "Write")).toHaveLength(writes);
  });

  it("shows a failed save and puts the choice back", async () => {
    const { methods, onSettingsSaved } = setup();
    methods.Write = async () => {
      throw new Error("数据库已关闭");
    };
    const display = group("显示");
    fireEvent.click(within(display).getByRole("radio", { name: "深色" }));
    expect((await within(display).findByRole("alert")).textContent).toBe("数据库已关闭");
    expect(within(display).getByRole("radio", { name: "跟随系统" })).toHaveProperty("checked", true);
    expect(onSettingsSaved).not.toHaveBeenCalled();
  });

  it("finds, keeps and forgets a display time zone", async () => {
    const { onZoneChange } = setup();
    const display = group("显示");
    fireEvent.change(within(display).getByRole("searchbox", { name: "搜索时区" }), { target: { value: "tok" } });
    const select = within(display).getByLabelText("显示时区") as HTMLSelectElement;
    const options = [...select.options].map((option) => option.value);
    expect(options).toContain("Asia/Tokyo");
    expect(options).not.toContain("Europe/Berlin");

    fireEvent.change(select, { target: { value: "Asia/Tokyo" } });
    expect(localStorage.getItem(ZONE_ITEM)).toBe("Asia/Tokyo");
    expect(onZoneChange).toHaveBeenLastCalledWith("Asia/Tokyo");
    expect(within(display).getByText("已保存")).toBeTruthy();

    fireEvent.change(select, { target: { value: "" } });
    expect(localStorage.getItem(ZONE_ITEM)).toBeNull();
    expect(onZoneChange).toHaveBeenCalledTimes(2);
  });

  it("clears local data only after a confirmation that states what goes", async () => {
    const { methods, onDataCleared } = setup({ mobile_settings: { wakeAt: "06:00" } });
    const data = group("本机数据");
    const trigger = within(data).getByRole("button", { name: "清空本机数据…" });

    fireEvent.click(trigger);
    let dialog = await screen.findByRole("alertdialog", { name: "清空本机数据？" });
    expect(dialog.textContent).toContain("2 个计划、1 段对话和 3 个共享日程");
    expect(document.activeElement).toBe(within(dialog).getByRole("button", { name: "取消" }));
    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(document.activeElement).toBe(trigger);
    expect(methods.log).not.toContain("Clear");

    fireEvent.click(trigger);
    dialog = await screen.findByRole("alertdialog");
    await act(async () => {
      fireEvent.click(within(dialog).getByRole("button", { name: "清空" }));
    });
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(methods.data.get("plans")!.size).toBe(0);
    expect(methods.value("kv", "mobile_settings")).toMatchObject({ onboarded: true, wakeAt: "06:00" });
    expect(onDataCleared).toHaveBeenCalledWith({ plans: 2, conversations: 1, shared: 3 });
    expect(within(data).getByRole("status").textContent).toBe("本机数据已清空");
  });

  it("shows why clearing failed", async () => {
    const { methods, onDataCleared } = setup();
    methods.Clear = async () => {
      throw new Error("清空本机数据: disk I/O error");
    };
    fireEvent.click(within(group("本机数据")).getByRole("button", { name: "清空本机数据…" }));
    const dialog = await screen.findByRole("alertdialog");
    await act(async () => {
      fireEvent.click(within(dialog).getByRole("button", { name: "清空" }));
    });
    expect(within(group("本机数据")).getByRole("alert").textContent).toBe("清空本机数据: disk I/O error");
    expect(onDataCleared).not.toHaveBeenCalled();
  });

  it("exports the plan backup under today's name in the display zone", async () => {
    localStorage.setItem(ZONE_ITEM, "Pacific/Kiritimati");
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date("2026-12-16T12:00:00.000Z"));
    vi.spyOn(URL, "createObjectURL").mockReturnValue("blob:backup");
    vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => {});
    const names: string[] = [];
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      names.push(this.download);
    });
    try {
      setup();
      fireEvent.click(screen.getByRole("button", { name: "导出计划备份" }));
      // Kiritimati is 14 hours ahead: already the next day there.
      await within(group("本机数据")).findByText("已导出 tarvo-plans-2026-12-17.json");
      expect(names).toEqual(["tarvo-plans-2026-12-17.json"]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("lists the shortcuts and keeps the version", () => {
    setup();
    const shortcuts = group("快捷键");
    for (const action of ["打开「今天」", "打开「回顾」", "命令面板", "打开设置", "对话中发送消息", "对话中换行", "停止正在生成的回复", "撤销上一步"]) {
      expect(within(shortcuts).getByText(action)).toBeTruthy();
    }
    expect(screen.getByTestId("app-version").textContent).toBe("0.1.6");
  });

  it("offers nothing to change without a store", () => {
    setup({}, { store: undefined });
    for (const control of [
      screen.getByRole("radio", { name: "浅色" }),
      screen.getByLabelText("起床时间"),
      screen.getByRole("button", { name: "导出计划备份" }),
    ]) {
      expect(control.matches(":disabled")).toBe(true);
    }
    expect(screen.queryByRole("button", { name: "清空本机数据…" })).toBeNull();
    expect(screen.getByLabelText("显示时区").matches(":disabled")).toBe(false);
  });
});
