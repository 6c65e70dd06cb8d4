// The open conversation and the list beside it. The session lives here, above
// the chat view, so a reply keeps streaming while another view is shown.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { ChatContext } from "../chat/request";
import { ChatSession, type ChatSessionDeps } from "../chat/session";
import { archiveConversation, bindPlan, listConversations } from "../chat/store";
import type { StartState } from "../records/settings";
import type { ConversationRecord, RecordStore } from "../records/types";
import type { AppMethods } from "../runtime/app";
import type { Runtime } from "../runtime/runtime";
import type { AgentEndpoint } from "../runtime/types";
import { displayZone, pageStorage, todayIn } from "./displayZone";

export interface ChatControl {
  session: ChatSession;
  conversations: ConversationRecord[];
  planId: string | null;
  open(conversationId: string | null): void;
  archive(conversationId: string): void;
  bindPlan(planId: string | null): void;
  /** A session for the quick composer: never stored. */
  ephemeral(): ChatSession;
}

export function useChat(runtime: Runtime, app: AppMethods, store: RecordStore, data: StartState | null): ChatControl {
  const latest = useRef(data);
  latest.current = data;

  const deps = useMemo<ChatSessionDeps>(() => {
    let endpoint: Promise<AgentEndpoint> | null = null;
    return {
      store,
      endpoint: () => {
        // The address lives as long as the app; a failed read is tried again next time.
        endpoint ??= app.AgentEndpoint().catch((error: unknown) => {
          endpoint = null;
          throw error;
        });
        return endpoint;
      },
      fetch: (input, init) => window.fetch(input, init),
      context: (): ChatContext => {
        const zone = displayZone(pageStorage(window));
        const now = latest.current;
        return {
          plans: now?.plans ?? [],
          sharedBlocks: now?.shared ?? [],
          profile: now?.profile ?? null,
          settings: now?.settings ?? null,
          timezone: zone,
          today: todayIn(zone),
        };
      },
      randomUUID: () => crypto.randomUUID(),
      now: () => new Date(),
    };
  }, [app, store]);

  // The chat's address is read once, early, so the first message does not wait for it.
  useEffect(() => {
    deps.endpoint().catch(() => {});
  }, [deps]);

  const [session, setSession] = useState(() => ChatSession.create(deps));
  const [conversations, setConversations] = useState<ConversationRecord[]>([]);
  const current = useRef(session);
  current.current = session;

  const refreshList = useCallback(() => {
    listConversations(store).then(setConversations, () => {});
  }, [store]);

  useEffect(() => {
    refreshList();
    return store.onChange(refreshList);
  }, [store, refreshList]);

  const swap = useCallback((next: ChatSession) => {
    const old = current.current;
    if (old !== next) {
      if (old.getState().streaming) void old.stop();
      old.dispose();
    }
    current.current = next;
    setSession(next);
  }, []);

  const open = useCallback(
    (conversationId: string | null) => {
      if (conversationId === null) {
        swap(ChatSession.create(deps));
        return;
      }
      if (conversationId === current.current.getState().conversationId) return;
      ChatSession.open(deps, conversationId).then(swap, () => {});
    },
    [deps, swap],
  );

  // Another window or device changed the stored conversation: read it again
  // unless a reply is on its way here.
  useEffect(
    () =>
      runtime.subscribe("tarvo:storage", () => {
        refreshList();
        const s = current.current.getState();
        if (!s.streaming && !s.ephemeral && conversations.some((c) => c.id === s.conversationId)) {
          ChatSession.open(deps, s.conversationId).then((fresh) => {
            if (current.current.getState().conversationId === s.conversationId && !current.current.getState().streaming) swap(fresh);
            else fresh.dispose();
          }, () => {});
        }
      }),
    [runtime, deps, swap, refreshList, conversations],
  );

  const state = session.getState();
  const record = conversations.find((c) => c.id === state.conversationId) ?? null;
  const [newPlanId, setNewPlanId] = useState<string | null>(null);
  const planId = record ? record.plan_id : newPlanId;

  return {
    session,
    conversations,
    planId,
    open: (id) => {
      setNewPlanId(null);
      open(id);
    },
    archive: (id) => {
      void archiveConversation(store, id, new Date().toISOString()).then(() => {
        if (id === current.current.getState().conversationId) open(null);
      });
    },
    bindPlan: (next) => {
      if (record) {
        void bindPlan(store, record.id, next, new Date().toISOString());
      } else {
        setNewPlanId(next);
        swap(ChatSession.create(deps, { planId: next }));
      }
    },
    ephemeral: () => ChatSession.create(deps, { ephemeral: true }),
  };
}
