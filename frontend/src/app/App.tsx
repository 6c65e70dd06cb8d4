import { useCallback, useEffect, useMemo, useState, type MouseEvent } from "react";
import type { ChatSession } from "../chat/session";
import { BridgeRecordStore } from "../records/store";
import { loadStartState, type StartState } from "../records/settings";
import { bindApp } from "../runtime/app";
import type { Runtime } from "../runtime/runtime";
import { ChatView } from "../views/chat/ChatView";
import { QuickComposer } from "../views/chat/QuickComposer";
import { FirstRunView } from "../views/FirstRunView";
import { PlaceholderView } from "../views/PlaceholderView";
import { SettingsView } from "../views/SettingsView";
import { CalendarView } from "../views/calendar/CalendarView";
import { PlanView } from "../views/plan/PlanView";
import { displayZone, pageStorage } from "./displayZone";
import { startsWindowDrag } from "./dragRegion";
import { Sidebar } from "./Sidebar";
import { applyTheme, hostOf } from "./theme";
import { TitleBar } from "./TitleBar";
import { useAppVersion } from "./useAppVersion";
import { useChat } from "./useChat";
import { usePageData } from "./usePageData";
import { viewForShortcut, viewInfo, type ViewId } from "./views";

const COMING: Record<Exclude<ViewId, "settings" | "chat" | "calendar">, string> = {
  today: "今天的安排、下一件要做的事、完成进度和连续天数会显示在这里。",
  review: "回顾上一周的完成情况，把没做成的安排重新排进空档。",
};

export interface AppProps {
  runtime: Runtime;
  /** The store over the runtime's methods, when made before mounting. */
  store?: BridgeRecordStore;
  /** A first read of local data already under way through that store. */
  first?: Promise<StartState>;
}

export function App({ runtime, store: given, first }: AppProps) {
  const app = useMemo(() => bindApp(runtime), [runtime]);
  const store = useMemo(() => given ?? new BridgeRecordStore(app), [given, app]);
  const load = useCallback(() => loadStartState(store), [store]);
  const [view, setView] = useState<ViewId>("today");
  const [chatVisited, setChatVisited] = useState(false);
  const [quick, setQuick] = useState<ChatSession | null>(null);
  const { state, reload } = usePageData(runtime, store, load, first);
  const data = state.status === "ready" ? state.data : null;
  const chat = useChat(runtime, app, store, data);
  const version = useAppVersion(app);
  const controls = runtime.windowControls;
  const theme = data?.settings.theme ?? null;

  const show = useCallback((next: ViewId) => {
    setView(next);
    if (next === "chat") setChatVisited(true);
  }, []);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const target = viewForShortcut(event);
      if (target !== null) {
        event.preventDefault();
        show(target);
      } else if (event.ctrlKey && !event.altKey && !event.metaKey && !event.shiftKey && event.key.toLowerCase() === "j") {
        event.preventDefault();
        setQuick((q) => q ?? chat.ephemeral());
      }
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [show, chat]);

  useEffect(() => {
    if (theme === null) return;
    return applyTheme(hostOf(window, pageStorage(window)), theme);
  }, [theme]);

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

  const closeQuick = () => {
    quick?.dispose();
    setQuick(null);
  };

  // The plan opened from the calendar; the calendar shows again once it is closed.
  const [openPlan, setOpenPlan] = useState<string | null>(null);
  const zone = displayZone(pageStorage(window));

  const notice = state.status === "ready" && state.refreshError !== null ? `本机数据刷新失败：${state.refreshError}` : null;
  const onboarding = data !== null && !data.settings.onboarded;
  const flush = (view === "chat" || (view === "calendar" && openPlan === null)) && data !== null && !onboarding;

  return (
    <div className="app">
      <Sidebar current={view} onSelect={show} onDragStart={onDragStart} onQuickAsk={() => setQuick((q) => q ?? chat.ephemeral())} />
      <div className="main">
        <TitleBar title={onboarding ? "欢迎" : viewInfo(view).label} notice={notice} controls={controls} onDragStart={onDragStart} />
        <main className={`content${flush ? " content-flush" : ""}`}>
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
          {data !== null && onboarding && <FirstRunView store={store} settings={data.settings} onDone={() => {}} />}
          {data !== null && !onboarding && (
            <>
              {(chatVisited || view === "chat") && (
                <ChatView
                  active={view === "chat"}
                  session={chat.session}
                  conversations={chat.conversations}
                  plans={data.plans}
                  planId={chat.planId}
                  onOpen={chat.open}
                  onArchive={chat.archive}
                  onBindPlan={chat.bindPlan}
                />
              )}
              {view === "settings" && <SettingsView version={version} settings={data.settings} planCount={data.plans.length} store={store} />}
              {view === "calendar" && openPlan === null && (
                <CalendarView app={app} store={store} data={data} zone={zone} onOpenPlan={setOpenPlan} onStartChat={() => show("chat")} />
              )}
              {view === "calendar" && openPlan !== null && (
                <PlanView app={app} store={store} data={data} zone={zone} planId={openPlan} onBack={() => setOpenPlan(null)} />
              )}
              {(view === "today" || view === "review") && <PlaceholderView title={viewInfo(view).label} description={COMING[view]} />}
            </>
          )}
        </main>
      </div>
      {quick && <QuickComposer session={quick} onClose={closeQuick} />}
    </div>
  );
}
