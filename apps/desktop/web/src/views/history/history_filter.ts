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

// Lower-casing by the rules of the Russian locale is Unicode's default
// lower-casing (only Turkish, Azeri and Lithuanian have rules of their own),
// and the plain call is many times quicker in the page's script engine than
// one that names a locale: it runs on every entry of a long history.
const fold = (text: string) => text.toLowerCase();

// The text a query is looked for in, folded, per task: a task is never
// changed in place (a change is a new object), so each is folded once, not
// on every key typed into the search.
const search_texts = new WeakMap<object, string>();

function search_text(t: HistoryTask): string {
  let text = search_texts.get(t);
  if (text === undefined) {
    text = fold(`${t.title ?? ""} ${t.sourceUrl} ${t.outputPath}`);
    search_texts.set(t, text);
  }
  return text;
}

/** Folds the search text of every task not yet folded, so that the first
 *  key typed into the search finds the work done. */
export function prepare_history_search(tasks: readonly HistoryTask[]): void {
  for (const t of tasks) search_text(t);
}

function latest_first(tasks: readonly HistoryTask[]): boolean {
  for (let i = 1; i < tasks.length; i += 1) if (history_time(tasks[i - 1]!) < history_time(tasks[i]!)) return false;
  return true;
}

export function history_filter<T extends HistoryTask>(tasks: readonly T[], filter: HistoryFilter, now: number): T[] {
  const q = fold(filter.query.trim());
  const limit = PERIOD_MS[filter.period];
  const kept = tasks.filter((t) => {
    if (!is_history(t.status)) return false;
    if (filter.status !== "all" && filter.status !== t.status) return false;
    if (filter.provider !== "all" && filter.provider !== t.provider) return false;
    if (now - history_time(t) > limit) return false;
    return q === "" || search_text(t).includes(q);
  });
  // The history list comes latest first already; a list in another order
  // is sorted (stably, so equal times keep their input order).
  return latest_first(kept) ? kept : kept.sort((a, b) => history_time(b) - history_time(a));
}

const two = (n: number) => String(n).padStart(2, "0");

/** "05.03.2025, 14:07" in the local time zone. Built by hand rather than with
 *  Intl so the text does not depend on which locale data the web view ships. */
export function format_date_time(ms: number): string {
  const d = new Date(ms);
  return `${two(d.getDate())}.${two(d.getMonth() + 1)}.${d.getFullYear()}, ${two(d.getHours())}:${two(d.getMinutes())}`;
}
