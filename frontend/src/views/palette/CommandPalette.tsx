// The command palette (Ctrl+K): one field over commands, plans and blocks.
// Arrow keys choose, Enter runs, Ctrl+Enter asks the agent, Escape closes.

import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from "react";
import type { ResolvedTheme } from "../../app/theme";
import type { ViewId } from "../../app/views";
import { saveSettings, type StartState } from "../../records/settings";
import type { RecordStore } from "../../records/types";
import { instantAt } from "../../plan/save";
import { calendarItems, minuteOfDay, whenText } from "../../today/items";
import { newEventMinute, paletteEntries, type PaletteEntry } from "../../today/palette";
import { todayIn } from "../../app/displayZone";
import { useZone } from "../today/hooks";
import "../../styles/palette.css";

export interface CommandPaletteProps {
  data: StartState;
  store: RecordStore;
  onClose: () => void;
  onView: (view: ViewId) => void;
  onNewChat: () => void;
  /** A new event starting at this instant, today. */
  onNewEvent: (startUtc: string) => void;
  onAsk: (text: string) => void;
  onOpenPlan: (planId: string) => void;
}

const KIND_LABEL: Record<PaletteEntry["kind"], string> = { command: "命令", plan: "计划", block: "安排", ask: "提问" };

function shownTheme(): ResolvedTheme {
  return document.documentElement.dataset.theme === "light" ? "light" : "dark";
}

export function CommandPalette({ data, store, onClose, onView, onNewChat, onNewEvent, onAsk, onOpenPlan }: CommandPaletteProps) {
  const zone = useZone();
  const [query, setQuery] = useState("");
  const [active, setActive] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const id = useId();
  const now = useMemo(() => new Date(), []);
  const items = useMemo(() => calendarItems(data.plans, data.shared), [data.plans, data.shared]);
  const entries = paletteEntries({ query, plans: data.plans, items, now, theme: shownTheme() });
  const today = todayIn(zone, now);
  const current = Math.min(active, entries.length - 1);

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    input.current?.focus();
    return () => before?.focus?.();
  }, []);

  useEffect(() => {
    list.current?.querySelector<HTMLElement>(`[data-index="${current}"]`)?.scrollIntoView?.({ block: "nearest" });
  }, [current]);

  const run = (entry: PaletteEntry | undefined) => {
    if (!entry) return;
    onClose();
    switch (entry.kind) {
      case "ask":
        onAsk(entry.text);
        return;
      case "plan":
        onOpenPlan(entry.plan.id);
        return;
      case "block":
        onView("calendar");
        return;
      case "command": {
        const action = entry.action;
        if (action.kind === "view") onView(action.view);
        else if (action.kind === "new-chat") onNewChat();
        else if (action.kind === "new-event") {
          const minute = newEventMinute(minuteOfDay(new Date().toISOString(), zone));
          onNewEvent(instantAt(today, `${String(Math.floor(minute / 60)).padStart(2, "0")}:${String(minute % 60).padStart(2, "0")}`, zone));
        } else void saveSettings(store, { ...data.settings, theme: action.theme });
      }
    }
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Tab") {
      // The field is the palette's only stop; the list is walked with the arrows.
      event.preventDefault();
    } else if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      onClose();
    } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const step = event.key === "ArrowDown" ? 1 : -1;
      setActive((current + step + entries.length) % entries.length);
    } else if (event.key === "Enter" && event.ctrlKey) {
      event.preventDefault();
      if (query.trim() !== "") run(entries.find((e) => e.kind === "ask"));
    } else if (event.key === "Enter") {
      event.preventDefault();
      run(entries[current]);
    }
  };

  const optionId = (n: number) => `${id}-option-${n}`;

  return (
    <div className="palette-scrim" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="palette" role="dialog" aria-modal="true" aria-label="命令面板" onKeyDown={onKeyDown} data-testid="palette">
        <div className="palette-field">
          <svg className="palette-search" viewBox="0 0 20 20" aria-hidden="true">
            <circle cx="9" cy="9" r="5.5" />
            <path d="M13.2 13.2L17 17" />
          </svg>
          <input
            ref={input}
            className="palette-input"
            role="combobox"
            aria-expanded="true"
            aria-controls={`${id}-list`}
            aria-activedescendant={entries.length > 0 ? optionId(current) : undefined}
            aria-autocomplete="list"
            aria-label="搜索命令、计划和安排"
            placeholder="搜索命令、计划和安排，或直接问 Tarvo"
            value={query}
            onChange={(e) => {
              setQuery(e.target.value);
              setActive(0);
            }}
          />
          <kbd className="palette-key">Esc</kbd>
        </div>
        <ul ref={list} id={`${id}-list`} className="palette-list" role="listbox" aria-label="结果">
          {entries.map((entry, n) => (
            <li
              key={entry.key}
              id={optionId(n)}
              data-index={n}
              role="option"
              aria-selected={n === current}
              className={`palette-option kind-${entry.kind}${n === current ? " is-active" : ""}`}
              onMouseMove={() => n !== current && setActive(n)}
              onClick={() => run(entry)}
            >
              <span className="palette-kind">{KIND_LABEL[entry.kind]}</span>
              <span className="palette-label">{entry.label || "未命名计划"}</span>
              {entry.kind === "block" && (
                <span className="palette-meta">
                  {entry.item.planTitle} · {whenText(entry.item.start_utc, zone, today)}
                </span>
              )}
              {entry.kind === "command" && entry.shortcut && <kbd className="palette-meta">{entry.shortcut}</kbd>}
              {entry.kind === "ask" && <kbd className="palette-meta">Ctrl Enter</kbd>}
            </li>
          ))}
        </ul>
        <p className="palette-hint" aria-hidden="true">
          <kbd>↑</kbd> <kbd>↓</kbd> 选择 · <kbd>Enter</kbd> 打开 · <kbd>Ctrl Enter</kbd> 问 Tarvo · <kbd>Esc</kbd> 关闭
        </p>
      </div>
    </div>
  );
}
