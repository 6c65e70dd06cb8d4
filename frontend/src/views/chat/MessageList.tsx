// The conversation as it streams. The view follows new text only while the
// user is at the bottom; reading further up stays put.
import { useLayoutEffect, useRef, type ReactNode } from "react";
import { readPreview, type SchedulePreview } from "../../cards/describe";
import type { ChatItem, ChatState } from "../../chat/model";
import { ConstraintSetCard } from "./cards/ConstraintSetCard";
import { PatchCard } from "./cards/PatchCard";
import { QuestionCard } from "./cards/QuestionCard";
import { ANSWER_FAILED_TEXT } from "../../chat/questions";

type CardItem = Extract<ChatItem, { type: "card" }>;

export interface MessageListProps {
  state: ChatState;
  onRetry: () => void;
  onAnswer: (cardId: string, answers: string[]) => void;
  cardActions?: (card: CardItem) => ReactNode;
  titleOf?: (taskKey: string) => string;
  empty: ReactNode;
}

const NEAR_BOTTOM_PX = 32;

export function MessageList({ state, onRetry, onAnswer, cardActions, titleOf, empty }: MessageListProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const atBottom = useRef(true);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && atBottom.current) el.scrollTop = el.scrollHeight;
  }, [state.items, state.indicator, state.streaming]);

  // A new conversation starts at its end.
  useLayoutEffect(() => {
    atBottom.current = true;
  }, [state.conversationId]);

  const visible = state.items.filter((item) => !(item.type === "user" && item.hidden && item.status !== "failed"));
  let failedIndex = -1;
  state.items.forEach((i, index) => {
    if (i.type === "user" && i.status === "failed") failedIndex = index;
  });

  return (
    <div
      ref={scroller}
      className="messages"
      onScroll={(event) => {
        const el = event.currentTarget;
        atBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight < NEAR_BOTTOM_PX;
      }}
    >
      <div className="messages-inner" role="log" aria-label="对话内容" aria-live="polite" aria-busy={state.streaming}>
        {visible.length === 0 && !state.streaming ? empty : null}
        {visible.map((item) => {
          const lastFailed = item.type === "user" && state.items.indexOf(item) === failedIndex;
          return (
            <Item key={item.id} item={item} canRetry={lastFailed && !state.streaming} onRetry={onRetry}>
              {item.type === "card" && (
                <CardView
                  card={item}
                  preview={readPreview(item.preview)}
                  actions={cardActions?.(item)}
                  titleOf={titleOf}
                  onAnswer={(answers) => onAnswer(item.id, answers)}
                />
              )}
            </Item>
          );
        })}
        {state.streaming && (
          <p className="reply-progress" role="status">
            <span className="progress-dots" aria-hidden="true">
              <i />
              <i />
              <i />
            </span>
            {state.indicator === "searching" ? "正在查找资料…" : state.indicator === "thinking" ? "正在思考…" : "正在回复…"}
          </p>
        )}
      </div>
    </div>
  );
}

function Item({ item, canRetry, onRetry, children }: { item: ChatItem; canRetry: boolean; onRetry: () => void; children: ReactNode }) {
  switch (item.type) {
    case "user":
      if (item.hidden) {
        return (
          <div className="message-failed-answer">
            <span className="error-text">{ANSWER_FAILED_TEXT}</span>
            {canRetry && <RetryButton onRetry={onRetry} />}
          </div>
        );
      }
      return (
        <div className={`message message-user${item.status === "failed" ? " is-failed" : ""}`} data-testid="message-user">
          <div className="bubble">{item.text}</div>
          {item.status === "pending" && <span className="message-meta">发送中…</span>}
          {item.status === "failed" && canRetry && <RetryButton onRetry={onRetry} />}
        </div>
      );
    case "assistant":
      return (
        <div className={`message message-assistant${item.outdated ? " is-outdated" : ""}`} data-testid="message-assistant">
          <div className="assistant-text">{item.text}</div>
          {item.outdated && <span className="message-meta">正在重新生成…</span>}
        </div>
      );
    case "card":
      return <div className="message message-card">{children}</div>;
    case "system":
      return (
        <p className="message-system" role="note">
          {item.text}
        </p>
      );
    case "error":
      return (
        <div className="message-error" role="alert" data-testid="message-error">
          <p className="message-error-text">{item.message}</p>
          <p className="message-error-meta">
            {item.code}
            {item.diagnosticId ? ` · 诊断编号 ${item.diagnosticId}` : ""}
          </p>
        </div>
      );
  }
}

function RetryButton({ onRetry }: { onRetry: () => void }) {
  return (
    <button type="button" className="button small" onClick={onRetry}>
      重试
    </button>
  );
}

function CardView({
  card,
  preview,
  actions,
  titleOf,
  onAnswer,
}: {
  card: CardItem;
  preview: SchedulePreview | null;
  actions: ReactNode;
  titleOf?: (k: string) => string;
  onAnswer: (answers: string[]) => void;
}) {
  switch (card.kind) {
    case "constraint_set":
      return <ConstraintSetCard payload={card.payload} preview={preview} caption={card.caption} mark={card.mark} actions={actions} />;
    case "patch":
      return <PatchCard payload={card.payload} preview={preview} caption={card.caption} mark={card.mark} titleOf={titleOf} actions={actions} />;
    case "question_card":
      return <QuestionCard payload={card.payload} answered={card.answered} onAnswer={onAnswer} />;
  }
}
