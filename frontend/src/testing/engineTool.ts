// The application's engine methods for tests, answered by the engine's
// command-line tool so that tests exercise the real rules, with an in-memory
// store behind the store methods. The now-past cut has no command in the tool,
// so it is not offered here.

import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { MemoryMethods } from "../records/memoryMethods";
import type { AppMethods } from "../runtime/app";
import type { Json, StoreName } from "../runtime/types";

export type EngineMethods = Pick<
  AppMethods,
  "Solve" | "ApplyPatch" | "ReschedulePinnedBlocks" | "BlockBusyCuts" | "ScheduleConflicts" | "FindConflicts"
>;

export type EngineToolApp = EngineMethods & Pick<AppMethods, "List" | "Get" | "Snapshot" | "Write" | "Clear">;

export function engineBinary(): string {
  const fromEnv = process.env["TARVO_ENGINE_BIN"];
  const path =
    fromEnv !== undefined && fromEnv !== "" ? fromEnv : fileURLToPath(new URL("../../../build/tarvo-engine", import.meta.url));
  if (!existsSync(path)) {
    throw new Error(`engine tool not found at ${path}: run \`make build\` first, or set TARVO_ENGINE_BIN`);
  }
  return path;
}

function run<T>(binary: string, command: string, input: unknown): Promise<T> {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, [command], { stdio: ["pipe", "pipe", "pipe"] });
    const out: Buffer[] = [];
    const err: Buffer[] = [];
    child.stdout.on("data", (chunk: Buffer) => out.push(chunk));
    child.stderr.on("data", (chunk: Buffer) => err.push(chunk));
    child.on("error", reject);
    child.on("close", (code) => {
      if (code !== 0) {
        reject(new Error(Buffer.concat(err).toString("utf8").trim() || `tarvo-engine ${command} exited with ${code}`));
        return;
      }
      try {
        resolve(JSON.parse(Buffer.concat(out).toString("utf8")) as T);
      } catch (error) {
        reject(error instanceof Error ? error : new Error(String(error)));
      }
    });
    child.stdin.end(JSON.stringify(input));
  });
}

/** The engine methods alone, each call one run of the tool. */
export function engineTool(): EngineMethods {
  const binary = engineBinary();
  return {
    Solve: (input) => run(binary, "solve", input),
    ApplyPatch: (request) => run(binary, "apply-patch", request),
    ReschedulePinnedBlocks: (request) => run(binary, "reschedule", request),
    BlockBusyCuts: (request) => run(binary, "busy-cuts", request),
    ScheduleConflicts: (request) => run(binary, "conflicts", request),
    FindConflicts: (request) => run(binary, "find-conflicts", request),
  };
}

/** The engine tool together with an in-memory store seeded with the given records. */
export function engineToolApp(seed: Partial<Record<StoreName, Record<string, Json>>> = {}): {
  app: EngineToolApp;
  memory: MemoryMethods;
} {
  const memory = new MemoryMethods(seed);
  const app: EngineToolApp = {
    ...engineTool(),
    List: memory.List,
    Get: memory.Get,
    Snapshot: memory.Snapshot,
    Write: memory.Write,
    Clear: memory.Clear,
  };
  return { app, memory };
}
