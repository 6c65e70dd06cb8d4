import { useCallback, useEffect, useMemo, useState, type MouseEvent } from "react";
import { bindApp } from "../runtime/app";
import type { Runtime } from "../runtime/runtime";
import type { Snapshot } from "../runtime/types";
import { PlaceholderView } from "../views/PlaceholderView";
import { SettingsView } from "../views/SettingsView";
import { startsWindowDrag } from "./dragRegion";
import { Sidebar } from "./Sidebar";
import { TitleBar } from "./TitleBar";
import { useAppVersion, type VersionState } from "./useAppVersion";
import { useSnapshot } from "./useSnapshot";
import { viewForShortcut, viewInfo, type ViewId } from "./views";

const COMING: Record<Exclude<ViewId, "settings">, string> = {
  today: "今天的安排、下一件要做的事、完成进度和连续天数会显示在这里。",
  chat: "在这里和规划助手对话，把想坚持的事排进日历；方案以卡片出现，由你确认后才生效。",
  calendar: "所有计划和共享日历的日、周、月视图，可以直接拖动和编辑时间块。",
  review: "回顾上一周的完成情况，把没做成的安排重新排进空档。",
};

export interface AppProps {
  runtime: Runtime;
  /** A first store read already under way; without one the app starts its own. */
  firstSnapshot?: Promise<Snapshot>;
}

export function App({ runtime, firstSnapshot }: AppProps) {
  const app = useMemo(() => bindApp(runtime), [runtime]);
  const [view, setView] = useState<ViewId>("today");
  const { state, reload } = useSnapshot(runtime, app, firstSnapshot);
  const version = useAppVersion(app);
  const controls = runtime.windowControls;

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const target = viewForShortcut(event);
      if (target !== null) {
        event.preventDefault();
        setView(target);
      }
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);

  useEffect(() => {
    if (!controls) {
      return;
    }
    document.documentElement.classList.add("frameless");
    return () => document.documentElement.classList.remove("frameless");
  }, [controls]);

  const onDragStart = useCallback(
    (event: MouseEvent<HTMLElement>) => {
      if (controls && startsWindowDrag(event.nativeEvent, event.currentTarget)) {
        event.preventDefault();
        controls.startDrag();
      }
    },
    [controls],
  );

  const notice = state.status === "ready" && state.refreshError !== null ? `本机数据刷新失败：${state.refreshError}` : null;

  return (
    <div className="app">
      <Sidebar current={view} onSelect={setView} onDragStart={onDragStart} />
      <div className="main">
        <TitleBar title={viewInfo(view).label} notice={notice} controls={controls} onDragStart={onDragStart} />
        <main className="content">
          {state.status === "loading" && (
            <p className="loading" role="status">
              正在读取本机数据…
            </p>
          )}
          {state.status === "failed" && (
            <div className="card load-failure" role="alert">
              <h2>本机数据加载失败</h2>
              <p className="error-text">{state.error}</p>
              <button type="button" className="button primary" onClick={reload}>
                重新加载
              </button>
            </div>
          )}
          {state.status === "ready" && <ViewContent view={view} snapshot={state.snapshot} version={version} />}
        </main>
      </div>
    </div>
  );
}

function ViewContent({ view, snapshot, version }: { view: ViewId; snapshot: Snapshot; version: VersionState }) {
  if (view === "settings") {
    return <SettingsView version={version} snapshot={snapshot} />;
  }
  return <PlaceholderView title={viewInfo(view).label} description={COMING[view]} />;
}
