// An in-memory stand-in for the store's bound methods, for tests: it keeps
// the revision rules of the real store (a conditional write against a moved
// revision is refused and changes nothing) and hands out copies, as the
// bridge does.

import type { Entry, Json, Mutation, Snapshot, StoreName } from "../runtime/types";
import type { StoreMethods } from "./store";

const STORES: readonly StoreName[] = ["plans", "kv", "conversations", "messages", "shared"];

function copy<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T;
}

export class MemoryMethods implements StoreMethods {
  revision = 0;
  readonly data = new Map<StoreName, Map<string, Json>>(STORES.map((store) => [store, new Map()]));
  /** Every call, by method name, in order. */
  readonly log: string[] = [];
  /** Runs before each Write is decided; a test may change data behind the writer's back here. */
  beforeWrite: (() => void) | null = null;

  constructor(seed: Partial<Record<StoreName, Record<string, Json>>> = {}) {
    for (const [store, records] of Object.entries(seed) as [StoreName, Record<string, Json>][]) {
      for (const [key, value] of Object.entries(records)) {
        this.data.get(store)!.set(key, value);
      }
    }
  }

  value(store: StoreName, key: string): Json | undefined {
    return this.data.get(store)!.get(key);
  }

  /** A change made elsewhere: applied and the revision moved on. */
  writeBehind(store: StoreName, key: string, value: Json): void {
    this.data.get(store)!.set(key, value);
    this.revision++;
  }

  List = async (store: StoreName): Promise<Entry[]> => {
    this.log.push("List");
    return [...this.data.get(store)!].sort(([a], [b]) => (a < b ? -1 : 1)).map(([key, value]) => ({ key, value: copy(value) }));
  };

  Get = async (store: StoreName, key: string): Promise<Entry | null> => {
    this.log.push("Get");
    const value = this.data.get(store)!.get(key);
    return value === undefined ? null : { key, value: copy(value) };
  };

  Snapshot = async (): Promise<Snapshot> => {
    this.log.push("Snapshot");
    return { revision: this.revision, plans: await this.List("plans"), kv: await this.List("kv") };
  };

  Write = async (mutations: Mutation[], base: number | null): Promise<boolean> => {
    this.log.push("Write");
    this.beforeWrite?.();
    if (base !== null && base !== this.revision) {
      return false;
    }
    for (const { store, key, value, deleted } of mutations) {
      if (deleted) {
        this.data.get(store)!.delete(key);
      } else {
        this.data.get(store)!.set(key, copy(value ?? null));
      }
    }
    if (mutations.length > 0) {
      this.revision++;
    }
    return true;
  };

  Clear = async (): Promise<void> => {
    this.log.push("Clear");
    for (const records of this.data.values()) {
      records.clear();
    }
    this.revision++;
  };
}
