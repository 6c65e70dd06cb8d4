// A RecordStore kept in memory, for tests of the page's logic. Values are
// copied in and out, as the real store's JSON round trip does.

import type { RecordStore, TransactionDraft } from "../records/types";
import type { Json, Mutation, StoreName } from "../runtime/types";

const copy = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T;

export class MemoryStore implements RecordStore {
  readonly stores = new Map<StoreName, Map<string, Json>>();
  /** Every batch of mutations applied, in order. */
  readonly writes: Mutation[][] = [];
  private readonly listeners = new Set<() => void>();

  constructor(initial: Partial<Record<StoreName, Record<string, Json>>> = {}) {
    for (const [name, records] of Object.entries(initial) as Array<[StoreName, Record<string, Json>]>) {
      this.stores.set(name, new Map(Object.entries(copy(records))));
    }
  }

  private table(store: StoreName): Map<string, Json> {
    let table = this.stores.get(store);
    if (!table) {
      table = new Map();
      this.stores.set(store, table);
    }
    return table;
  }

  async list<T = Json>(store: StoreName): Promise<Array<{ key: string; value: T }>> {
    return [...this.table(store)].map(([key, value]) => ({ key, value: copy(value) as T }));
  }

  async get<T = Json>(store: StoreName, key: string): Promise<T | null> {
    const value = this.table(store).get(key);
    return value === undefined ? null : (copy(value) as T);
  }

  async put(store: StoreName, key: string, value: Json): Promise<void> {
    await this.writeAll([{ store, key, value }]);
  }

  async remove(store: StoreName, key: string): Promise<void> {
    await this.writeAll([{ store, key, deleted: true }]);
  }

  async writeAll(mutations: Mutation[]): Promise<void> {
    for (const m of mutations) {
      if (m.deleted || m.value === undefined) this.table(m.store).delete(m.key);
      else this.table(m.store).set(m.key, copy(m.value));
    }
    this.writes.push(copy(mutations));
    for (const listener of this.listeners) listener();
  }

  async transact<R>(change: (draft: TransactionDraft) => R | Promise<R>): Promise<R> {
    const mutations: Mutation[] = [];
    const draft: TransactionDraft = {
      plans: new Map(copy([...this.table("plans")])) as unknown as TransactionDraft["plans"],
      kv: new Map(copy([...this.table("kv")])),
      set(store, key, value) {
        const map = store === "plans" ? draft.plans : draft.kv;
        if (value === undefined) map.delete(key);
        else (map as Map<string, Json>).set(key, value);
        mutations.push(value === undefined ? { store, key, deleted: true } : { store, key, value });
      },
    };
    const result = await change(draft);
    if (mutations.length > 0) await this.writeAll(mutations);
    return result;
  }

  onChange(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}
