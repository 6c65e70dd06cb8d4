import { afterEach, describe, expect, it } from "vitest";
import type { PageStorage } from "./displayZone";
import { THEME_MARKER, applyTheme, paintLastTheme, resolveTheme, type ThemeHost } from "./theme";

class FakeQuery {
  matches: boolean;
  private readonly listeners = new Set<(event: MediaQueryListEvent) => void>();
  constructor(matches: boolean) {
    this.matches = matches;
  }
  addEventListener(_: string, listener: (event: MediaQueryListEvent) => void) {
    this.listeners.add(listener);
  }
  removeEventListener(_: string, listener: (event: MediaQueryListEvent) => void) {
    this.listeners.delete(listener);
  }
  change(matches: boolean) {
    this.matches = matches;
    for (const listener of this.listeners) listener({ matches } as MediaQueryListEvent);
  }
  get listening() {
    return this.listeners.size;
  }
}

function host(prefersDark: boolean | null, items = new Map<string, string>()) {
  const query = new FakeQuery(prefersDark ?? false);
  const storage: PageStorage = {
    getItem: (key) => items.get(key) ?? null,
    setItem: (key, value) => void items.set(key, value),
    removeItem: (key) => void items.delete(key),
  };
  const themeHost: ThemeHost = {
    root: document.documentElement,
    matchMedia: prefersDark === null ? undefined : () => query as unknown as MediaQueryList,
    storage,
  };
  return { themeHost, query, items };
}

const theme = () => document.documentElement.dataset.theme;

describe("theme", () => {
  afterEach(() => {
    document.documentElement.removeAttribute("data-theme");
  });

  it.each([
    ["system", true, "dark"],
    ["system", false, "light"],
    ["light", true, "light"],
    ["dark", false, "dark"],
  ] as const)("%s with a dark preference %s looks %s", (setting, prefersDark, expected) => {
    expect(resolveTheme(setting, prefersDark)).toBe(expected);
  });

  it("follows the system preference live until stopped", () => {
    const { themeHost, query, items } = host(false);
    const stop = applyTheme(themeHost, "system");
    expect(theme()).toBe("light");
    query.change(true);
    expect(theme()).toBe("dark");
    expect(items.get(THEME_MARKER)).toBe("dark");
    stop();
    expect(query.listening).toBe(0);
    query.change(false);
    expect(theme()).toBe("dark");
  });

  it("keeps a fixed choice whatever the system prefers", () => {
    const { themeHost, query } = host(true);
    applyTheme(themeHost, "light");
    expect(query.listening).toBe(0);
    expect(theme()).toBe("light");
  });

  it("assumes dark when the browser reports no preference", () => {
    applyTheme(host(null).themeHost, "system");
    expect(theme()).toBe("dark");
  });

  it.each([
    ["light", "light"],
    ["dark", "dark"],
    ["sepia", "shipped"],
  ])("paints the last look %s at start", (stored, expected) => {
    document.documentElement.dataset.theme = "shipped";
    paintLastTheme(host(true, new Map([[THEME_MARKER, stored]])).themeHost);
    expect(theme()).toBe(expected);
  });
});
