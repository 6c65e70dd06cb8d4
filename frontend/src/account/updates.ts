// Update checks and the installation the user starts. Checks run quietly a
// little after start and then every few hours; a check the user asks for
// reports its outcome. Installing follows the application's progress events.

import { todayIn } from "../app/displayZone";
import { errorText } from "../app/errorText";
import type { AppMethods } from "../runtime/app";
import type { UpdateInfo, UpdateProgress } from "../runtime/types";
import { Observable } from "./observable";

export const FIRST_CHECK_DELAY_MS = 3_000;
export const CHECK_INTERVAL_MS = 4 * 60 * 60 * 1000;

/** What the dialog says for one progress event. */
export function stageText(progress: UpdateProgress): string {
  switch (progress.stage) {
    case "downloading":
      return "正在下载新版本 " + progress.percent + "%";
    case "verifying":
      return "正在校验安装包完整性…";
    case "installing":
      return "正在替换程序，即将自动重启…";
    case "done":
      return "更新已就绪，正在重启…";
    case "error":
      return progress.message ?? "更新失败";
  }
}

/** A package size in megabytes, one decimal. */
export function megabytes(bytes: number): string {
  return `${(Math.max(0, bytes) / (1024 * 1024)).toFixed(1)} MB`;
}

/** The publication day in the zone when the text reads as a time; otherwise the text as the service wrote it. */
export function publishedDay(text: string, zone: string): string {
  const time = Date.parse(text);
  return Number.isNaN(time) ? text : todayIn(zone, new Date(time));
}

export interface UpdateState {
  checking: boolean;
  /** The last check's answer. */
  info: UpdateInfo | null;
  /** The failure of a check the user asked for. */
  checkError: string | null;
  /** The update the dialog offers; null while the dialog is closed. */
  offer: UpdateInfo | null;
  installing: boolean;
  progress: UpdateProgress | null;
  installError: string | null;
}

export interface UpdateDeps {
  app: Pick<AppMethods, "CheckUpdate" | "ApplyUpdate">;
  onProgress: (handler: (progress: UpdateProgress) => void) => () => void;
}

export class UpdateController extends Observable<UpdateState> {
  /** A version the user closed the dialog on; quiet checks do not offer it again. */
  private declined: string | null = null;

  constructor(private readonly deps: UpdateDeps) {
    super({ checking: false, info: null, checkError: null, offer: null, installing: false, progress: null, installError: null });
  }

  /** Quiet checks after the first delay and then on the interval, until the returned function is called. */
  start(): () => void {
    let interval: ReturnType<typeof setInterval> | undefined;
    const first = setTimeout(() => {
      void this.check(true);
      interval = setInterval(() => void this.check(true), CHECK_INTERVAL_MS);
    }, FIRST_CHECK_DELAY_MS);
    return () => {
      clearTimeout(first);
      clearInterval(interval);
    };
  }

  /** A quiet check shows only an update not declined before; a requested one shows every outcome. */
  async check(quiet = false): Promise<void> {
    if (this.getState().checking) return;
    this.publish({ checking: true, checkError: quiet ? this.getState().checkError : null });
    try {
      const info = await this.deps.app.CheckUpdate();
      const show = info.available && !this.getState().installing && (!quiet || info.latestVersion !== this.declined);
      this.publish({ checking: false, info, ...(show ? { offer: info, installError: null, progress: null } : {}) });
    } catch (error) {
      this.publish({ checking: false, ...(quiet ? {} : { checkError: errorText(error) }) });
    }
  }

  /** Closes the dialog; not while installing. */
  dismiss(): void {
    const { offer, installing } = this.getState();
    if (installing || offer === null) return;
    this.declined = offer.latestVersion;
    this.publish({ offer: null });
  }

  /** Downloads and installs the offered update; on success the application restarts by itself. */
  async install(): Promise<void> {
    if (this.getState().installing) return;
    this.publish({ installing: true, progress: null, installError: null });
    const stop = this.deps.onProgress((progress) => {
      this.publish({ progress, ...(progress.stage === "error" ? { installError: stageText(progress) } : {}) });
    });
    try {
      await this.deps.app.ApplyUpdate();
    } catch (error) {
      stop();
      this.publish({ installing: false, installError: errorText(error) });
    }
  }
}
