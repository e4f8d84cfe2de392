// The small always-on-top window: total speed, running and paused tasks
// with pause and resume, the newest files, and a way back to the main window.

import { CircleCheck, FolderOpen, Pause, Pin, PinOff, Play, X } from "lucide-react";
import { memo, useEffect, useMemo, useState } from "react";
import { use_answer } from "../../lib/answer";
import { mini_pinned, set_mini_pinned, show_main_window } from "../../lib/commands";
import { on_mini_pinned } from "../../lib/events";
import { format_size, format_speed } from "../../lib/format";
import { use_subscription } from "../../lib/subscription";
import type { Task, TaskProgress } from "../../lib/types";
import { window_hide } from "../../lib/window";
import { TaskStore, progress_tone, progress_view, task_name, task_order } from "../../stores/tasks";
import { UiText } from "../../text/ui_text";
import { CellBar, IconButton, LogoMark, PendingFigure, join_classes, type IconButtonProps } from "../../ui";
import { WindowedList } from "../../ui/WindowedList";
import { Sparkline } from "../downloads/Sparkline";
import { mini_counts, mini_recent, mini_rows } from "./mini_lists";

const t = UiText.mini;

// The panel's icon button: 32 px square, 28 px in its small form.
function MiniIconButton({ small, pressed, ...rest }: Omit<IconButtonProps, "className"> & { small?: boolean }) {
  return (
    <IconButton
      {...rest}
      pressed={pressed}
      className={join_classes(
        "rounded-[9px]",
        small ? "size-7" : "size-8",
        pressed ? "bg-accent/15 text-accent-light hover:bg-accent/20" : "text-text-2 hover:bg-white/8 hover:text-text",
      )}
    />
  );
}

const MiniTaskRow = memo(function MiniTaskRow({ task, progress }: { task: Task; progress?: TaskProgress }) {
  const view = progress_view(task, progress);
  const tone = progress_tone(task, progress);
  const name = task_name(task);
  const store = TaskStore.getState;
  const meta = [
    task.status === "paused" ? UiText.downloads.status.paused : null,
    view.retry,
    view.size,
    view.speed,
    view.eta,
  ].filter((m): m is string => m !== null);
  return (
    <li className="px-4 py-3">
      <div className="flex items-baseline gap-3">
        <span data-tip={task.outputPath} className="min-w-0 flex-1 truncate text-[13px] font-medium">
          {name}
        </span>
        {view.percent && (
          <span
            className={join_classes(
              "text-[12.5px] font-semibold",
              tone === "process" ? "text-ok" : tone === "paused" ? "text-text-2" : "text-accent-light",
            )}
          >
            {view.percent}
          </span>
        )}
      </div>
      <CellBar cells={30} value={view.fraction} tone={tone} label={name} className="mt-2" />
      <div className="mt-1.5 flex items-center gap-3 text-[11.5px] text-text-2">
        {/* A part that does not fit beside the others goes whole to a second
            line: a running row's size, speed and time left never end under
            the button. */}
        <div className="flex min-w-0 flex-1 flex-wrap gap-x-3 gap-y-0.5">
          {meta.map((m, i) => (
            <span key={i} className="whitespace-nowrap">
              {m}
            </span>
          ))}
        </div>
        {task.status === "paused" && (
          <MiniIconButton
            small
            label={UiText.downloads.resume}
            icon={Play}
            onClick={() => void store().resume(task.id)}
          />
        )}
        {task.status === "downloading" && (
          <MiniIconButton
            small
            label={UiText.downloads.pause}
            icon={Pause}
            onClick={() => void store().pause(task.id)}
          />
        )}
      </div>
    </li>
  );
});

// A row that reads its own progress record: an update draws only the rows that moved.
const MiniListRow = memo(function MiniListRow({ task }: { task: Task }) {
  const progress = TaskStore((s) => s.progress[task.id]);
  return <MiniTaskRow task={task} progress={progress} />;
});

const mini_key = (task: Task) => task.id;
const mini_estimate = () => 81;
const mini_row = (task: Task) => <MiniListRow task={task} />;

// A figure not known yet, as the Overview's tiles show it.
const Waiting = () => <PendingFigure label={UiText.overview.stats.loading} />;

export function MiniPanel() {
  const tasks = TaskStore((s) => s.tasks);
  const progress = TaskStore((s) => s.progress);
  // Until the first task list has come the panel knows only what events
  // brought: its rows, counts and recent files would be partial or empty,
  // so it shows them as loading instead (a failed list shows what the store
  // holds, as the panel offers no retry).
  const waiting = TaskStore((s) => s.status === "idle" || s.status === "loading");
  const [pinned, setPinned] = useState(false);

  useEffect(() => {
    void TaskStore.getState().init();
  }, []);
  use_answer(mini_pinned, (p) => setPinned(p === true));
  use_subscription(() => on_mini_pinned((p) => setPinned(p)), []);

  const { rows, recent } = useMemo(() => {
    const list = Object.values(tasks);
    return { rows: task_order(mini_rows(list)), recent: mini_recent(list) };
  }, [tasks]);
  const { running, queued } = useMemo(() => mini_counts(Object.values(tasks)), [tasks]);
  // Each progress event lists every running download, so the sum is true
  // before the list has come; only a zero is not known yet then.
  let speed = 0;
  for (const p of Object.values(progress)) speed += p.speed ?? 0;
  const speedText = format_speed(speed);

  const togglePin = () => {
    const next = !pinned;
    setPinned(next);
    set_mini_pinned(next).catch(() => {});
  };

  return (
    <div className="fixed inset-0 p-2.5 text-text select-none glass:p-0">
      <div className="animate-pop flex h-full flex-col overflow-hidden rounded-[18px] border border-white/9 bg-panel shadow-[0_22px_44px_-18px_rgb(0_0_0/0.85),0_0_0_1px_rgb(0_0_0/0.35)] glass:rounded-none glass:border-0 glass:bg-panel-glass/50 glass:shadow-none">
        <header data-drag-region className="flex h-11 shrink-0 items-center gap-2 pr-1.5 pl-4">
          <LogoMark size={20} className="pointer-events-none" />
          <span data-drag-region className="flex-1 text-[13px] font-semibold tracking-[0.04em]">
            RUROV
          </span>
          <MiniIconButton
            label={pinned ? t.unpin : t.pin}
            icon={pinned ? PinOff : Pin}
            pressed={pinned}
            onClick={togglePin}
          />
          <MiniIconButton label={t.hide} icon={X} iconSize={16} onClick={() => void window_hide().catch(() => {})} />
        </header>
        <div className="shrink-0 px-4 pb-3" aria-busy={waiting || undefined}>
          <div
            className={join_classes(
              "text-[26px] leading-none font-semibold tracking-[-0.02em]",
              !speedText && "text-text-3",
            )}
          >
            {speedText ?? (waiting ? <Waiting /> : "0 Б/с")}
          </div>
          <div className="mt-1.5 truncate text-[12px] text-text-2">
            {waiting ? UiText.overview.stats.loading : running > 0 ? t.running(running) : t.idle}
          </div>
          <Sparkline speed={speed} className="mt-3 h-9 w-full" />
        </div>
        <div className="flex min-h-0 flex-1 flex-col overflow-y-auto border-t border-white/6">
          {waiting ? (
            <div aria-busy className="flex flex-1 items-center justify-center text-[20px]">
              <Waiting />
            </div>
          ) : rows.length > 0 ? (
            <WindowedList
              items={rows}
              itemKey={mini_key}
              estimate={mini_estimate}
              render={mini_row}
              className="shrink-0 divide-y divide-white/6"
            />
          ) : (
            <div className="flex flex-1 flex-col items-center justify-center gap-3 px-8 text-center">
              <CellBar cells={16} value={null} tone="paused" className="w-36 opacity-70" />
              <div className="text-[13px] font-medium">{UiText.downloads.empty.active}</div>
              <div className="text-[12px] leading-relaxed text-text-2">{t.emptyHint}</div>
            </div>
          )}
          {!waiting && recent.length > 0 && (
            <div className="shrink-0 border-t border-white/6 px-2 pt-2.5 pb-2">
              <div className="px-2 text-[11.5px] text-text-3">{t.recent}</div>
              {recent.map((task) => (
                <div key={task.id} className="flex items-center gap-2 rounded-[10px] px-2 hover:bg-white/5">
                  <CircleCheck size={14} aria-hidden className="shrink-0 text-ok" />
                  <button
                    type="button"
                    data-tip={`${UiText.downloads.openFile}: ${task.outputPath}`}
                    onClick={() => void TaskStore.getState().openFile(task.id)}
                    className="min-w-0 flex-1 truncate py-1.5 text-left text-[12.5px]"
                  >
                    {task_name(task)}
                  </button>
                  <span className="shrink-0 text-[11.5px] text-text-3">
                    {format_size(task.bytesTotal ?? task.bytesDone)}
                  </span>
                  <MiniIconButton
                    small
                    label={UiText.downloads.openFolder}
                    icon={FolderOpen}
                    onClick={() => void TaskStore.getState().openFolder(task.id)}
                  />
                </div>
              ))}
            </div>
          )}
        </div>
        <footer className="flex h-11 shrink-0 items-center justify-between border-t border-white/6 pr-2 pl-4">
          <span className="text-[12px] text-text-2">
            {waiting ? <Waiting /> : queued > 0 ? t.queued(queued) : t.allDone}
          </span>
          <button
            type="button"
            onClick={() => void show_main_window().catch(() => {})}
            className="h-[30px] rounded-[9px] px-3 text-[12.5px] font-medium text-accent-light hover:bg-accent/12"
          >
            {t.openMain}
          </button>
        </footer>
      </div>
    </div>
  );
}
