import { describe, expect, it } from "vitest";
import { DEFAULT_SERVICE_ORIGIN, SERVICE_ORIGIN_ITEM, parseOrigin, serviceOrigin } from "./origin";

function storage(value: string | null, throws = false) {
  return {
    getItem: (key: string) => {
      if (throws) throw new Error("denied");
      return key === SERVICE_ORIGIN_ITEM ? value : null;
    },
    setItem: () => {},
    removeItem: () => {},
  };
}

describe("parseOrigin", () => {
  it.each([
    ["https://sync.example.com", "https://sync.example.com"],
    [" http://127.0.0.1:4100/ ", "http://127.0.0.1:4100"],
    ["HTTPS://Sync.Example.com:8443", "https://sync.example.com:8443"],
  ])("%j names the origin %s", (text, origin) => {
    expect(parseOrigin(text)).toBe(origin);
  });

  it.each(["", "sync.example.com", "ftp://example.com", "https://example.com/v1", "https://example.com/?", "https://example.com#x", "https://u:p@example.com", "javascript:alert(1)", "https://"])(
    "%j is not an origin",
    (text) => {
      expect(parseOrigin(text)).toBeNull();
    },
  );
});

describe("serviceOrigin", () => {
  it.each([
    [null, DEFAULT_SERVICE_ORIGIN],
    ["http://127.0.0.1:4100", "http://127.0.0.1:4100"],
    ["not a url", DEFAULT_SERVICE_ORIGIN],
    ["https://example.com/path", DEFAULT_SERVICE_ORIGIN],
  ])("stored %j gives %s", (stored, origin) => {
    expect(serviceOrigin(storage(stored))).toBe(origin);
  });

  it("falls back to the default without storage or when storage refuses", () => {
    expect(serviceOrigin(null)).toBe(DEFAULT_SERVICE_ORIGIN);
    expect(serviceOrigin(storage("http://127.0.0.1:1", true))).toBe(DEFAULT_SERVICE_ORIGIN);
  });
});
