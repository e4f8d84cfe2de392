// Pure helpers with which the views order, group and describe tasks.

import { format_duration, format_size, format_speed, whole_percent } from "../lib/format";
import type { Task, TaskProgress, TaskStatus } from "../lib/types";
import { UiText } from "../text/ui_text";
import type { ProgressTone } from "../ui/tones";

export type TaskMap = Readonly<Record<string, Task>>;
export type ProgressMap = Readonly<Record<string, TaskProgress>>;
export type StatusGroup = "active" | "queued" | "paused" | "completed" | "failed";

const GROUPS: Record<TaskStatus, StatusGroup> = {
  queued: "queued",
  downloading: "active",
  processing: "active",
  paused: "paused",
  completed: "completed",
  failed: "failed",
  canceled: "failed",
};

// The Downloads tab a status belongs to.
export function status_group(status: TaskStatus): StatusGroup {
  return GROUPS[status];
}

export function is_active(status: TaskStatus): boolean {
  return status === "downloading" || status === "processing";
}

function completion_time(task: Task): number | null {
  if (task.completedAt !== null && task.completedAt !== undefined) return task.completedAt;
  return task.status === "completed" ? task.updatedAt : null;
}

// The order of two tasks by `task_order`'s keys alone: negative when a
// comes first, 0 when their keys are equal (input order decides then).
function order_keys(a: Task, b: Task): number {
  const ca = completion_time(a);
  const cb = completion_time(b);
  if (ca !== null && cb !== null && ca !== cb) return cb - ca;
  if ((ca === null) !== (cb === null)) return ca === null ? -1 : 1;
  if (a.priority !== b.priority) return b.priority - a.priority;
  return a.createdAt - b.createdAt;
}

// Finished tasks by completion, latest first; the others by priority (higher
// first), then creation (earlier first). Tasks without a completion time come
// before those with one, which keeps one consistent order across groups.
// The sort keys are read once per task, not once per comparison: a list of
// tens of thousands of tasks sorts in a few milliseconds.
export function task_order(tasks: readonly Task[]): Task[] {
  const n = tasks.length;
  const done = new Float64Array(n); // NaN: no completion time
  const priority = new Float64Array(n);
  const created = new Float64Array(n);
  for (let i = 0; i < n; i += 1) {
    const task = tasks[i]!;
    done[i] = completion_time(task) ?? NaN;
    priority[i] = task.priority;
    created[i] = task.createdAt;
  }
  const order = Array.from(tasks.keys()).sort((a, b) => {
    const ca = done[a]!;
    const cb = done[b]!;
    const na = ca !== ca; // NaN
    const nb = cb !== cb;
    if (!na && !nb && ca !== cb) return cb - ca;
    if (na !== nb) return na ? -1 : 1;
    if (priority[a] !== priority[b]) return priority[b]! - priority[a]!;
    return created[a]! - created[b]! || a - b;
  });
  return order.map((i) => tasks[i]!);
}

/** Whether a task of this status belongs to the history: it has finished. */
export function is_history(status: string): boolean {
  return status === "completed" || status === "failed" || status === "canceled";
}

/** When a finished task finished, or else when it last changed. */
export function history_time(task: Pick<Task, "completedAt" | "updatedAt">): number {
  return task.completedAt ?? task.updatedAt;
}

// Lists derived from one version of the task map. A map is never changed
// in place (every change makes a new one), so each list is made once per
// version, however many views and visits ask for it, and goes with it.
interface Derived {
  all?: Task[];
  finished?: Task[];
  active?: number;
  busy?: boolean;
}
const derived = new WeakMap<TaskMap, Derived>();

function derive<K extends keyof Derived>(map: TaskMap, kind: K, make: () => NonNullable<Derived[K]>): NonNullable<Derived[K]> {
  let lists = derived.get(map);
  if (!lists) derived.set(map, (lists = {}));
  return (lists[kind] ??= make()) as NonNullable<Derived[K]>;
}

// How a map was made from the one before it: some tasks taken out, or one
// task put in. A sorted list of the new map is then the old one with those
// tasks taken out or the one task moved, in time linear in the list and
// without sorting it again: clearing a long history, or a task finishing
// beside it, does not sort tens of thousands of tasks per change.
interface Step {
  parent: TaskMap;
  removed?: ReadonlySet<string>;
  put?: Task;
}
const steps = new WeakMap<TaskMap, Step>();
// A map keeps at most this many older maps alive through its steps; a list
// that no view asked for over more steps than that is sorted afresh.
const MAX_STEPS = 4;

function record_step(map: TaskMap, step: Step): void {
  steps.set(map, step);
  let at = map;
  for (let i = 0; i < MAX_STEPS; i += 1) {
    const back = steps.get(at);
    if (!back) return;
    at = back.parent;
  }
  steps.delete(at);
}

// The list of `kind` for `map` made from its parent's through the recorded
// steps, or null when the steps do not lead to a list already made.
// `compare` orders two tasks by their keys; for equal keys the map's order
// decides, which a step cannot tell for a task that stayed in the map, so
// such a tie sorts afresh.
function stepped(
  map: TaskMap,
  kind: "all" | "finished",
  keep: (task: Task) => boolean,
  compare: (a: Task, b: Task) => number,
): Task[] | null {
  const step = steps.get(map);
  if (!step) return null;
  let before = derived.get(step.parent)?.[kind];
  if (!before) {
    const made = stepped(step.parent, kind, keep, compare);
    if (!made) return null;
    before = derive(step.parent, kind, () => made);
  }
  let list: Task[] | null;
  if (step.removed) {
    const removed = step.removed;
    list = before.filter((t) => !removed.has(t.id));
    if (list.length === before.length) list = before;
  } else {
    list = moved(before, step.parent[step.put!.id], step.put!, keep, compare);
  }
  return list;
}

// `list` (ordered by `compare`, ties in map order) with `old` taken out and
// `task` put in its place in the order; null when the order of a tie is
// not known here.
function moved(
  list: readonly Task[],
  old: Task | undefined,
  task: Task,
  keep: (task: Task) => boolean,
  compare: (a: Task, b: Task) => number,
): Task[] | null {
  const next = old && keep(old) ? list.filter((t) => t !== old) : list.slice();
  if (!keep(task)) return next;
  // First place whose task comes after the new one.
  let lo = 0;
  let hi = next.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (compare(next[mid]!, task) <= 0) lo = mid + 1;
    else hi = mid;
  }
  // A new task is the last of the map, so after its equals (unless its id
  // reads as an array index, which objects put first); a task that stayed
  // keeps its place among them, which only a new sort finds.
  const last_of_map = !old && !/^(?:0|[1-9][0-9]{0,9})$/.test(task.id);
  if (!last_of_map && lo > 0 && compare(next[lo - 1]!, task) === 0) return null;
  next.splice(lo, 0, task);
  return next;
}

/** A copy of the map without the tasks of `ids`; the map itself when it
 *  holds none of them. */
export function without_tasks(map: TaskMap, ids: ReadonlySet<string>): TaskMap {
  let found = false;
  for (const id of ids) {
    if (id in map) {
      found = true;
      break;
    }
  }
  if (!found) return map;
  const next: Record<string, Task> = {};
  for (const id in map) if (!ids.has(id)) next[id] = map[id]!;
  record_step(next, { parent: map, removed: ids });
  return next;
}

// Store selectors run on every change of the store (a progress frame, an
// action's error) in every view that reads them: with tens of thousands of
// tasks, the figures below are counted once per version of the task map.

/** How many tasks are downloading or processing. */
export function active_count(map: TaskMap): number {
  return derive(map, "active", () => {
    let n = 0;
    for (const id in map) if (is_active(map[id]!.status)) n += 1;
    return n;
  });
}

/** True when some task is downloading, processing or waiting in the queue. */
export function has_pending_work(map: TaskMap): boolean {
  return derive(map, "busy", () => {
    for (const id in map) if (is_active(map[id]!.status) || map[id]!.status === "queued") return true;
    return false;
  });
}

/** Every task of the map in `task_order`, made once per version of the map. */
export function ordered_tasks(map: TaskMap): readonly Task[] {
  return derive(map, "all", () => stepped(map, "all", () => true, order_keys) ?? task_order(Object.values(map)));
}

function history_keys(a: Task, b: Task): number {
  return history_time(b) - history_time(a);
}

function is_finished(task: Task): boolean {
  return is_history(task.status);
}

/** The finished tasks (completed, failed, canceled), latest first by their
 *  completion time or else their last change, made once per version of the
 *  map. Tasks of equal time keep the map's order. */
export function finished_tasks(map: TaskMap): readonly Task[] {
  return derive(map, "finished", () => {
    const made = stepped(map, "finished", is_finished, history_keys);
    if (made) return made;
    const list = Object.values(map).filter((t) => is_history(t.status));
    const time = new Float64Array(list.length);
    for (let i = 0; i < list.length; i += 1) time[i] = history_time(list[i]!);
    const order = Array.from(list.keys()).sort((a, b) => time[b]! - time[a]! || a - b);
    return order.map((i) => list[i]!);
  });
}

// Puts the task into a copy of the map, unless the map holds a newer copy.
export function merge_task(map: TaskMap, task: Task): TaskMap {
  const stored = map[task.id];
  if (stored && stored.updatedAt > task.updatedAt) return map;
  const next = { ...map, [task.id]: task };
  record_step(next, { parent: map, put: task });
  return next;
}

/** `merge_task` of every task of a list, in list order, with one copy of
 *  the map (a long list would otherwise copy it once per task). */
export function merge_tasks(map: TaskMap, list: readonly Task[]): TaskMap {
  const next: Record<string, Task> = { ...map };
  for (const task of list) {
    const stored = next[task.id];
    if (!stored || stored.updatedAt <= task.updatedAt) next[task.id] = task;
  }
  return next;
}

// The last piece of a path split at "/" and "\"; the path itself when no
// piece is left.
export function file_name(path: string): string {
  const pieces = path.split(/[/\\]/).filter((p) => p.length > 0);
  return pieces.length > 0 ? pieces[pieces.length - 1]! : path;
}

export function task_name(task: Task): string {
  const title = task.title?.trim() ?? "";
  return title.length > 0 ? title : file_name(task.outputPath);
}

// True when a paused download of this task starts again from the beginning.
export function restarts_on_resume(task: Task): boolean {
  return task.plan?.type === "http" && task.plan.supportsRange === false;
}

export interface ProgressView {
  fraction: number | null;
  percent: string | null;
  size: string | null;
  speed: string | null;
  eta: string | null;
  parts: string | null;
  /** The download waits to reconnect, and when it tries next. */
  retry: string | null;
}

// A wall-clock time of today as "HH:MM:SS", in the user's time zone.
function clock_time(millis: number): string {
  const at = new Date(millis);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}`;
}

export function progress_view(task: Task, record?: TaskProgress | null): ProgressView {
  const done = record ? record.bytesDone : task.bytesDone;
  const total = record && record.bytesTotal !== null ? record.bytesTotal : task.bytesTotal;
  const parts = record ? record.partsTotal : 0;
  const estimated = record ? record.totalEstimated : false;
  const has_total = total !== null && total !== 0;

  if (record && record.stage !== "download" && task.status !== "completed") {
    const fraction = record.stageTotal > 0 ? Math.min(1, record.stageDone / record.stageTotal) : null;
    const label = UiText.downloads.stage[record.stage];
    return {
      fraction,
      percent: fraction === null ? `${label}…` : `${label} ${whole_percent(fraction)}%`,
      size: has_total ? format_size(total) : done > 0 ? format_size(done) : null,
      speed: null,
      eta: null,
      parts: null,
      retry: null,
    };
  }

  let fraction: number | null = null;
  if (task.status === "completed") fraction = 1;
  // An estimated total stands on finished parts, so the bytes done against it
  // tell how far the download is; finished parts alone lag behind while
  // several parts are in flight.
  else if (record && parts > 0 && !has_total) fraction = record.partsDone / parts;
  else if (total !== null && total > 0) fraction = Math.min(1, done / total);

  const shows_percent = task.status === "downloading" || task.status === "processing" || task.status === "paused";
  const total_text = has_total ? `${estimated ? "~" : ""}${format_size(total)}` : null;
  const eta = record ? format_duration(record.etaSecs) : null;
  // Waiting for the next try, the speed falls to nothing and the remaining
  // time means nothing: the row says what is going on instead.
  const retry_at = task.status === "downloading" ? (record?.retryAt ?? null) : null;
  if (retry_at !== null && Number.isFinite(retry_at)) {
    return {
      fraction,
      percent: shows_percent && fraction !== null ? `${whole_percent(fraction)}%` : null,
      size:
        total_text !== null ? UiText.downloads.of(format_size(done), total_text) : done > 0 ? format_size(done) : null,
      speed: null,
      eta: null,
      parts: record && parts > 0 ? UiText.downloads.parts(record.partsDone, parts) : null,
      retry: UiText.downloads.reconnecting(clock_time(retry_at)),
    };
  }
  return {
    fraction,
    percent: shows_percent && fraction !== null ? `${whole_percent(fraction)}%` : null,
    size:
      total_text !== null ? UiText.downloads.of(format_size(done), total_text) : done > 0 ? format_size(done) : null,
    speed: record ? format_speed(record.speed) : null,
    eta: eta !== null ? UiText.downloads.eta(eta) : null,
    parts: record && parts > 0 ? UiText.downloads.parts(record.partsDone, parts) : null,
    retry: null,
  };
}

export function progress_tone(task: Task, record?: TaskProgress | null): ProgressTone {
  if (task.status === "paused") return "paused";
  if (task.status === "processing" || (record && record.stage !== "download")) return "process";
  return "download";
}
