// Finished tasks: search, filters, and per task download again, open, remove.

import { Clock3, Download, FolderOpen, Search, SquareArrowUpRightExit, Trash } from "lucide-react";
import { memo, useDeferredValue, useEffect, useMemo, useState } from "react";
import { format_size } from "../../lib/format";
import type { Task } from "../../lib/types";
import { AnalysisStore } from "../../stores/analysis";
import { NavigationStore } from "../../stores/navigation";
import { TaskStore, finished_tasks, task_name } from "../../stores/tasks";
import { HISTORY_PERIODS, HISTORY_STATUSES, UiText } from "../../text/ui_text";
import {
  ActionAlert,
  Button,
  EmptyState,
  LinearProgress,
  PageHeader,
  ProviderBadge,
  Select,
  TextField,
  provider_label,
} from "../../ui";
import { WindowedList } from "../../ui/WindowedList";
import { TaskActionButton } from "../downloads/TaskActions";
import { StatusBadge } from "../downloads/TaskRow";
import {
  format_date_time,
  history_filter,
  history_time,
  prepare_history_search,
  type HistoryPeriod,
  type HistoryStatus,
} from "./history_filter";

const t = UiText.history;
const FILTER_SELECT =
  "[&_select]:h-9 [&_select]:rounded-[10px] [&_select]:bg-transparent [&_select]:text-muted [&_select:hover]:bg-white/6 [&_select:hover]:text-text";

/** "Download again": analyse the task's link anew and show the result. */
async function download_again(task: Task): Promise<void> {
  await AnalysisStore.getState().analyze(task.sourceUrl, task.pageUrl, null);
  const done = AnalysisStore.getState().status === "done";
  NavigationStore.getState().go(done ? "inspector" : "overview");
}

const HistoryRow = memo(function HistoryRow({ task }: { task: Task }) {
  const store = TaskStore.getState;
  const actionClass = "text-text-3";
  // Layout and style containment: a row's contents are laid out on their
  // own, so a row coming into view while the list scrolls (its elements
  // reused for another task) costs the page less work per frame.
  return (
    <li className="-mx-2.5 flex items-center gap-3 rounded-[10px] p-2.5 transition-colors contain-layout contain-style hover:bg-white/4">
      <div className="min-w-0 flex-1">
        <div className="flex min-w-0 items-center gap-2">
          <span data-tip={task.outputPath} className="truncate">
            {task_name(task)}
          </span>
          <ProviderBadge provider={task.provider} />
          <StatusBadge status={task.status} />
        </div>
        <div className="mt-[3px] flex flex-wrap gap-x-3 text-[12.5px] text-text-3 tabular-nums">
          <span>{format_date_time(history_time(task))}</span>
          {task.status === "completed" && task.bytesTotal !== null && <span>{format_size(task.bytesTotal)}</span>}
          {task.error && <span className="min-w-0 wrap-anywhere text-err-quiet">{task.error}</span>}
        </div>
      </div>
      <div className="flex shrink-0 gap-0.5">
        <TaskActionButton
          className={actionClass}
          label={t.again}
          icon={Download}
          onClick={() => void download_again(task)}
        />
        {task.status === "completed" && (
          <TaskActionButton
            className={actionClass}
            label={UiText.downloads.openFile}
            icon={SquareArrowUpRightExit}
            onClick={() => void store().openFile(task.id)}
          />
        )}
        <TaskActionButton
          className={actionClass}
          label={UiText.downloads.openFolder}
          icon={FolderOpen}
          onClick={() => void store().openFolder(task.id)}
        />
        <TaskActionButton
          className={actionClass}
          label={UiText.downloads.remove}
          icon={Trash}
          onClick={() => void store().remove(task.id)}
        />
      </div>
    </li>
  );
});

const history_key = (task: Task) => task.id;
const history_estimate = () => 62;
const history_row = (task: Task) => <HistoryRow task={task} />;

export function HistoryPage() {
  const tasks = TaskStore((s) => s.tasks);
  const status = TaskStore((s) => s.status);
  const actionError = TaskStore((s) => s.actionError);
  const clearing = TaskStore((s) => s.clearing);
  const [query, setQuery] = useState("");
  const deferredQuery = useDeferredValue(query);
  const [provider, setProvider] = useState("all");
  const [period, setPeriod] = useState<HistoryPeriod>("all");
  const [result, setResult] = useState<HistoryStatus>("all");
  const [confirming, setConfirming] = useState(false);

  useEffect(() => {
    void TaskStore.getState().init();
  }, []);

  // Made once per version of the store, whichever view asked first.
  const history = finished_tasks(tasks);
  const sources = useMemo(() => {
    const seen = new Set<string>();
    for (const task of history) seen.add(task.provider);
    return [...seen].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  }, [history]);
  // The entries' search texts are made while the page is idle, not on the
  // first key typed.
  useEffect(() => {
    if (typeof requestIdleCallback !== "function") return;
    const id = requestIdleCallback(() => prepare_history_search(history), { timeout: 2000 });
    return () => cancelIdleCallback(id);
  }, [history]);
  const unfiltered = deferredQuery.trim() === "" && provider === "all" && period === "all" && result === "all";
  const filtered = useMemo(
    () =>
      unfiltered
        ? history
        : history_filter(history, { query: deferredQuery, provider, period, status: result }, Date.now()),
    [unfiltered, history, deferredQuery, provider, period, result],
  );

  // The whole history goes, whatever the search and the filters show; the
  // confirmation says so when they hide some of it.
  const narrowed = query.trim() !== "" || provider !== "all" || period !== "all" || result !== "all";
  const clearAll = () => {
    setConfirming(false);
    // The list is fixed when the clearing starts: tasks finishing meanwhile stay.
    void TaskStore.getState().clearHistory(history.map((task) => task.id));
  };

  const aside = clearing ? (
    // While a clearing runs it shows how far it got, and offers no second one.
    <>
      <span role="status" className="text-text-3 tabular-nums">
        {t.clearing(clearing.done, clearing.total)}
      </span>
      <LinearProgress
        className="w-40"
        value={clearing.total > 0 ? clearing.done / clearing.total : 0}
        label={t.clearing(clearing.done, clearing.total)}
      />
    </>
  ) : history.length === 0 ? undefined : confirming ? (
    <>
      <span className="text-text-3">
        {t.clearCount(history.length, narrowed)} {t.clearNote}
      </span>
      <Button size="sm" variant="ghost" onClick={() => setConfirming(false)}>
        {t.clearCancel}
      </Button>
      <Button size="sm" variant="danger" onClick={clearAll}>
        {t.clearConfirm}
      </Button>
    </>
  ) : (
    <Button
      size="sm"
      variant="ghost"
      className="hover:bg-danger/14 hover:text-err"
      onClick={() => setConfirming(true)}
    >
      {t.clear}
    </Button>
  );

  if (history.length === 0) {
    return (
      <>
        <PageHeader title={UiText.nav.history} aside={aside} />
        {status === "ready" && (
          <EmptyState icon={<Clock3 strokeWidth={1.6} />} title={t.emptyTitle} text={t.emptyText} />
        )}
      </>
    );
  }

  return (
    <>
      <PageHeader title={UiText.nav.history} aside={aside} />
      <div className="mb-3 flex flex-wrap gap-1.5">
        <TextField
          type="search"
          aria-label={t.search}
          placeholder={t.searchPlaceholder}
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          leadingIcon={<Search size={14} />}
          boxClassName="min-w-56 flex-1"
        />
        <Select
          aria-label="Источник"
          className={FILTER_SELECT}
          value={provider}
          onChange={setProvider}
          options={[
            { value: "all", label: t.allSources },
            ...sources.map((p) => ({ value: p, label: provider_label(p) })),
          ]}
        />
        <Select
          aria-label="Период"
          className={FILTER_SELECT}
          value={period}
          onChange={(v) => setPeriod(v as HistoryPeriod)}
          options={HISTORY_PERIODS.map(([value, label]) => ({ value, label }))}
        />
        <Select
          aria-label="Итог"
          className={FILTER_SELECT}
          value={result}
          onChange={(v) => setResult(v as HistoryStatus)}
          options={HISTORY_STATUSES.map(([value, label]) => ({ value, label }))}
        />
      </div>
      {actionError && <ActionAlert text={actionError} className="mb-3" />}
      {filtered.length === 0 ? (
        <EmptyState icon={<Search strokeWidth={1.6} />} title={t.nothingFound} text={t.nothingFoundText} />
      ) : (
        <WindowedList
          items={filtered}
          itemKey={history_key}
          estimate={history_estimate}
          render={history_row}
          recycle
        />
      )}
    </>
  );
}
