// One quiet message at the bottom of a view, with the actions that fit it
// (撤销, 仍然安排). It leaves by itself unless it offers an action that is still running.

import { useEffect } from "react";

export interface ToastAction {
  label: string;
  run: () => void;
}

export interface ToastMessage {
  id: number;
  text: string;
  tone: "info" | "error";
  actions?: ToastAction[];
}

const SHOWN_MS = 6000;

export function Toast({ toast, onClose }: { toast: ToastMessage | null; onClose: () => void }) {
  useEffect(() => {
    if (!toast) return;
    const timer = window.setTimeout(onClose, SHOWN_MS);
    return () => window.clearTimeout(timer);
  }, [toast, onClose]);
  if (!toast) return null;
  return (
    <div className={`toast toast-${toast.tone}`} role={toast.tone === "error" ? "alert" : "status"} data-testid="toast">
      <span className="toast-text">{toast.text}</span>
      {toast.actions?.map((action) => (
        <button
          key={action.label}
          type="button"
          className="toast-action"
          onClick={() => {
            onClose();
            action.run();
          }}
        >
          {action.label}
        </button>
      ))}
      <button type="button" className="toast-close" aria-label="关闭提示" onClick={onClose}>
        ×
      </button>
    </div>
  );
}
