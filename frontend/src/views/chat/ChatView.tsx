// The chat: conversations beside the messages of the open one. The session
// of the open conversation outlives this view, so a reply keeps streaming
// while the user looks at the calendar.
import { useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import type { ChatItem } from "../../chat/model";
import type { ChatSession } from "../../chat/session";
import type { ConversationRecord, PlanRecord } from "../../records/types";
import { PanelIcon, SparkIcon } from "./ChatIcons";
import { Composer, type ComposerHandle } from "./Composer";
import { ConversationList } from "./ConversationList";
import { MessageList } from "./MessageList";

type CardItem = Extract<ChatItem, { type: "card" }>;

export interface ChatViewProps {
  session: ChatSession;
  conversations: ConversationRecord[];
  plans: PlanRecord[];
  /** The bound plan of the open conversation, or null. */
  planId: string | null;
  onOpen: (conversationId: string | null) => void;
  onArchive: (conversationId: string) => void;
  onBindPlan: (planId: string | null) => void;
  cardActions?: (card: CardItem) => ReactNode;
  /** Text to put into the composer once, e.g. from the palette. */
  draft?: { text: string } | null;
  active: boolean;
}

export const EXAMPLE_GOALS = [
  "每周跑步三次，每次 30 分钟，最好在早上",
  "下个月 20 号考试，帮我排一个复习计划",
  "每天读书半小时，周末可以多读一点",
  "工作日晚上练吉他，每次 45 分钟",
];

export function ChatView({ session, conversations, plans, planId, onOpen, onArchive, onBindPlan, cardActions, draft, active }: ChatViewProps) {
  const state = useSyncExternalStore(session.subscribe, session.getState);
  const [listOpen, setListOpen] = useState(true);
  const composer = useRef<ComposerHandle>(null);
  const current = conversations.find((c) => c.id === state.conversationId) ?? null;
  const titleOf = (key: string) => plans.flatMap((p) => p.task_defs).find((t) => t.key === key)?.title ?? key;

  useEffect(() => {
    if (draft) composer.current?.setText(draft.text);
  }, [draft]);

  useEffect(() => {
    if (active) composer.current?.focus();
  }, [active, state.conversationId]);

  return (
    <section className={`view chat${listOpen ? "" : " list-collapsed"}`} aria-label="对话" hidden={!active}>
      <ConversationList
        conversations={conversations}
        currentId={current?.id ?? null}
        planTitle={(id) => plans.find((p) => p.id === id)?.title ?? null}
        onSelect={onOpen}
        onNew={() => onOpen(null)}
        onArchive={onArchive}
      />
      <div className="chat-main">
        <header className="chat-head">
          <button
            type="button"
            className="icon-button"
            aria-label={listOpen ? "收起对话列表" : "展开对话列表"}
            aria-expanded={listOpen}
            onClick={() => setListOpen((o) => !o)}
          >
            <PanelIcon />
          </button>
          <h2 className="chat-head-title">{current?.title ?? "新对话"}</h2>
          <label className="chat-head-plan">
            <span>计划</span>
            <select className="select" value={planId ?? ""} onChange={(e) => onBindPlan(e.target.value || null)} disabled={plans.length === 0}>
              <option value="">{plans.length === 0 ? "还没有计划" : "不绑定计划"}</option>
              {plans.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.title || "未命名计划"}
                </option>
              ))}
            </select>
          </label>
        </header>
        <MessageList
          state={state}
          onRetry={() => session.retry()}
          onAnswer={(cardId, answers) => session.answerQuestions(cardId, answers)}
          cardActions={cardActions}
          titleOf={titleOf}
          empty={<EmptyChat onPick={(text) => composer.current?.setText(text)} />}
        />
        <Composer
          ref={composer}
          streaming={state.streaming}
          queued={state.queued.length}
          onSend={(text) => session.send(text)}
          onStop={() => session.stop()}
        />
      </div>
    </section>
  );
}

function EmptyChat({ onPick }: { onPick: (text: string) => void }) {
  return (
    <div className="chat-empty">
      <h2>想把什么事排进日程？</h2>
      <p>说出目标和限制，Tarvo 会先用排程引擎检查，再把可行的方案给你确认。</p>
      <div className="examples">
        {EXAMPLE_GOALS.map((goal) => (
          <button key={goal} type="button" className="example" onClick={() => onPick(goal)}>
            <SparkIcon />
            <span>{goal}</span>
          </button>
        ))}
      </div>
    </div>
  );
}
