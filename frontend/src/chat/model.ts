// What the chat views draw: one conversation as a list of items plus the
// state of the reply in flight. Views read these and never change them.

import type { ConversationNotes } from "../records/types";
import type { Json } from "../runtime/types";

export type CardKind = "constraint_set" | "patch" | "question_card";

export type ChatItem =
  | {
      type: "user";
      id: string;
      seq: number | null;
      text: string;
      hidden: boolean;
      /** "failed" can be retried. */
      status: "pending" | "sent" | "failed";
    }
  | { type: "assistant"; id: string; seq: number; text: string; attempt: number; outdated: boolean }
  | {
      type: "card";
      id: string;
      seq: number;
      kind: CardKind;
      payload: Json;
      caption: string | null;
      /** The engine's schedule preview as the reply brought it; not stored, so absent after a reload. */
      preview?: Json;
      mark: "applied" | "undone" | null;
      /** For a question card followed by a user message: per question, the answers read back from it. */
      answered: string[][] | null;
    }
  | { type: "system"; id: string; text: string }
  | { type: "error"; id: string; code: string; message: string; diagnosticId: string };

export interface ChatState {
  conversationId: string;
  ephemeral: boolean;
  /** In order; ids are stable React keys. */
  items: ChatItem[];
  streaming: boolean;
  indicator: null | "thinking" | "searching";
  /** Messages typed while a reply streams, sent once it ends. */
  queued: string[];
  notes: ConversationNotes | null;
  /** The request of the reply in flight or last sent. */
  requestId?: string;
}
