// The conversations beside the messages: searchable, newest first, archived
// ones behind a switch.
import { useMemo, useState } from "react";
import type { ConversationRecord } from "../../records/types";
import { ArchiveIcon, PlusIcon } from "./ChatIcons";

interface Props {
  conversations: ConversationRecord[];
  currentId: string | null;
  planTitle: (planId: string) => string | null;
  onSelect: (id: string) => void;
  onNew: () => void;
  onArchive: (id: string) => void;
}

function when(iso: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return "";
  const now = new Date();
  const sameDay = d.toDateString() === now.toDateString();
  return sameDay
    ? d.toLocaleTimeString("zh-CN", { hour: "2-digit", minute: "2-digit", hour12: false })
    : d.toLocaleDateString("zh-CN", { month: "numeric", day: "numeric" });
}

export function ConversationList({ conversations, currentId, planTitle, onSelect, onNew, onArchive }: Props) {
  const [query, setQuery] = useState("");
  const [archived, setArchived] = useState(false);
  const shown = useMemo(() => {
    const q = query.trim().toLowerCase();
    return conversations
      .filter((c) => (c.status === "archived") === archived)
      .filter((c) => q === "" || c.title.toLowerCase().includes(q))
      .sort((a, b) => b.updated_at.localeCompare(a.updated_at));
  }, [conversations, query, archived]);

  return (
    <nav className="conversations" aria-label="对话列表">
      <div className="conversations-head">
        <button type="button" className="button new-conversation" onClick={onNew} aria-keyshortcuts="Control+N">
          <PlusIcon />
          新对话
        </button>
      </div>
      <input
        className="search-input"
        type="search"
        placeholder="搜索对话"
        aria-label="搜索对话"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
      />
      <ul className="conversation-items">
        {shown.map((c) => {
          const plan = c.plan_id ? planTitle(c.plan_id) : null;
          return (
            <li key={c.id} className="conversation-row">
              <button
                type="button"
                className="conversation-item"
                aria-current={c.id === currentId ? "true" : undefined}
                onClick={() => onSelect(c.id)}
              >
                <span className="conversation-title">{c.title}</span>
                <span className="conversation-meta">
                  {plan && <span className="conversation-plan">{plan}</span>}
                  <span className="conversation-when">{when(c.updated_at)}</span>
                </span>
              </button>
              {!archived && (
                <button type="button" className="icon-button conversation-archive" aria-label={`归档“${c.title}”`} title="归档" onClick={() => onArchive(c.id)}>
                  <ArchiveIcon />
                </button>
              )}
            </li>
          );
        })}
        {shown.length === 0 && <li className="conversations-empty">{query ? "没有找到匹配的对话" : archived ? "没有已归档的对话" : "还没有对话"}</li>}
      </ul>
      <button type="button" className="text-button conversations-switch" aria-pressed={archived} onClick={() => setArchived((a) => !a)}>
        {archived ? "返回进行中的对话" : "已归档"}
      </button>
    </nav>
  );
}
