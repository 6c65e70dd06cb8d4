// A one-off question to the assistant in a dialog: its conversation is never
// stored, and closing the dialog stops and forgets it.
import { useEffect, useRef, useSyncExternalStore } from "react";
import type { ChatSession } from "../../chat/session";
import { Composer, type ComposerHandle } from "./Composer";
import { MessageList } from "./MessageList";

interface Props {
  session: ChatSession;
  onClose: () => void;
}

export function QuickComposer({ session, onClose }: Props) {
  const state = useSyncExternalStore(session.subscribe, session.getState);
  const dialog = useRef<HTMLDialogElement>(null);
  const composer = useRef<ComposerHandle>(null);

  useEffect(() => {
    const el = dialog.current;
    if (el && !el.open) el.showModal();
    composer.current?.focus();
  }, []);

  return (
    <dialog
      ref={dialog}
      className="quick-composer"
      aria-label="快速提问"
      onCancel={(event) => {
        // Esc first stops a streaming reply; a second Esc closes.
        if (state.streaming) {
          event.preventDefault();
          session.stop();
        } else {
          onClose();
        }
      }}
      onClick={(event) => {
        if (event.target === dialog.current) onClose();
      }}
    >
      <header className="quick-head">
        <h2>快速提问</h2>
        <span className="quick-note">不会保存到对话列表</span>
        <button type="button" className="text-button" onClick={onClose}>
          关闭
        </button>
      </header>
      {state.items.length > 0 && (
        <MessageList
          state={state}
          onRetry={() => session.retry()}
          onAnswer={(cardId, answers) => session.answerQuestions(cardId, answers)}
          empty={null}
        />
      )}
      <Composer
        ref={composer}
        streaming={state.streaming}
        queued={state.queued.length}
        onSend={(text) => session.send(text)}
        onStop={() => session.stop()}
        placeholder="问点什么，比如“明天下午还有空吗？”"
      />
    </dialog>
  );
}
