// One bound call over the shell's bridge: a POST answered with
// {"result": …} on success or {"error": "<text>"} on failure.

export type FetchLike = (input: string, init: RequestInit) => Promise<Response>;

export interface BridgeConnection {
  token: string;
  fetch: FetchLike;
  /** Origin of the shell server, e.g. "http://127.0.0.1:41234". */
  origin: string;
}

export const METHOD_PREFIX = "main.App.";

export async function bridgeCall<T>(conn: BridgeConnection, method: string, args: readonly unknown[]): Promise<T> {
  let response: Response;
  try {
    response = await conn.fetch(new URL("/bridge/call", conn.origin).href, {
      method: "POST",
      headers: { Authorization: `Bearer ${conn.token}`, "Content-Type": "application/json" },
      body: JSON.stringify({ method: METHOD_PREFIX + method, args }),
      cache: "no-store",
    });
  } catch (cause) {
    throw new Error("无法连接 Tarvo 桌面运行时", { cause });
  }
  const body = parseBody(await response.text().catch(() => ""));
  if (response.status === 200 && body !== null && "result" in body) {
    return body.result as T;
  }
  if (response.status === 200) {
    throw new Error("Tarvo 桌面运行时的应答无法识别");
  }
  const error = body?.error;
  throw new Error(typeof error === "string" && error !== "" ? error : `Tarvo 桌面运行时调用失败（HTTP ${response.status}）`);
}

function parseBody(text: string): Record<string, unknown> | null {
  try {
    const value: unknown = JSON.parse(text);
    return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}
