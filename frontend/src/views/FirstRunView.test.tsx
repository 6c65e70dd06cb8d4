import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { MemoryMethods } from "../records/memoryMethods";
import { DEFAULT_SETTINGS } from "../records/settings";
import { BridgeRecordStore } from "../records/store";
import { FirstRunView } from "./FirstRunView";

function setup() {
  const methods = new MemoryMethods();
  const onDone = vi.fn();
  render(<FirstRunView store={new BridgeRecordStore(methods)} settings={{ ...DEFAULT_SETTINGS, theme: "light" }} onDone={onDone} />);
  return { methods, onDone };
}

describe("FirstRunView", () => {
  afterEach(() => {
    cleanup();
  });

  it("asks for the day with the usual times and finishes the first run with them", async () => {
    const { methods, onDone } = setup();
    expect(screen.getByLabelText("起床时间")).toHaveProperty("value", "07:00");
    expect(screen.getByLabelText("睡觉时间")).toHaveProperty("value", "23:00");
    fireEvent.change(screen.getByLabelText("起床时间"), { target: { value: "06:15" } });
    fireEvent.click(screen.getByRole("button", { name: "开始使用" }));

    const done = { ...DEFAULT_SETTINGS, theme: "light", wakeAt: "06:15", onboarded: true };
    await vi.waitFor(() => expect(onDone).toHaveBeenCalledWith(done));
    expect(methods.value("kv", "mobile_settings")).toEqual(done);
  });

  it("holds back times that make no day", () => {
    const { methods } = setup();
    fireEvent.change(screen.getByLabelText("睡觉时间"), { target: { value: "06:00" } });
    expect(screen.getByRole("alert").textContent).toBe("睡觉时间要晚于起床时间");
    const start = screen.getByRole("button", { name: "开始使用" });
    expect(start).toHaveProperty("disabled", true);
    fireEvent.submit(start.closest("form")!);
    expect(methods.log).not.toContain("Write");
  });

  it("stays open and says why when the settings cannot be stored", async () => {
    const { methods, onDone } = setup();
    methods.Write = async () => {
      throw new Error("数据库已关闭");
    };
    fireEvent.click(screen.getByRole("button", { name: "开始使用" }));
    expect((await screen.findByRole("alert")).textContent).toBe("数据库已关闭");
    expect(screen.getByRole("button", { name: "开始使用" })).toHaveProperty("disabled", false);
    expect(onDone).not.toHaveBeenCalled();
  });
});
