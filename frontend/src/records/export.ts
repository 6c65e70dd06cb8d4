// The plan backup: every stored plan and shared-calendar block, as stored, in
// one JSON file the user saves wherever they like.

import type { Json } from "../runtime/types";
import type { RecordStore } from "./types";

export interface PlanBackup {
  app: "tarvo";
  exported_at: string;
  plans: Json[];
  shared: Json[];
}

/** Reads the backup's records; nothing is filtered, so a backup loses nothing the store holds. */
export async function collectBackup(store: RecordStore, now: Date): Promise<PlanBackup> {
  const [plans, shared] = await Promise.all([store.list("plans"), store.list("shared")]);
  return {
    app: "tarvo",
    exported_at: now.toISOString(),
    plans: plans.map((entry) => entry.value),
    shared: shared.map((entry) => entry.value),
  };
}

export function backupText(backup: PlanBackup): string {
  return JSON.stringify(backup, null, 2);
}

/** The file name for a backup made on `today` (YYYY-MM-DD). */
export function backupFileName(today: string): string {
  return `tarvo-plans-${today}.json`;
}

/** Hands a text file to the browser's download. */
export function downloadText(doc: Document, fileName: string, text: string): void {
  const url = URL.createObjectURL(new Blob([text], { type: "application/json" }));
  const link = doc.createElement("a");
  link.href = url;
  link.download = fileName;
  link.style.display = "none";
  doc.body.append(link);
  try {
    link.click();
  } finally {
    link.remove();
    // Revoked after the click has been handled, not before the download starts.
    setTimeout(() => URL.revokeObjectURL(url), 0);
  }
}
