// The message box: grows to six lines, Enter sends, Shift+Enter breaks the
// line, Esc stops a streaming reply. Enter that confirms an input method's
// candidate is not a send.
import { forwardRef, useImperativeHandle, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { SendIcon, StopIcon } from "./ChatIcons";

export interface ComposerHandle {
  focus(): void;
  setText(text: string): void;
}

interface Props {
  streaming: boolean;
  queued: number;
  onSend: (text: string) => void;
  onStop: () => void;
  placeholder?: string;
  autoFocus?: boolean;
}

const MAX_LINES = 6;

export const Composer = forwardRef<ComposerHandle, Props>(function Composer(
  { streaming, queued, onSend, onStop, placeholder = "说说你想完成什么，比如“每周跑步三次”", autoFocus },
  ref,
) {
  const [text, setText] = useState("");
  const box = useRef<HTMLTextAreaElement>(null);

  useImperativeHandle(ref, () => ({
    focus: () => box.current?.focus(),
    setText: (t: string) => {
      setText(t);
      box.current?.focus();
    },
  }));

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const style = getComputedStyle(el);
    const line = parseFloat(style.lineHeight) || 22;
    const chrome = parseFloat(style.paddingTop) + parseFloat(style.paddingBottom);
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, line * MAX_LINES + chrome)}px`;
  }, [text]);

  const send = () => {
    if (text.trim() === "") return;
    onSend(text);
    setText("");
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.nativeEvent.isComposing || event.keyCode === 229) return;
    if (event.key === "Enter" && !event.shiftKey && !event.ctrlKey && !event.altKey && !event.metaKey) {
      event.preventDefault();
      send();
    } else if (event.key === "Escape" && streaming) {
      event.preventDefault();
      onStop();
    }
  };

  return (
    <form
      className="composer"
      onSubmit={(event) => {
        event.preventDefault();
        send();
      }}
    >
      <textarea
        ref={box}
        className="composer-input"
        rows={1}
        value={text}
        placeholder={placeholder}
        aria-label="消息"
        aria-keyshortcuts="Enter Shift+Enter Escape"
        autoFocus={autoFocus}
        onChange={(event) => setText(event.target.value)}
        onKeyDown={onKeyDown}
      />
      <div className="composer-bar">
        <span className="composer-hint" aria-live="polite">
          {queued > 0 ? `${queued} 条消息排队中，回复结束后发送` : streaming ? "Esc 停止回复" : "Enter 发送 · Shift+Enter 换行"}
        </span>
        {streaming && (
          <button type="button" className="icon-button composer-stop" onClick={onStop} aria-label="停止回复" title="停止回复（Esc）">
            <StopIcon />
          </button>
        )}
        <button type="submit" className="icon-button composer-send" disabled={text.trim() === ""} aria-label="发送" title="发送（Enter）">
          <SendIcon />
        </button>
      </div>
    </form>
  );
});
