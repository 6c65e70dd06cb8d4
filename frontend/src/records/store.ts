// The page's access to the local store over the bound methods. Every applied
// write tells the page's own listeners at once; the application's storage
// event covers only changes made behind the page's back.

import type { AppMethods } from "../runtime/app";
import type { Json, Mutation, Snapshot, StoreName } from "../runtime/types";
import { isPlanRecord } from "./guards";
import { emptyMoves, parseSettings } from "./settings";
import { KV, type PlanRecord, type RecordStore, type TransactionDraft } from "./types";

export const STORE_BUSY = "数据正在更新，请重试";

/** Refused conditional writes a transaction tolerates before giving up. */
export const TRANSACT_ATTEMPTS = 5;

export type StoreMethods = Pick<AppMethods, "List" | "Get" | "Snapshot" | "Write" | "Clear">;

/** What clearing local data removes, counted just before it does. */
export interface LocalDataCounts {
  plans: number;
  conversations: number;
  shared: number;
}

export interface StoreOptions {
  newId?: () => string;
  now?: () => Date;
}

class Draft implements TransactionDraft {
  readonly plans = new Map<string, PlanRecord>();
  readonly kv = new Map<string, Json>();
  private readonly changes = new Map<string, Mutation>();

  constructor(snapshot: Snapshot) {
    for (const { key, value } of snapshot.plans) {
      if (isPlanRecord(value)) {
        this.plans.set(key, value);
      }
    }
    for (const { key, value } of snapshot.kv) {
      this.kv.set(key, value);
    }
  }

  set(store: "plans" | "kv", key: string, value: Json | undefined): void {
    if (store === "plans") {
      if (value !== undefined && isPlanRecord(value)) {
        this.plans.set(key, value);
      } else {
        this.plans.delete(key);
      }
    } else if (value === undefined) {
      this.kv.delete(key);
    } else {
      this.kv.set(key, value);
    }
    // A later change of the same record replaces the earlier one.
    this.changes.set(JSON.stringify([store, key]), value === undefined ? { store, key, deleted: true } : { store, key, value });
  }

  get mutations(): Mutation[] {
    return [...this.changes.values()];
  }
}

export class BridgeRecordStore implements RecordStore {
  private readonly listeners = new Set<() => void>();
  // Plan deletion and clearing run one after the other, never interleaved.
  private queue: Promise<unknown> = Promise.resolve();
  private readonly newId: () => string;
  private readonly now: () => Date;

  constructor(
    private readonly app: StoreMethods,
    { newId = () => crypto.randomUUID(), now = () => new Date() }: StoreOptions = {},
  ) {
    this.newId = newId;
    this.now = now;
  }

  async list<T = Json>(store: StoreName): Promise<Array<{ key: string; value: T }>> {
    const entries = await this.app.List(store);
    return entries.map(({ key, value }) => ({ key, value: value as T }));
  }

  async get<T = Json>(store: StoreName, key: string): Promise<T | null> {
    const entry = await this.app.Get(store, key);
    return entry === null ? null : (entry.value as T);
  }

  put(store: StoreName, key: string, value: Json): Promise<void> {
    return this.writeAll([{ store, key, value }]);
  }

  remove(store: StoreName, key: string): Promise<void> {
    return this.writeAll([{ store, key, deleted: true }]);
  }

  async writeAll(mutations: Mutation[]): Promise<void> {
    // Without a base the store always applies; a refusal here would mean the
    // change was lost, so it is reported rather than ignored.
    if (!(await this.write(mutations, null))) {
      throw new Error(STORE_BUSY);
    }
  }

  async transact<R>(change: (draft: TransactionDraft) => R | Promise<R>): Promise<R> {
    for (let attempt = 0; attempt < TRANSACT_ATTEMPTS; attempt++) {
      const snapshot = await this.app.Snapshot();
      const draft = new Draft(snapshot);
      const result = await change(draft);
      if (await this.write(draft.mutations, snapshot.revision)) {
        return result;
      }
    }
    throw new Error(STORE_BUSY);
  }

  onChange(listener: () => void): () => void {
    // Wrapped so that subscribing the same function twice gives two subscriptions.
    const entry = () => listener();
    this.listeners.add(entry);
    return () => {
      this.listeners.delete(entry);
    };
  }

  /** Deletes a plan, and the plan selection when it pointed to that plan. */
  deletePlan(planId: string): Promise<void> {
    return this.serial(() =>
      this.transact((draft) => {
        draft.set("plans", planId, undefined);
        if (draft.kv.get(KV.planSelection) === planId) {
          draft.set("kv", KV.planSelection, null);
        }
      }),
    );
  }

  async countLocalData(): Promise<LocalDataCounts> {
    const [plans, conversations, shared] = await Promise.all([
      this.app.List("plans"),
      this.app.List("conversations"),
      this.app.List("shared"),
    ]);
    return { plans: plans.length, conversations: conversations.length, shared: shared.length };
  }

  /**
   * Wipes this device's data. The page stays past its first run, gets a new
   * visitor id and a fresh moves record; the other settings are kept.
   * Returns what was removed.
   */
  clearLocalData(): Promise<LocalDataCounts> {
    return this.serial(async () => {
      const [counts, settings] = await Promise.all([this.countLocalData(), this.get("kv", KV.settings)]);
      await this.app.Clear();
      // The store is empty now whatever follows, so the page must hear of it.
      this.changed();
      await this.writeAll([
        { store: "kv", key: KV.meta, value: { migrated: true, visitor_id: this.newId() } },
        { store: "kv", key: KV.settings, value: { ...parseSettings(settings), onboarded: true } },
        { store: "kv", key: KV.moves, value: { ...emptyMoves(this.now()) } },
      ]);
      return counts;
    });
  }

  private serial<R>(task: () => Promise<R>): Promise<R> {
    const run = this.queue.then(task, task);
    this.queue = run.catch(() => {});
    return run;
  }

  private async write(mutations: Mutation[], base: number | null): Promise<boolean> {
    if (mutations.length === 0) {
      // Nothing to write: the store would answer true without a change.
      return true;
    }
    const applied = await this.app.Write(mutations, base);
    if (applied) {
      this.changed();
    }
    return applied;
  }

  private changed(): void {
    for (const listener of [...this.listeners]) {
      try {
        listener();
      } catch (error) {
        console.error("Tarvo 数据变更处理失败", error);
      }
    }
  }
}
