import { describe, expect, it } from "vitest";
import { ZONE_ITEM, chosenZone, displayZone, isKnownZone, setDisplayZone, todayIn, zoneChoices, type PageStorage } from "./displayZone";

function memoryStorage(initial: Record<string, string> = {}): PageStorage & { items: Map<string, string> } {
  const items = new Map(Object.entries(initial));
  return {
    items,
    getItem: (key) => items.get(key) ?? null,
    setItem: (key, value) => void items.set(key, value),
    removeItem: (key) => void items.delete(key),
  };
}

const throwing: PageStorage = {
  getItem: () => {
    throw new DOMException("denied", "SecurityError");
  },
  setItem: () => {},
  removeItem: () => {},
};

describe("display zone", () => {
  it.each<[string, string | undefined, string | null, string]>([
    ["a stored zone", "Europe/Berlin", "America/New_York", "Europe/Berlin"],
    ["UTC stored", "UTC", "America/New_York", "UTC"],
    ["nothing stored", undefined, "America/New_York", "America/New_York"],
    ["an unknown zone", "Mars/Olympus", "America/New_York", "America/New_York"],
    ["an offset instead of a zone", "+08:00", "America/New_York", "America/New_York"],
    ["a path", "../../etc/passwd", "America/New_York", "America/New_York"],
    ["a name over 64 characters", "A".repeat(65), "America/New_York", "America/New_York"],
    ["nothing usable and no system zone", "", null, "Asia/Shanghai"],
  ])("with %s", (_, stored, system, expected) => {
    const storage = memoryStorage(stored === undefined ? {} : { [ZONE_ITEM]: stored });
    expect(displayZone(storage, () => system)).toBe(expected);
  });

  it("follows the system when storage cannot be read", () => {
    expect(chosenZone(throwing)).toBeNull();
    expect(displayZone(null, () => "Europe/Paris")).toBe("Europe/Paris");
  });

  it("stores a known zone, refuses an unknown one and forgets the choice on null", () => {
    const storage = memoryStorage();
    setDisplayZone(storage, "Asia/Tokyo");
    expect(storage.items.get(ZONE_ITEM)).toBe("Asia/Tokyo");
    expect(() => setDisplayZone(storage, "Nowhere/Land")).toThrow("未知时区：Nowhere/Land");
    expect(storage.items.get(ZONE_ITEM)).toBe("Asia/Tokyo");
    setDisplayZone(storage, null);
    expect(storage.items.has(ZONE_ITEM)).toBe(false);
    expect(() => setDisplayZone(null, "Asia/Tokyo")).toThrow("浏览器存储不可用");
  });

  it.each([
    ["Asia/Shanghai", "2026-12-16T15:59:59.000Z", "2026-12-16"],
    ["Asia/Shanghai", "2026-12-16T16:00:00.000Z", "2026-12-17"],
    ["America/Los_Angeles", "2026-12-16T07:59:00.000Z", "2026-12-15"],
    ["UTC", "2026-01-01T00:00:00.000Z", "2026-01-01"],
  ])("today in %s at %s is %s", (zone, instant, day) => {
    expect(todayIn(zone, new Date(instant))).toBe(day);
  });

  it("offers the browser's zones and the current one", () => {
    const zones = zoneChoices("Asia/Calcutta");
    expect(zones).toEqual(expect.arrayContaining(["Asia/Shanghai", "UTC", "Asia/Calcutta"]));
    expect(zones.every(isKnownZone)).toBe(true);
    expect(new Set(zones).size).toBe(zones.length);
  });
});
