import { describe, expect, it, vi } from "vitest";
import { TOKEN_STORAGE_KEY, takeBridgeToken } from "./token";

function memoryStorage(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial));
  return {
    items,
    getItem: (key: string) => items.get(key) ?? null,
    setItem: (key: string, value: string) => void items.set(key, value),
  };
}

function page(hash: string, stored?: string) {
  const storage = memoryStorage(stored === undefined ? {} : { [TOKEN_STORAGE_KEY]: stored });
  const history = { state: { kept: true }, replaceState: vi.fn() };
  const location = { hash, pathname: "/", search: "?a=1" };
  return { storage, history, sources: { location, history, storage } };
}

describe("takeBridgeToken", () => {
  it.each([
    // fragment, stored token, expected token, address afterwards (null = untouched)
    ["#token=abc123", undefined, "abc123", "/?a=1"],
    ["#token=new", "old", "new", "/?a=1"],
    ["#view=chat&token=abc&x=1", undefined, "abc", "/?a=1#view=chat&x=1"],
    ["#token=a+b/c%3D", undefined, "a+b/c=", "/?a=1"],
    ["", "stored", "stored", null],
    ["#other=1", undefined, null, null],
    ["#token=", "stored", "stored", "/?a=1"],
    ["#token=", undefined, null, "/?a=1"],
  ])("%s with stored %s gives %s", (hash, stored, expected, address) => {
    const { storage, history, sources } = page(hash, stored);
    expect(takeBridgeToken(sources)).toBe(expected);
    if (address === null) {
      expect(history.replaceState).not.toHaveBeenCalled();
    } else {
      expect(history.replaceState).toHaveBeenCalledWith({ kept: true }, "", address);
    }
    expect(storage.items.get(TOKEN_STORAGE_KEY) ?? null).toBe(expected);
  });

  it("survives storage that refuses access", () => {
    const { history } = page("");
    const broken = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
    };
    const location = { hash: "#token=t", pathname: "/", search: "" };
    expect(takeBridgeToken({ location, history, storage: broken })).toBe("t");
    expect(takeBridgeToken({ location: { ...location, hash: "" }, history, storage: broken })).toBeNull();
    expect(takeBridgeToken({ location, history, storage: null })).toBe("t");
  });
});
