// The records the page keeps in the local store, in their stored shapes, and
// the narrow store interface the page's logic modules are written against.
// The shapes are shared with other devices through synchronisation: keys are
// spelled exactly as stored.

import type { Block, Constraint, Json, Mutation, Plan, StoreName, TaskDef } from "../runtime/types";

// ---- "plans" ---------------------------------------------------------------

/** A stored plan: the plan header with its tasks, rules and blocks inline. */
export interface PlanRecord extends Plan {
  id: string;
  task_defs: TaskDef[];
  constraints: Constraint[];
  blocks: Block[];
}

// ---- "conversations" and "messages" ------------------------------------------

export interface ConversationNotes {
  confirmed: string[];
  rejected: string[];
  open: string[];
  prefs: string[];
}

export interface ConversationRecord {
  id: string;
  /** The first 30 characters of the first message, or "新对话". */
  title: string;
  plan_id: string | null;
  status: "active" | "archived";
  created_at: string;
  updated_at: string;
  notes?: ConversationNotes;
}

export type MessageKind = "text" | "constraint_set" | "patch" | "question_card";

export interface MessageRecord {
  conversation_id: string;
  seq: number;
  role: "user" | "assistant";
  kind: MessageKind;
  content: string;
  /** The card's artifact; {"hidden": true} on a question card's answer. */
  payload?: Json;
  card_state?: "applied" | "undone";
}

// ---- "kv" ------------------------------------------------------------------

export interface LearnedProfile {
  version: 1;
  date: string;
  summary: string;
  stats: Json;
}

export interface ProfileRecord {
  habits: string;
  learned: LearnedProfile | null;
  learned_at: string;
  updated_at: string;
  nickname?: string;
  /** A JPEG data URL of a 160 × 160 square. */
  avatar?: string;
}

export type ThemeSetting = "system" | "light" | "dark";

export interface MobileSettings {
  notify: boolean;
  leadMin: number;
  theme: ThemeSetting;
  onboarded: boolean;
  /** "HH:MM" */
  wakeAt: string;
  /** "HH:MM" */
  sleepAt: string;
}

export interface BlockMove {
  at: string;
  [member: string]: Json;
}

export interface MovesRecord {
  since: string;
  moves: BlockMove[];
}

/** Cards applied or undone: conversation id + ":" + seq → true. */
export type CardMarks = Record<string, true>;

export const KV = {
  profile: "profile",
  sharedDeletions: "shared_deletions",
  planSelection: "plan_selection",
  meta: "meta",
  settings: "mobile_settings",
  applied: "mobile_applied",
  undone: "mobile_undone",
  moves: "mobile_moves",
} as const;

// ---- Store access ------------------------------------------------------------

/** Copies of "plans" and "kv" that a transaction reads and changes. */
export interface TransactionDraft {
  plans: Map<string, PlanRecord>;
  kv: Map<string, Json>;
  /** Records a put (value) or delete (undefined) of a key in "plans" or "kv"; keeps the draft in step. */
  set(store: "plans" | "kv", key: string, value: Json | undefined): void;
}

/**
 * What the page's logic needs from the local store. One implementation talks
 * to the bound methods; tests may supply another. Every applied write calls
 * the change listeners at once.
 */
export interface RecordStore {
  list<T = Json>(store: StoreName): Promise<Array<{ key: string; value: T }>>;
  get<T = Json>(store: StoreName, key: string): Promise<T | null>;
  put(store: StoreName, key: string, value: Json): Promise<void>;
  remove(store: StoreName, key: string): Promise<void>;
  /** Several mutations applied together, without a base revision. */
  writeAll(mutations: Mutation[]): Promise<void>;
  /** Runs change against a fresh snapshot until its write lands (5 tries, then "数据正在更新，请重试"). */
  transact<R>(change: (draft: TransactionDraft) => R | Promise<R>): Promise<R>;
  onChange(listener: () => void): () => void;
}

/** The key of a message record: the JSON text of [conversation id, seq]. */
export function messageKey(conversationId: string, seq: number): string {
  return JSON.stringify([conversationId, seq]);
}

/** The member name of a card in the applied and undone marks. */
export function cardMarkKey(conversationId: string, seq: number): string {
  return `${conversationId}:${seq}`;
}
