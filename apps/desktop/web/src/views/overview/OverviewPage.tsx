// Where the main road begins: the link field, the failure of an analysis,
// and a picture of the queue.

import { ArrowRight, CircleExclamationPoint, ClipboardPaste, Link2, Play } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type DragEvent, type FormEvent } from "react";
import { format_size, format_speed } from "../../lib/format";
import { use_after_page_step } from "../../lib/page_clock";
import { AnalysisStore } from "../../stores/analysis";
import { ClipboardStore } from "../../stores/clipboard";
import { drop_data, parse_drop } from "../../stores/links";
import { NavigationStore } from "../../stores/navigation";
import { TaskStore, is_active, progress_view, task_name, task_order } from "../../stores/tasks";
import type { Task } from "../../lib/types";
import { UiText } from "../../text/ui_text";
import {
  Button,
  LinearProgress,
  PageHeader,
  PendingFigure,
  ProgressRing,
  SectionTitle,
  TextField,
  join_classes,
  provider_label,
} from "../../ui";
import { Sparkline } from "../downloads/Sparkline";
import { TaskListRow } from "../downloads/TaskRow";
import { latest_completed, overview_stats } from "./overview_stats";
import { ToolCard } from "./ToolCard";

const STRIPES =
  "repeating-linear-gradient(135deg, rgb(255 255 255 / 0.035) 0 10px, rgb(255 255 255 / 0.015) 10px 20px), var(--color-surface)";

// `value` null: the figure is not known yet (the task list has not come),
// shown as such rather than as a 0 that would be false.
function StatTile({
  label,
  value,
  hint,
  first,
}: {
  label: string;
  value: string | null;
  hint?: string;
  first?: boolean;
}) {
  const t = UiText.overview.stats;
  return (
    <div className={join_classes("px-4 py-3", !first && "border-l border-line")} aria-busy={value === null || undefined}>
      <div className="text-[12.5px] text-text-3">{label}</div>
      {value === null ? (
        <PendingFigure label={t.loading} className="block text-[17px] font-semibold" />
      ) : (
        <div className="text-[17px] font-semibold tabular-nums">{value}</div>
      )}
      {hint && <div className="text-[12px] text-text-3">{hint}</div>}
    </div>
  );
}

// The queue's figures: the total speed with its graph, the overall share of
// the running downloads and the counts. Only this part of the page renders
// on a progress report; the link field and the lists above and below it do
// not. It takes a report two page steps after the rows and one after the
// sidebar's footer (see use_after_page_step): the three changed in one frame
// would be repainted as one rectangle around them all.
function QueueFigures({
  counts,
  active,
}: {
  counts: ReturnType<typeof overview_stats>;
  active: readonly Task[];
}) {
  const progress = use_after_page_step(TaskStore((s) => s.progress), 2);
  // Until the first list has come, the queue's figures are not known: they
  // show as loading, and as unknown ("-") when the list could not be read.
  const list_status = TaskStore((s) => s.status);
  const figure = (value: () => string): string | null =>
    list_status === "ready" ? value() : list_status === "error" ? "-" : null;
  const { total, overall } = useMemo(() => {
    let total = 0;
    for (const p of Object.values(progress)) total += p.speed ?? 0;
    const fractions = active
      .map((t) => progress_view(t, progress[t.id]).fraction)
      .filter((f): f is number => f !== null);
    const overall = fractions.length > 0 ? fractions.reduce((a, b) => a + b, 0) / fractions.length : null;
    return { total, overall };
  }, [active, progress]);
  const t = UiText.overview;
  const speed = format_speed(total);
  return (
    <section className="glass-panel mt-9 rounded-[14px] border">
      <div className="flex items-start justify-between px-4 pt-4">
        <div>
          <div className="text-[13px] font-medium text-text-2">
            {t.stats.speed} <span className="font-normal text-text-3">{t.stats.speedHint}</span>
          </div>
          <div className={join_classes("text-[28px] font-semibold tabular-nums", !speed && "text-text-3")}>
            {speed ?? "0 Б/с"}
          </div>
        </div>
        {active.length > 0 && (
          <ProgressRing value={overall ?? 0} size={64} stroke={5} label={t.overall} className="animate-fade-in" />
        )}
      </div>
      <Sparkline speed={total} smooth className="h-20 w-full" />
      <div className="grid grid-cols-3 border-t border-line">
        <StatTile
          first
          label={t.stats.queue}
          value={figure(() => String(counts.active))}
          hint={list_status === "ready" ? t.stats.queuedHint(counts.queued) : undefined}
        />
        <StatTile label={t.stats.month} value={figure(() => format_size(counts.monthBytes))} />
        <StatTile label={t.stats.history} value={figure(() => String(counts.historyCount))} />
      </div>
    </section>
  );
}

function TextLink({ children, onClick }: { children: string; onClick: () => void }) {
  return (
    <button type="button" onClick={onClick} className="text-[13px] text-text-2 hover:text-text">
      {children}
    </button>
  );
}

export function OverviewPage() {
  const status = AnalysisStore((s) => s.status);
  const error = AnalysisStore((s) => s.error);
  const info = AnalysisStore((s) => s.info);
  const diagnostics = AnalysisStore((s) => s.diagnostics);
  const missingTool = AnalysisStore((s) => s.missingTool);
  const suggestion = ClipboardStore((s) => s.suggestion);
  const go = NavigationStore((s) => s.go);
  const tasks = TaskStore((s) => s.tasks);

  const [text, setText] = useState("");
  const [dropWarning, setDropWarning] = useState<string | null>(null);
  const [dragging, setDragging] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    void TaskStore.getState().init();
    field.current?.focus();
    return () => {
      alive.current = false;
    };
  }, []);

  // What depends on the task map alone is not redone on progress updates.
  const listed = useMemo(() => {
    const list = Object.values(tasks);
    const counts = overview_stats(list, [], Date.now());
    // Only the few running tasks are ordered, and the five latest are picked
    // in one pass: a long history is not sorted on every change.
    const active = task_order(list.filter((t) => is_active(t.status)));
    const recent = latest_completed(list, 5);
    return { counts, active, recent };
  }, [tasks]);

  const submit_link = async (link: string) => {
    if (ClipboardStore.getState().suggestion === link.trim()) ClipboardStore.getState().dismiss();
    await AnalysisStore.getState().analyze(link, null, null);
    if (AnalysisStore.getState().status === "done") NavigationStore.getState().go("inspector");
    else if (alive.current) field.current?.focus();
  };

  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    void submit_link(text);
  };

  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setDragging(false);
    const result = parse_drop(drop_data(e.dataTransfer));
    if (!result) return;
    if ("link" in result) {
      setDropWarning(null);
      setText(result.link);
      void submit_link(result.link);
    } else {
      setDropWarning(result.error);
    }
  };

  const takeSuggestion = () => {
    const link = ClipboardStore.getState().take();
    if (!link) return;
    setText(link);
    void submit_link(link);
  };

  const t = UiText.overview;
  const loading = status === "loading";
  const failed = status === "error" && !!error;
  const { counts, active, recent } = listed;
  const firstVariant = info?.variants[0];
  const infoSize = firstVariant ? format_size(firstVariant.sizeBytes) : "-";

  return (
    <>
      <PageHeader title={UiText.nav.overview} />
      <form
        onSubmit={onSubmit}
        onDragOver={(e) => {
          e.preventDefault();
          setDragging(true);
        }}
        onDragLeave={() => setDragging(false)}
        onDrop={onDrop}
        className={join_classes(
          "relative",
          dragging &&
            "after:pointer-events-none after:absolute after:-inset-1 after:rounded-[14px] after:border-2 after:border-dashed after:border-accent/50",
        )}
      >
        <TextField
          ref={field}
          liquid
          value={text}
          onChange={(e) => setText(e.target.value)}
          placeholder={t.placeholder}
          aria-label="Ссылка на видео"
          spellCheck={false}
          invalid={status === "error"}
          className="text-[15px]"
          leadingIcon={<Link2 size={16} className="text-text-3" />}
          trailing={
            <Button type="submit" loading={loading} className="h-[38px] rounded-[10px] px-[18px] text-[14px]">
              {t.analyze}
            </Button>
          }
        />
        <div className="mt-2 h-[3px]">{loading && <LinearProgress indeterminate label={t.analyzing} />}</div>
        {suggestion && (
          <div className="animate-rise mt-2.5 flex items-center gap-2 text-[13px] text-text-2">
            <ClipboardPaste size={14} aria-hidden className="shrink-0" />
            <span className="shrink-0">{t.clipboardShort}</span>
            <span data-tip={suggestion} className="min-w-0 truncate font-mono text-[12px] text-muted">
              {suggestion}
            </span>
            <button
              type="button"
              aria-label={t.clipboardAnalyze}
              onClick={takeSuggestion}
              className="shrink-0 text-accent-light hover:text-text"
            >
              {t.clipboardGo}
            </button>
            <button
              type="button"
              aria-label={t.clipboardDismiss}
              onClick={() => ClipboardStore.getState().dismiss()}
              className="shrink-0 hover:text-text"
            >
              {t.clipboardHide}
            </button>
          </div>
        )}
        {dropWarning && (
          <p role="alert" className="mt-2.5 flex items-center gap-2 text-[12.5px] text-warn">
            <CircleExclamationPoint size={14} aria-hidden className="shrink-0" />
            {dropWarning}
          </p>
        )}
        {failed ? (
          <div className="animate-fade-in mt-2.5">
            {missingTool ? (
              <ToolCard
                tool={missingTool}
                onInstalled={() => void submit_link(AnalysisStore.getState().input ?? text)}
              />
            ) : (
              <p role="alert" className="flex items-center gap-2 text-[12.5px] text-err">
                <CircleExclamationPoint size={14} aria-hidden className="shrink-0" />
                {error}
              </p>
            )}
            {diagnostics.length > 0 && (
              <details className="group mt-2 ml-[22px] text-[12px]">
                <summary className="cursor-pointer list-none text-text-2 hover:text-text [&::-webkit-details-marker]:hidden">
                  <span className="inline-block transition-transform group-open:rotate-90">›</span> Подробности
                </summary>
                <ol className="mt-2 list-decimal border-l border-line-2 pl-3 font-mono text-[11px] text-text-3">
                  {diagnostics.map((step, i) => (
                    <li key={i} className="ml-4 break-words">
                      {step}
                    </li>
                  ))}
                </ol>
              </details>
            )}
          </div>
        ) : (
          !suggestion && <p className="mt-2.5 text-[12.5px] text-text-3">{t.hint}</p>
        )}
      </form>

      <QueueFigures counts={counts} active={active} />

      {active.length > 0 && (
        <section className="animate-rise mt-10">
          <div className="flex items-center justify-between">
            <SectionTitle>{t.active}</SectionTitle>
            <TextLink onClick={() => go("downloads")}>{t.allDownloads}</TextLink>
          </div>
          <ul className="mt-2">
            {active.slice(0, 3).map((task, i) => (
              <TaskListRow key={task.id} task={task} first={i === 0} />
            ))}
          </ul>
        </section>
      )}

      {recent.length > 0 && (
        <section className="animate-rise mt-10">
          <div className="flex items-center justify-between">
            <SectionTitle>{t.recent}</SectionTitle>
            <TextLink onClick={() => go("history")}>{t.allHistory}</TextLink>
          </div>
          <ul className="mt-2">
            {recent.map((task) => (
              <li key={task.id}>
                <button
                  type="button"
                  data-tip={task.outputPath}
                  onClick={() => void TaskStore.getState().openFile(task.id)}
                  className="-mx-2.5 flex w-[calc(100%+20px)] items-center gap-3 rounded-[10px] px-2.5 py-2 text-left hover:bg-white/4"
                >
                  <span className="min-w-0 flex-1 truncate">{task_name(task)}</span>
                  <span className="shrink-0 text-[12.5px] text-text-3">{provider_label(task.provider)}</span>
                  <span className="w-[70px] shrink-0 text-right text-[13px] text-text-2 tabular-nums">
                    {format_size(task.bytesTotal)}
                  </span>
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}

      {info && (
        <section className="animate-rise mt-10">
          <SectionTitle>Последний анализ</SectionTitle>
          <button
            type="button"
            onClick={() => go("inspector")}
            className="group mt-2 flex w-full items-center gap-3 rounded-[12px] p-2 text-left hover:bg-white/4"
          >
            <span
              className="flex h-10 w-16 shrink-0 items-center justify-center rounded-lg border border-white/7"
              style={{ background: STRIPES }}
            >
              <Play size={14} className="fill-white/60 text-white/60" aria-hidden />
            </span>
            <span className="min-w-0 flex-1">
              <span className="block truncate font-medium">{info.title || info.sourceUrl}</span>
              <span className="block text-[12.5px] text-text-3">
                {provider_label(info.provider)}
                {infoSize !== "-" && ` · ${infoSize}`}
              </span>
            </span>
            <ArrowRight
              size={16}
              aria-hidden
              className="shrink-0 text-text-3 transition-transform group-hover:translate-x-0.5 group-hover:text-text"
            />
          </button>
        </section>
      )}
    </>
  );
}
