// Results of plan operations, in the corner: what happened, the engine's
// notes, and the way back.
import { useEffect, useSyncExternalStore } from "react";
import type { Notice, Operations } from "./operations";

const SHOWN_MS = 8000;

export function Notices({ operations }: { operations: Operations }) {
  const notices = useSyncExternalStore(operations.subscribe, operations.getNotices);
  return (
    <div className="notices" aria-live="polite">
      {notices.map((n) => (
        <NoticeView key={n.id} notice={n} onClose={() => operations.dismiss(n.id)} />
      ))}
    </div>
  );
}

function NoticeView({ notice, onClose }: { notice: Notice; onClose: () => void }) {
  useEffect(() => {
    const timer = setTimeout(onClose, notice.tone === "bad" ? SHOWN_MS * 2 : SHOWN_MS);
    return () => clearTimeout(timer);
  }, [notice, onClose]);
  return (
    <div className={`notice notice-${notice.tone}`} data-testid="notice">
      <div className="notice-body">
        <p className="notice-text">{notice.text}</p>
        {notice.details.length > 0 && (
          <ul className="notice-details">
            {notice.details.map((d, i) => (
              <li key={i}>{d}</li>
            ))}
          </ul>
        )}
      </div>
      {notice.undo && (
        <button type="button" className="text-button notice-undo" onClick={notice.undo} aria-keyshortcuts="Control+Z">
          撤销
        </button>
      )}
      <button type="button" className="icon-button notice-close" aria-label="关闭提示" onClick={onClose}>
        ×
      </button>
    </div>
  );
}
