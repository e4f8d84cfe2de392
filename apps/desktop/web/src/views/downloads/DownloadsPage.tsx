// The whole queue in five tabs, with the page-level actions.

import { CircleExclamationPoint, Download } from "lucide-react";
import { useEffect, useMemo, useState } from "react";
import { open_mini_panel } from "../../lib/commands";
import type { Task } from "../../lib/types";
import { TaskStore, ordered_tasks, type ImportResult } from "../../stores/tasks";
import { UiText } from "../../text/ui_text";
import { ActionAlert, Button, EmptyState, PageHeader, SegmentedTabs } from "../../ui";
import { WindowedList } from "../../ui/WindowedList";
import { TAB_IDS, group_ordered, type TabId } from "./groups";
import { TaskListRow, task_row_estimate } from "./TaskRow";

const task_key = (task: Task) => task.id;
const task_row = (task: Task, i: number) => <TaskListRow task={task} first={i === 0} />;

// What the last import did: the tasks queued, and the entries of the file
// passed over (refused links, or entries past the file's bound).
export function ImportNote({ result }: { result: ImportResult }) {
  const t = UiText.downloads;
  const { added, skipped } = result;
  const text = added === 0 ? t.importedNone(skipped) : skipped > 0 ? t.importedSome(added, skipped) : t.imported(added);
  return (
    <p role="status" className={`mb-3 text-[12.5px] ${added > 0 && skipped === 0 ? "text-ok" : "text-warn"}`}>
      {text}
    </p>
  );
}

export function DownloadsPage() {
  const tasks = TaskStore((s) => s.tasks);
  const status = TaskStore((s) => s.status);
  const error = TaskStore((s) => s.error);
  const actionError = TaskStore((s) => s.actionError);
  const [tab, setTab] = useState<TabId>("active");
  const [imported, setImported] = useState<ImportResult | null>(null);

  useEffect(() => {
    void TaskStore.getState().init();
  }, []);

  const ordered = ordered_tasks(tasks);
  const groups = useMemo(() => group_ordered(ordered), [ordered]);
  const t = UiText.downloads;
  const list = groups[tab];
  // Until the first list has come the store holds only what events brought:
  // the counts are not known yet (and stay unknown when the list failed).
  const count = (id: TabId) => (status === "ready" ? groups[id].length : status === "error" ? undefined : null);

  const importQueue = async () => {
    setImported(await TaskStore.getState().importQueue());
  };

  let body;
  if (status === "error") {
    body = (
      <EmptyState icon={<CircleExclamationPoint />} title={t.loadError} text={error ?? ""}>
        <Button variant="secondary" onClick={() => void TaskStore.getState().init()}>
          {t.retryLoad}
        </Button>
      </EmptyState>
    );
  } else if (list.length === 0) {
    body =
      status === "ready" ? (
        <EmptyState icon={<Download strokeWidth={1.6} />} title={t.empty[tab]} text={t.emptyText} />
      ) : null;
  } else {
    body = <WindowedList items={list} itemKey={task_key} estimate={task_row_estimate} render={task_row} />;
  }

  return (
    <>
      <PageHeader
        title={UiText.nav.downloads}
        aside={
          <>
            <Button size="sm" variant="ghost" onClick={() => void open_mini_panel().catch(() => {})}>
              {UiText.mini.open}
            </Button>
            <Button size="sm" variant="ghost" onClick={() => void importQueue()}>
              {t.importQueue}
            </Button>
            <Button size="sm" variant="ghost" onClick={() => void TaskStore.getState().exportQueue()}>
              {t.exportQueue}
            </Button>
          </>
        }
      />
      <SegmentedTabs
        items={TAB_IDS.map((id) => ({ id, label: t.tabs[id], count: count(id) }))}
        value={tab}
        onChange={(id) => setTab(id as TabId)}
        pendingLabel={UiText.overview.stats.loading}
        className="mb-5"
      />
      {actionError && <ActionAlert text={actionError} className="mb-3" />}
      {imported && <ImportNote result={imported} />}
      {body}
    </>
  );
}
