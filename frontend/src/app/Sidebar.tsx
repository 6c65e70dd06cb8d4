import type { MouseEvent } from "react";
import { SyncStatusLine } from "../views/account/SyncStatusLine";
import { QuickIcon, ViewIcon } from "./Icons";
import { MAIN_VIEWS, SETTINGS_VIEW, type ViewId, type ViewInfo } from "./views";

interface Props {
  current: ViewId;
  onSelect: (view: ViewId) => void;
  onDragStart: (event: MouseEvent<HTMLElement>) => void;
  onQuickAsk: () => void;
}

export function Sidebar({ current, onSelect, onDragStart, onQuickAsk }: Props) {
  const item = (view: ViewInfo) => (
    <button
      key={view.id}
      type="button"
      className="nav-item"
      data-testid={`nav-${view.id}`}
      aria-current={view.id === current ? "page" : undefined}
      aria-keyshortcuts={view.shortcut.replace(" ", "+")}
      onClick={() => onSelect(view.id)}
    >
      <ViewIcon view={view.id} />
      <span className="nav-label">{view.label}</span>
      <kbd className="nav-shortcut">{view.shortcut}</kbd>
    </button>
  );
  return (
    <aside className="sidebar">
      <div className="brand" onMouseDown={onDragStart}>
        <img className="brand-icon" src="./icon.png" alt="" width="26" height="26" draggable={false} />
        <span className="brand-name">Tarvo</span>
      </div>
      <nav className="nav" aria-label="主导航">
        {MAIN_VIEWS.map(item)}
      </nav>
      <SyncStatusLine onOpen={() => onSelect("settings")} />
      <nav className="nav nav-bottom" aria-label="设置">
        <button type="button" className="nav-item" data-testid="quick-ask" aria-keyshortcuts="Control+J" onClick={onQuickAsk}>
          <QuickIcon />
          <span className="nav-label">快速提问</span>
          <kbd className="nav-shortcut">Ctrl J</kbd>
        </button>
        {item(SETTINGS_VIEW)}
      </nav>
    </aside>
  );
}
