// Where the sign-in dialog reaches the sync service. The product's own service
// is the default; a valid origin in browser storage replaces it, which is how
// tests and local set-ups point the page at another service.

import type { PageStorage } from "../app/displayZone";

export const DEFAULT_SERVICE_ORIGIN = "https://api.tarvo.app";
export const SERVICE_ORIGIN_ITEM = "tarvo:service-origin";

/** The origin ("scheme://host[:port]") the text names, or null when it names anything more or less. */
export function parseOrigin(text: string): string | null {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return null;
  }
  const bare = url.username === "" && url.password === "" && url.search === "" && url.hash === "" && url.pathname === "/";
  if ((url.protocol !== "https:" && url.protocol !== "http:") || url.hostname === "" || !bare || /[?#]/.test(text)) {
    return null;
  }
  return url.origin;
}

export function serviceOrigin(storage: PageStorage | null): string {
  let stored: string | null = null;
  try {
    stored = storage?.getItem(SERVICE_ORIGIN_ITEM) ?? null;
  } catch {
    // Unreadable storage leaves the default.
  }
  return (stored !== null && parseOrigin(stored)) || DEFAULT_SERVICE_ORIGIN;
}
