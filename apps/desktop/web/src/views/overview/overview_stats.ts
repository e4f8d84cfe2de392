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
