// @vitest-environment node
import { describe, expect, it } from "vitest";
import { findWindowControls } from "./windowControls";

function fakeWindow(handler: unknown, outer = { w: 1400, h: 900 }) {
  return {
    webkit: handler === undefined ? undefined : { messageHandlers: { tarvoWindow: handler as never } },
    outerWidth: outer.w,
    outerHeight: outer.h,
    screen: { availWidth: 1920, availHeight: 1050 },
  };
}

describe("findWindowControls", () => {
  it("is absent without the window's message handler", () => {
    expect(findWindowControls(fakeWindow(undefined))).toBeNull();
    expect(findWindowControls(fakeWindow({}))).toBeNull();
  });

  it("posts each operation to the handler", () => {
    const posted: unknown[] = [];
    const controls = findWindowControls(fakeWindow({ postMessage: (m: unknown) => posted.push(m) }))!;
    controls.minimise();
    controls.toggleMaximise();
    controls.startDrag();
    controls.close();
    expect(posted).toEqual([{ op: "minimise" }, { op: "toggleMaximise" }, { op: "drag" }, { op: "close" }]);
  });

  it("reads maximised off the window's size against the work area", () => {
    const handler = { postMessage: () => {} };
    expect(findWindowControls(fakeWindow(handler))!.isMaximised()).toBe(false);
    expect(findWindowControls(fakeWindow(handler, { w: 1920, h: 1050 }))!.isMaximised()).toBe(true);
    expect(findWindowControls(fakeWindow(handler, { w: 1920, h: 900 }))!.isMaximised()).toBe(false);
  });
});
