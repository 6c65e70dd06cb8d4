// Applies the theme setting to the root element. "system" follows the
// operating system's light or dark preference live. The last look applied is
// kept page-locally so that the next start paints in it before the stored
// settings have been read.

import type { ThemeSetting } from "../records/types";
import type { PageStorage } from "./displayZone";

export type ResolvedTheme = "light" | "dark";

export const THEME_MARKER = "tarvo:theme-v2-obsidian";
const DARK_QUERY = "(prefers-color-scheme: dark)";

export interface ThemeHost {
  root: HTMLElement;
  /** Absent where the browser cannot report a preference; dark is then assumed, as the page ships. */
  matchMedia?: (query: string) => MediaQueryList;
  storage: PageStorage | null;
}

export function hostOf(win: Window, storage: PageStorage | null): ThemeHost {
  return {
    root: win.document.documentElement,
    matchMedia: typeof win.matchMedia === "function" ? win.matchMedia.bind(win) : undefined,
    storage,
  };
}

export function resolveTheme(setting: ThemeSetting, prefersDark: boolean): ResolvedTheme {
  return setting === "system" ? (prefersDark ? "dark" : "light") : setting;
}

function paint(host: ThemeHost, theme: ResolvedTheme): void {
  host.root.dataset.theme = theme;
  host.root.ownerDocument.querySelector('meta[name="color-scheme"]')?.setAttribute("content", theme);
  try {
    host.storage?.setItem(THEME_MARKER, theme);
  } catch {
    // Only the next start's first paint depends on it.
  }
}

/** Paints the look the page last had, before anything is loaded. */
export function paintLastTheme(host: ThemeHost): void {
  let last: string | null = null;
  try {
    last = host.storage?.getItem(THEME_MARKER) ?? null;
  } catch {
    // Keep the look the document ships with.
  }
  if (last === "light" || last === "dark") {
    paint(host, last);
  }
}

/** Applies a setting; returns the function that stops following the system preference. */
export function applyTheme(host: ThemeHost, setting: ThemeSetting): () => void {
  const query = setting === "system" ? host.matchMedia?.(DARK_QUERY) : undefined;
  paint(host, resolveTheme(setting, query?.matches ?? true));
  if (!query) {
    return () => {};
  }
  const onChange = (event: MediaQueryListEvent) => paint(host, resolveTheme("system", event.matches));
  query.addEventListener("change", onChange);
  return () => query.removeEventListener("change", onChange);
}
