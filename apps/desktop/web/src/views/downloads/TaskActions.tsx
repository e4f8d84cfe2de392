// The icon buttons of a task row, by the task's status.

import {
  ArrowUpToLine,
  FolderOpen,
  Pause,
  Play,
  RotateCcw,
  SquareArrowUpRightExit,
  Trash,
  X,
  type LucideIcon,
} from "lucide-react";
import type { Task } from "../../lib/types";
import { TaskStore } from "../../stores/tasks";
import { UiText } from "../../text/ui_text";
import { IconButton, override_classes, type IconButtonProps } from "../../ui";

// A task row's action: a 30 px icon button. The History view's rows use it too.
export function TaskActionButton({ className, ...rest }: IconButtonProps) {
  return (
    <IconButton
      {...rest}
      className={override_classes("size-[30px] rounded-lg text-muted hover:bg-white/7 hover:text-text", className)}
    />
  );
}

type Op = "pause" | "resume" | "cancel" | "remove" | "raise" | "openFile" | "openFolder";
type Action = [label: string, icon: LucideIcon, op: Op];

const t = UiText.downloads;
const ACTIONS: Record<Task["status"], Action[]> = {
  downloading: [
    [t.pause, Pause, "pause"],
    [t.cancel, X, "cancel"],
  ],
  processing: [
    [t.pause, Pause, "pause"],
    [t.cancel, X, "cancel"],
  ],
  queued: [
    [t.raise, ArrowUpToLine, "raise"],
    [t.pause, Pause, "pause"],
    [t.cancel, X, "cancel"],
  ],
  paused: [
    [t.resume, Play, "resume"],
    [t.cancel, X, "cancel"],
  ],
  failed: [
    [t.retry, RotateCcw, "resume"],
    [t.remove, Trash, "remove"],
  ],
  canceled: [[t.remove, Trash, "remove"]],
  completed: [
    [t.openFile, SquareArrowUpRightExit, "openFile"],
    [t.openFolder, FolderOpen, "openFolder"],
    [t.remove, Trash, "remove"],
  ],
};

export function TaskActions({ task }: { task: Task }) {
  return (
    <div className="flex shrink-0 gap-0.5">
      {(ACTIONS[task.status] ?? []).map(([label, icon, op]) => (
        <TaskActionButton
          key={label}
          label={label}
          icon={icon}
          onClick={() => void TaskStore.getState()[op](task.id)}
        />
      ))}
    </div>
  );
}
