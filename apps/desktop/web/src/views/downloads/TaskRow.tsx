// One task of the queue with its live progress and its actions.

import { memo } from "react";
import { whole_percent } from "../../lib/format";
import type { Task, TaskProgress } from "../../lib/types";
import {
  TaskStore,
  is_active,
  progress_tone,
  progress_view,
  restarts_on_resume,
  task_name,
} from "../../stores/tasks";
import { UiText } from "../../text/ui_text";
import { AnimatedNumber, Badge, ProgressBar, ProviderBadge, join_classes, type BadgeTone } from "../../ui";
import { Sparkline } from "./Sparkline";
import { TaskActions } from "./TaskActions";

export const STATUS_TONES: Record<Task["status"], BadgeTone> = {
  queued: "neutral",
  downloading: "accent",
  processing: "accent",
  paused: "warn",
  completed: "ok",
  failed: "err",
  canceled: "neutral",
};

export function StatusBadge({ status }: { status: Task["status"] }) {
  return <Badge tone={STATUS_TONES[status]}>{UiText.downloads.status[status]}</Badge>;
}

// The items are 12 px apart through their own right padding, not a gap of
// the line: a progress report changes most of them at once, and items whose
// boxes touch are repainted as one rectangle. The window paints a frame of
// more than ten separate rectangles as the one rectangle around them all,
// which for a few running rows is most of the list.
function MetaLine({ items, className }: { items: string[]; className: string }) {
  return (
    <div className={join_classes("flex flex-wrap text-[12.5px] tabular-nums", className)}>
      {items.map((item, i) => (
        <span key={i} className={i < items.length - 1 ? "pr-3" : undefined}>
          {item}
        </span>
      ))}
    </div>
  );
}

interface TaskRowProps {
  task: Task;
  progress?: TaskProgress;
  first?: boolean;
}

// Rows are memoised: a progress event replaces only the records that moved,
// so the other rows of a long list are not drawn again.
export const TaskRow = memo(function TaskRow({ task, progress, first = false }: TaskRowProps) {
  const view = progress_view(task, progress);
  const tone = progress_tone(task, progress);
  const live = is_active(task.status) || task.status === "paused";
  const active = is_active(task.status);
  const meta = [view.retry, view.percent, view.size, view.speed, view.eta, view.parts].filter(
    (m): m is string => m !== null,
  );
  const name = task_name(task);

  return (
    <li
      className={join_classes(
        "-mx-2.5 rounded-[10px] px-2.5 transition-colors hover:bg-white/4",
        live ? "py-3.5" : "py-2.5",
        live && !first && "rounded-none border-t border-line hover:rounded-[10px]",
      )}
    >
      <div className="flex items-center gap-3">
        <div className="min-w-0 flex-1">
          <div className="flex min-w-0 items-center gap-2">
            <span data-tip={task.outputPath} className={join_classes("truncate", live ? "font-medium" : "font-normal")}>
              {name}
            </span>
            <ProviderBadge provider={task.provider} />
            <StatusBadge status={task.status} />
          </div>
          {!live && meta.length > 0 && <MetaLine items={meta} className="mt-[3px] text-text-3" />}
        </div>
        {active && <Sparkline speed={progress?.speed ?? 0} className="h-6 w-20 shrink-0 opacity-80" />}
        {live && view.fraction !== null && (
          <AnimatedNumber
            value={whole_percent(view.fraction)}
            suffix="%"
            className={join_classes(
              "w-12 shrink-0 text-right text-[17px] font-semibold",
              tone === "paused" ? "text-text-3" : "text-text",
            )}
          />
        )}
        <TaskActions task={task} />
      </div>
      {live && (
        <>
          <ProgressBar value={view.fraction} tone={tone} label={name} className="mt-3 mb-2" />
          {meta.length > 0 && <MetaLine items={meta} className="text-text-2" />}
        </>
      )}
      {(task.status === "failed" || task.status === "canceled") && task.error && (
        <p className="mt-1 text-[12.5px] wrap-anywhere text-err">{task.error}</p>
      )}
      {task.status === "paused" && restarts_on_resume(task) && (
        <p className="mt-1 text-[12px] text-warn">{UiText.downloads.noResume}</p>
      )}
    </li>
  );
});

/** A row of a list that reads its own progress record from the task store:
 *  a progress update draws only the rows whose record changed. */
export const TaskListRow = memo(function TaskListRow({ task, first = false }: { task: Task; first?: boolean }) {
  const progress = TaskStore((s) => s.progress[task.id]);
  return <TaskRow task={task} progress={progress} first={first} />;
});

const live_status = (status: Task["status"]) => is_active(status) || status === "paused";

/** What a row takes before it was first drawn, in pixels. */
export function task_row_estimate(task: Task): number {
  let h = live_status(task.status) ? 104 : 72;
  if ((task.status === "failed" || task.status === "canceled") && task.error) h += 21;
  if (task.status === "paused" && restarts_on_resume(task)) h += 20;
  return h;
}
