// The time zone the page shows times in: the user's choice kept in browser
// storage when it is usable, else the system's zone, else Asia/Shanghai.

export const ZONE_ITEM = "tarvo_user_tz";
export const FALLBACK_ZONE = "Asia/Shanghai";
const MAX_ZONE_LENGTH = 64;
// Zone names only; offset forms such as "+08:00", which some engines accept,
// are not zones the rest of the system can use.
const ZONE_NAME = /^[A-Za-z0-9_+-]+(?:\/[A-Za-z0-9_+-]+)*$/;

export type PageStorage = Pick<Storage, "getItem" | "setItem" | "removeItem">;

/** The window's persistent storage, or null when it is denied. */
export function pageStorage(win: Window): PageStorage | null {
  try {
    return win.localStorage;
  } catch {
    return null;
  }
}

export function isKnownZone(name: unknown): name is string {
  if (typeof name !== "string" || name.length > MAX_ZONE_LENGTH || !ZONE_NAME.test(name)) {
    return false;
  }
  try {
    new Intl.DateTimeFormat("en-US", { timeZone: name });
    return true;
  } catch {
    return false;
  }
}

export function systemZone(): string | null {
  const zone = new Intl.DateTimeFormat().resolvedOptions().timeZone;
  return isKnownZone(zone) ? zone : null;
}

/** The chosen zone when it is usable, or null to follow the system. */
export function chosenZone(storage: PageStorage | null): string | null {
  let stored: string | null = null;
  try {
    stored = storage?.getItem(ZONE_ITEM) ?? null;
  } catch {
    // Unreadable storage counts as no choice.
  }
  return isKnownZone(stored) ? stored : null;
}

export function displayZone(storage: PageStorage | null, system: () => string | null = systemZone): string {
  return chosenZone(storage) ?? system() ?? FALLBACK_ZONE;
}

/** Stores the user's zone; null goes back to following the system. */
export function setDisplayZone(storage: PageStorage | null, zone: string | null): void {
  if (zone !== null && !isKnownZone(zone)) {
    throw new Error(`未知时区：${zone}`);
  }
  if (storage === null) {
    throw new Error("浏览器存储不可用，时区无法保存");
  }
  if (zone === null) {
    storage.removeItem(ZONE_ITEM);
  } else {
    storage.setItem(ZONE_ITEM, zone);
  }
}

/** The date YYYY-MM-DD at `now` in `zone`. */
export function todayIn(zone: string, now: Date = new Date()): string {
  const parts = new Intl.DateTimeFormat("en-CA", { timeZone: zone, year: "numeric", month: "2-digit", day: "2-digit" }).formatToParts(now);
  const part = (type: Intl.DateTimeFormatPartTypes) => parts.find((p) => p.type === type)?.value ?? "";
  return `${part("year")}-${part("month")}-${part("day")}`;
}

/** Every zone the browser knows, plus `current` when the browser lists it under another name. */
export function zoneChoices(current: string): string[] {
  const zones = Intl.supportedValuesOf("timeZone").filter(isKnownZone);
  if (!zones.includes("UTC")) {
    zones.push("UTC");
  }
  if (!zones.includes(current)) {
    zones.push(current);
  }
  return zones.sort();
}
