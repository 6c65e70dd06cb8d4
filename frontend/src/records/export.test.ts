import { afterEach, describe, expect, it, vi } from "vitest";
import { backupFileName, backupText, collectBackup, downloadText } from "./export";
import { MemoryMethods } from "./memoryMethods";
import { BridgeRecordStore } from "./store";

describe("plan backup", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it("holds every stored plan and shared block, indented by two spaces", async () => {
    const methods = new MemoryMethods({
      plans: { p2: { id: "p2" }, p1: { id: "p1", title: "读书" } },
      shared: { s1: { id: "s1" } },
      conversations: { c1: {} },
    });
    const backup = await collectBackup(new BridgeRecordStore(methods), new Date("2026-12-16T04:05:06.789Z"));
    expect(backupText(backup)).toBe(
      [
        "{",
        '  "app": "tarvo",',
        '  "exported_at": "2026-12-16T04:05:06.789Z",',
        '  "plans": [',
        "    {",
        '      "id": "p1",',
        '      "title": "读书"',
        "    },",
        "    {",
        '      "id": "p2"',
        "    }",
        "  ],",
        '  "shared": [',
        "    {",
        '      "id": "s1"',
        "    }",
        "  ]",
        "}",
      ].join("\n"),
    );
  });

  it("names the file after the day", () => {
    expect(backupFileName("2026-12-16")).toBe("tarvo-plans-2026-12-16.json");
  });

  it("downloads the text under the file name and releases the link", async () => {
    vi.useFakeTimers();
    const created: Blob[] = [];
    vi.spyOn(URL, "createObjectURL").mockImplementation((blob) => {
      created.push(blob as Blob);
      return "blob:backup";
    });
    const revoke = vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => {});
    const clicked: [string, string][] = [];
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push([this.download, this.getAttribute("href") ?? ""]);
    });

    downloadText(document, "tarvo-plans-2026-12-16.json", '{"app":"tarvo"}');
    expect(clicked).toEqual([["tarvo-plans-2026-12-16.json", "blob:backup"]]);
    expect(await created[0]!.text()).toBe('{"app":"tarvo"}');
    expect(document.querySelector("a")).toBeNull();
    vi.runAllTimers();
    expect(revoke).toHaveBeenCalledWith("blob:backup");
  });
});
