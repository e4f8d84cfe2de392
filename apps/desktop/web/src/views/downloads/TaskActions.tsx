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
import { override_classes } from "../../ui";

interface TaskActionButtonProps {
  label: string;
  icon: LucideIcon;
  onClick: () => void;
  className?: string;
}

export function TaskActionButton({ label, icon: Icon, onClick, className }: TaskActionButtonProps) {
  return (
    <button
      type="button"
      data-tip={label}
      aria-label={label}
      onClick={onClick}
      className={override_classes(
        "flex size-[30px] items-center justify-center rounded-lg text-muted transition-colors hover:bg-white/7 hover:text-text",
        className,
      )}
    >
      <Icon size={14} aria-hidden />
    </button>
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
