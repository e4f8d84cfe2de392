// The figures of the overview's statistics panel.

export interface StatsTask {
  status: string;
  bytesDone: number;
  bytesTotal: number | null;
  completedAt: number | null;
}

export interface OverviewStats {
  speed: number;
  active: number;
  queued: number;
  monthBytes: number;
  historyCount: number;
}

/** Local midnight of the first day of the month that holds `now` (Unix ms). */
export function month_start(now: number): number {
  const d = new Date(now);
  return new Date(d.getFullYear(), d.getMonth(), 1).getTime();
}

export function overview_stats(
  tasks: Iterable<StatsTask>,
  progress: Iterable<{ speed?: number | null }>,
  now: number,
): OverviewStats {
  const start = month_start(now);
  const stats: OverviewStats = { speed: 0, active: 0, queued: 0, monthBytes: 0, historyCount: 0 };
  for (const t of tasks) {
    if (t.status === "downloading" || t.status === "processing") stats.active += 1;
    else if (t.status === "queued") stats.queued += 1;
    else if (t.status === "completed") {
      stats.historyCount += 1;
      if ((t.completedAt ?? 0) >= start) stats.monthBytes += t.bytesTotal ?? t.bytesDone;
    }
  }
  for (const p of progress) stats.speed += p.speed ?? 0;
  return stats;
}

/** The `count` latest completed tasks, latest first by `time` (by default
 *  the completion, none counted as 0); tasks of the same time keep their
 *  order in `tasks`. One pass over the list: a long history is not sorted
 *  for five rows. */
export function latest_completed<T extends { status: string; completedAt: number | null }>(
  tasks: Iterable<T>,
  count: number,
  time: (task: T) => number = (task) => task.completedAt ?? 0,
): T[] {
  const out: T[] = [];
  if (count <= 0) return out;
  for (const t of tasks) {
    if (t.status !== "completed") continue;
    const at = time(t);
    if (out.length === count && at <= time(out[count - 1]!)) continue;
    let i = out.length;
    while (i > 0 && time(out[i - 1]!) < at) i -= 1;
    out.splice(i, 0, t);
    if (out.length > count) out.pop();
  }
  return out;
}
