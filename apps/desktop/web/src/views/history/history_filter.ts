// Filtering and dating of the history list.

import { history_time, is_history } from "../../stores/task_helpers";

export type HistoryPeriod = "all" | "today" | "week" | "month";
export type HistoryStatus = "all" | "completed" | "failed" | "canceled";

export interface HistoryFilter {
  query: string;
  provider: string;
  period: HistoryPeriod;
  status: HistoryStatus;
}

export interface HistoryTask {
  status: string;
  provider: string;
  title: string | null;
  sourceUrl: string;
  outputPath: string;
  updatedAt: number;
  completedAt: number | null;
}

const DAY_MS = 86_400_000;
export const PERIOD_MS: Record<HistoryPeriod, number> = {
  all: Infinity,
  today: DAY_MS,
  week: 7 * DAY_MS,
  month: 30 * DAY_MS,
};

export { history_time, is_history };

export function history_filter<T extends HistoryTask>(tasks: readonly T[], filter: HistoryFilter, now: number): T[] {
  const q = filter.query.trim().toLocaleLowerCase("ru");
  const limit = PERIOD_MS[filter.period];
  const kept = tasks.filter((t) => {
    if (!is_history(t.status)) return false;
    if (filter.status !== "all" && filter.status !== t.status) return false;
    if (filter.provider !== "all" && filter.provider !== t.provider) return false;
    if (now - history_time(t) > limit) return false;
    if (q === "") return true;
    return `${t.title ?? ""} ${t.sourceUrl} ${t.outputPath}`.toLocaleLowerCase("ru").includes(q);
  });
  // Array.prototype.sort is stable, so equal times keep their input order.
  return kept.sort((a, b) => history_time(b) - history_time(a));
}

const two = (n: number) => String(n).padStart(2, "0");

/** "05.03.2025, 14:07" in the local time zone. Built by hand rather than with
 *  Intl so the text does not depend on which locale data the web view ships. */
export function format_date_time(ms: number): string {
  const d = new Date(ms);
  return `${two(d.getDate())}.${two(d.getMonth() + 1)}.${d.getFullYear()}, ${two(d.getHours())}:${two(d.getMinutes())}`;
}
