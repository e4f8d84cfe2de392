// What the mini panel lists, derived from the task store's map.

export interface MiniTask {
  status: string;
  priority: number;
  createdAt: number;
  updatedAt: number;
  completedAt: number | null;
}

const is_active = (s: string) => s === "downloading" || s === "processing";

/** Rows: the active and paused tasks, in the given (task) order. */
export function mini_rows<T extends MiniTask>(ordered: readonly T[]): T[] {
  return ordered.filter((t) => is_active(t.status) || t.status === "paused");
}

/** The three newest completed tasks, newest first. */
export function mini_recent<T extends MiniTask>(tasks: readonly T[]): T[] {
  const time = (t: T) => t.completedAt ?? t.updatedAt;
  return tasks
    .filter((t) => t.status === "completed")
    .sort((a, b) => time(b) - time(a))
    .slice(0, 3);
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
