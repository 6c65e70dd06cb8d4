// The page's view of synchronisation: one status shared by every display,
// read on timers while someone shows it, on window focus and whenever the
// page announces a change; and the synchronisations the page asks for.

import { errorText } from "../app/errorText";
import type { AppMethods } from "../runtime/app";
import type { SyncStatus } from "../runtime/types";
import { Observable } from "./observable";

/** Fired on the page's window after sign-in and every sync-settings action. */
export const SYNC_STATUS_EVENT = "tarvo:sync-status";

/** How often each display reads the status while it is shown. */
export const STATUS_POLL_MS = { sidebar: 5_000, reminder: 10_000, settings: 1_000 } as const;

/** Session storage item: the sign-in reminder stays away until the window closes. */
export const REMINDER_DISMISSED_ITEM = "tarvo:loginNoticeDismissed";

export function announceSyncStatus(target: EventTarget): void {
  target.dispatchEvent(new Event(SYNC_STATUS_EVENT));
}

export interface StatusLine {
  tone: "ok" | "idle" | "error";
  text: string;
  /** The issue, shown beside an error. */
  detail?: string;
}

/** The sidebar's one line about synchronisation. */
export function statusLine(status: SyncStatus, now: number): StatusLine {
  if (status.issue) return { tone: "error", text: "同步出错", detail: status.issue };
  if (!status.connected) return { tone: "idle", text: "未开启同步" };
  if (!status.lastSync) return { tone: "ok", text: "等待首次同步" };
  return { tone: "ok", text: `已同步 · ${ago(now - status.lastSync)}` };
}

function ago(ms: number): string {
  const minutes = Math.floor(ms / 60_000);
  if (minutes < 1) return "刚刚";
  if (minutes < 60) return `${minutes} 分钟前`;
  const hours = Math.floor(minutes / 60);
  return hours < 24 ? `${hours} 小时前` : `${Math.floor(hours / 24)} 天前`;
}

export function reminderDismissed(storage: Pick<Storage, "getItem"> | null): boolean {
  try {
    return storage?.getItem(REMINDER_DISMISSED_ITEM) === "1";
  } catch {
    return false;
  }
}

export function dismissReminder(storage: Pick<Storage, "setItem"> | null): void {
  try {
    storage?.setItem(REMINDER_DISMISSED_ITEM, "1");
  } catch {
    // Without storage the dismissal lasts as long as the page's own state.
  }
}

export interface SyncMonitorState {
  /** Null until the first read answers. */
  status: SyncStatus | null;
  /** Why the last read failed; null after a good one. */
  readError: string | null;
  syncing: boolean;
}

type WindowLike = Pick<Window, "addEventListener" | "removeEventListener">;

export class SyncMonitor extends Observable<SyncMonitorState> {
  private reading: Promise<void> | null = null;
  private readAgain = false;

  constructor(private readonly app: Pick<AppMethods, "SyncStatus" | "Sync">) {
    super({ status: null, readError: null, syncing: false });
  }

  /** Reads the status; a request during a read leads to one more read after it, never to overlapping ones. */
  refresh(): Promise<void> {
    if (this.reading) {
      this.readAgain = true;
      return this.reading;
    }
    const read = async () => {
      do {
        this.readAgain = false;
        try {
          this.publish({ status: await this.app.SyncStatus(), readError: null });
        } catch (error) {
          this.publish({ readError: errorText(error) });
        }
      } while (this.readAgain);
    };
    this.reading = read().finally(() => {
      this.reading = null;
    });
    return this.reading;
  }

  /** Reads the status every `ms` until the returned function is called. */
  watch(ms: number): () => void {
    const id = setInterval(() => void this.refresh(), ms);
    return () => clearInterval(id);
  }

  /** One synchronisation, then a fresh status; its failure is thrown for the caller to show. */
  async sync(): Promise<void> {
    this.publish({ syncing: true });
    try {
      await this.app.Sync();
    } finally {
      this.publish({ syncing: false });
      void this.refresh();
    }
  }

  /**
   * Synchronises now and whenever the window gains focus, and follows the
   * page's announcements. A failed background pass shows up as the status's issue.
   */
  start(win: WindowLike): () => void {
    const quietSync = () => this.sync().catch(() => {});
    const onFocus = () => {
      void this.refresh();
      void quietSync();
    };
    const onAnnounce = () => void this.refresh();
    win.addEventListener("focus", onFocus);
    win.addEventListener(SYNC_STATUS_EVENT, onAnnounce);
    void this.refresh();
    void quietSync();
    return () => {
      win.removeEventListener("focus", onFocus);
      win.removeEventListener(SYNC_STATUS_EVENT, onAnnounce);
    };
  }
}
