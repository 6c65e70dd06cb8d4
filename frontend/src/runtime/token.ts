// The shell hands the page its bridge token once, in the address fragment.
// It is kept in the tab's session storage so that a reload still works, and
// taken out of the address bar so that it is not copied or bookmarked along.

export const TOKEN_STORAGE_KEY = "tarvo:bridge-token";

export interface TokenSources {
  location: Pick<Location, "hash" | "pathname" | "search">;
  history: Pick<History, "replaceState" | "state">;
  storage: Pick<Storage, "getItem" | "setItem"> | null;
}

/** Returns the bridge token for this tab, or null when the page has none. */
export function takeBridgeToken({ location, history, storage }: TokenSources): string | null {
  const parts = location.hash.replace(/^#/, "").split("&").filter((part) => part !== "");
  const index = parts.findIndex((part) => part.startsWith("token="));
  if (index < 0) {
    return readStored(storage);
  }
  const fromAddress = decodePart(parts[index]!.slice("token=".length));
  parts.splice(index, 1);
  const rest = parts.length > 0 ? `#${parts.join("&")}` : "";
  history.replaceState(history.state, "", location.pathname + location.search + rest);
  if (fromAddress === "") {
    return readStored(storage);
  }
  try {
    storage?.setItem(TOKEN_STORAGE_KEY, fromAddress);
  } catch {
    // Storage may be disabled; the token still serves this page load.
  }
  return fromAddress;
}

// Tokens are taken literally except for percent escapes: a "+" stays a "+".
function decodePart(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

function readStored(storage: TokenSources["storage"]): string | null {
  try {
    return storage?.getItem(TOKEN_STORAGE_KEY) || null;
  } catch {
    return null;
  }
}
