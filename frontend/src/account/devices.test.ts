import { expect, it } from "vitest";
import { deviceRows, platformLabel } from "./devices";

it("lists this computer first and keeps the others' order", () => {
  const rows = deviceRows({
    current: "d2",
    devices: [
      { id: "d1", name: "手机", platform: "ios" },
      { id: "d2", name: "书房电脑", platform: "desktop" },
      { id: "d4", name: "平板", platform: "android" },
    ],
  });
  expect(rows.map((r) => [r.id, r.own])).toEqual([
    ["d2", true],
    ["d1", false],
    ["d4", false],
  ]);
});

it("marks no row as this computer when the service names another", () => {
  expect(deviceRows({ current: "gone", devices: [{ id: "d1", name: "手机", platform: "ios" }] }).some((r) => r.own)).toBe(false);
});

it.each([
  ["desktop", "电脑"],
  ["android", "安卓"],
  ["watch", "watch"],
])("platform %s reads %s", (platform, label) => {
  expect(platformLabel(platform)).toBe(label);
});
