import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import type { ChatSession } from "../chat/session";
import { BridgeRecordStore } from "../records/store";
import { loadStartState, type StartState } from "../records/settings";
import { bindApp } from "../runtime/app";
import type { Runtime } from "../runtime/runtime";
import { AccountProvider } from "../views/account/AccountProvider";
import { CardActions } from "../views/chat/cards/CardActions";
import { ChatView } from "../views/chat/ChatView";
import { QuickComposer } from "../views/chat/QuickComposer";
import { FirstRunView } from "../views/FirstRunView";
import { CommandPalette } from "../views/palette/CommandPalette";
import { ReviewView } from "../views/review/ReviewView";
import { SettingsView } from "../views/SettingsView";
import { TodayView } from "../views/today/TodayView";
import { CalendarView } from "../views/calendar/CalendarView";
import { PlanView } from "../views/plan/PlanView";
import { displayZone, pageStorage } from "./displayZone";
import { startsWindowDrag } from "./dragRegion";
import { Notices } from "./Notices";
import { Operations } from "./operations";
import { Sidebar } from "./Sidebar";
import { applyTheme, hostOf } from "./theme";
import { TitleBar } from "./TitleBar";
import { useAppVersion } from "./useAppVersion";
import { useChat } from "./useChat";
import { usePageData } from "./usePageData";
import { viewForShortcut, viewInfo, type ViewId } from "./views";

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
  const operations = useMemo(() => new Operations(), []);
  const undoIds = useRef(new Map<string, number>());
  const appliedPreviews = useRef(new Set<string>());
  const zone = displayZone(pageStorage(window));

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
      } else if (event.ctrlKey && !event.altKey && !event.metaKey && !event.shiftKey && event.key.toLowerCase() === "z" && !editing(event.target)) {
        event.preventDefault();
        void operations.undo();
      }
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [show, chat, operations]);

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

  // The daily views and the command palette (Ctrl+K). Asking Tarvo opens a new
  // conversation with the text in the composer.
  const [palette, setPalette] = useState(false);
  // A new object for each ask, so the same text asked twice fills the composer again.
  const [draft, setDraft] = useState<{ text: string } | null>(null);
  const ask = (text: string) => {
    chat.open(null);
    setDraft({ text });
    show("chat");
  };
  // The plan opened from the calendar, Today or the palette; the calendar
  // shows again once it is closed.
  const [openPlanId, setOpenPlanId] = useState<string | null>(null);
  const openPlan = (planId: string) => {
    setOpenPlanId(planId);
    show("calendar");
  };
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.ctrlKey && !event.altKey && !event.metaKey && !event.shiftKey && event.key.toLowerCase() === "k") {
        event.preventDefault();
        setPalette((open) => !open);
      }
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);

  const notice = state.status === "ready" && state.refreshError !== null ? `本机数据刷新失败：${state.refreshError}` : null;
  const onboarding = data !== null && !data.settings.onboarded;
  const flush = (view === "chat" || (view === "calendar" && openPlanId === null)) && data !== null && !onboarding;

  const frame = (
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
                  cardActions={(card) => (
                    <CardActions
                      card={card}
                      session={chat.session}
                      operations={operations}
                      plans={data.plans}
                      planId={chat.planId}
                      settings={data.settings}
                      zone={zone}
                      commitDeps={{ store, engine: app }}
                      patchContext={{ app, store, now: () => new Date(), zone, appliedPreviews: appliedPreviews.current }}
                      undoIds={undoIds.current}
                    />
                  )}
                  draft={draft}
                />
              )}
              {view === "settings" && <SettingsView version={version} settings={data.settings} planCount={data.plans.length} store={store} />}
              {view === "today" && <TodayView data={data} store={store} engine={app} onAsk={ask} onOpenPlan={openPlan} operations={operations} />}
              {view === "review" && <ReviewView data={data} store={store} onAsk={ask} />}
              {view === "calendar" && openPlanId === null && (
                <CalendarView app={app} store={store} data={data} zone={zone} onOpenPlan={openPlan} onStartChat={() => show("chat")} operations={operations} />
              )}
              {view === "calendar" && openPlanId !== null && (
                <PlanView app={app} store={store} data={data} zone={zone} planId={openPlanId} onBack={() => setOpenPlanId(null)} operations={operations} />
              )}
              {palette && (
                <CommandPalette
                  data={data}
                  store={store}
                  onClose={() => setPalette(false)}
                  onView={show}
                  onNewChat={() => {
                    chat.open(null);
                    show("chat");
                  }}
                  onNewEvent={() => show("calendar")}
                  onAsk={ask}
                  onOpenPlan={openPlan}
                />
              )}
            </>
          )}
        </main>
      </div>
      {quick && <QuickComposer session={quick} onClose={closeQuick} />}
      <Notices operations={operations} />
    </div>
  );

  const streaming = () => chat.session.getState().streaming || (quick?.getState().streaming ?? false);
  return (
    <AccountProvider app={app} runtime={runtime} planCount={data?.plans.length ?? 0} streaming={streaming}>
      {frame}
    </AccountProvider>
  );
}

/** Whether a key press goes to a text field, where Ctrl+Z undoes typing instead. */
function editing(target: EventTarget | null): boolean {
  return target instanceof HTMLElement && (target.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(target.tagName));
}
