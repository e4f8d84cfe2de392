// What the mini panel lists, derived from the task store's map.

import { latest_completed } from "../overview/overview_stats";

export interface MiniTask {
  status: string;
  priority: number;
  createdAt: number;
  updatedAt: number;
  completedAt: number | null;
}

const is_active = (s: string) => s === "downloading" || s === "processing";

/** Rows: the active and paused tasks, in the given order. The panel orders
 *  these few, not the whole history (the same order: the task order is a
 *  stable sort, and leaving tasks out keeps the others' order). */
export function mini_rows<T extends MiniTask>(tasks: readonly T[]): T[] {
  return tasks.filter((t) => is_active(t.status) || t.status === "paused");
}

/** The three newest completed tasks, dated by completion else last change,
 *  newest first; of equal times, the one given first. One pass over the
 *  history, which holds tens of thousands. */
export function mini_recent<T extends MiniTask>(tasks: readonly T[]): T[] {
  return latest_completed(tasks, 3, (t) => t.completedAt ?? t.updatedAt);
}

export function mini_counts(tasks: readonly MiniTask[]): { running: number; queued: number } {
  let running = 0;
  let queued = 0;
  for (const t of tasks) {
    if (is_active(t.status)) running += 1;
    else if (t.status === "queued") queued += 1;
  }
  return { running, queued };
}
