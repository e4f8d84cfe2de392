// The page's live copy of the download queue: filled once from the core's
// list, then kept current by the core's three task events.

import { create } from "zustand";
import {
  cancel_task,
  export_queue,
  import_queue,
  list_tasks,
  open_task_file,
  open_task_folder,
  pause_task,
  remove_task,
  remove_tasks,
  resume_task,
  set_task_priority,
  start_download,
  task_progress,
} from "../lib/commands";
import { pick_queue_export_path, pick_queue_import_file } from "../lib/dialogs";
import { error_text } from "../lib/errors";
import {
  on_task_changed,
  on_task_removed,
  on_tasks_progress,
  on_tasks_removed,
  type Unlisten,
} from "../lib/events";
import type { MediaInfo, Selection, Task, TaskProgress } from "../lib/types";
import { UiText } from "../text/ui_text";
import { at_next_page_step, at_page_step, next_page_step } from "../lib/page_clock";
import { NavigationStore, create_navigation_store } from "./navigation";
import {
  finished_tasks,
  is_active,
  merge_task,
  merge_tasks,
  ordered_tasks,
  without_tasks,
  type ProgressMap,
  type TaskMap,
} from "./task_helpers";

export * from "./task_helpers";

export type TaskStoreStatus = "idle" | "loading" | "ready" | "error";

/** A clearing of the history under way: removals answered and asked for. */
export interface Clearing {
  done: number;
  total: number;
}

/** What an import did: tasks queued, and entries of the file passed over. */
export interface ImportResult {
  added: number;
  skipped: number;
}

export interface TaskState {
  status: TaskStoreStatus;
  error?: string;
  tasks: TaskMap;
  progress: ProgressMap;
  actionError?: string;
  /** The history clearing under way, if one is. */
  clearing: Clearing | null;

  init: () => Promise<void>;
  start: (url: string, pageUrl: string | null, info: MediaInfo, selection: Selection) => Promise<Task>;
  pause: (id: string) => Promise<void>;
  resume: (id: string) => Promise<void>;
  cancel: (id: string) => Promise<void>;
  remove: (id: string) => Promise<void>;
  raise: (id: string) => Promise<void>;
  openFile: (id: string) => Promise<void>;
  openFolder: (id: string) => Promise<void>;
  exportQueue: () => Promise<void>;
  importQueue: () => Promise<ImportResult | null>;
  /** Removes the tasks of `ids` (the history as it stood), many in each
   *  call, going on past a failed call; false, doing nothing, while an
   *  earlier clearing runs. */
  clearHistory: (ids: readonly string[]) => Promise<boolean>;
  // Drops actionError, and the failure of any action still under way.
  dropActionError: () => void;
}

// A history is cleared in calls of this many tasks: the core removes each
// call's tasks in one transaction and announces them in one event, so the
// page takes in a handful of answers and events instead of one per task.
export const CLEARING_CHUNK = 500;
// Calls under way at once: the next one is on its way while the core
// answers the last.
export const CLEARING_IN_FLIGHT = 2;
// While a clearing runs its removals leave the map, and its figures are
// shown, at a page clock step at least this long after the last time rather
// than at every step: each new map costs work in proportion to the whole
// queue (the views' lists, the counts) and each change a drawing of the
// window, which thousands of removals a second would otherwise pay many
// times over, answering the core's replies late.
export const CLEARING_APPLY_MS = 250;

function without<T>(map: Readonly<Record<string, T>>, id: string): Readonly<Record<string, T>> {
  if (!(id in map)) return map;
  const next = { ...map };
  delete next[id];
  return next;
}

// Runs a callback at the page clock's next step, where the window draws the
// new figures; null applies at once.
export type StepScheduler = ((run: () => void) => void) | null;

// The page clock's next step: the glints and graphs of the page step there,
// so the new figures are drawn in a frame drawn anyway, not in one more. A
// hidden page still gets there (its timers are slowed, not stopped), so a
// panel opened later finds its lists applied. Without a window that paints
// (a script run outside a page) the figures apply at once.
function page_step_scheduler(): StepScheduler {
  return typeof requestAnimationFrame === "function" ? (run) => void at_next_page_step(run) : null;
}

function same_progress(a: TaskProgress, b: TaskProgress): boolean {
  return (
    a.bytesDone === b.bytesDone &&
    a.bytesTotal === b.bytesTotal &&
    a.totalEstimated === b.totalEstimated &&
    a.speed === b.speed &&
    a.etaSecs === b.etaSecs &&
    a.partsDone === b.partsDone &&
    a.partsTotal === b.partsTotal &&
    a.stage === b.stage &&
    a.stageDone === b.stageDone &&
    a.stageTotal === b.stageTotal
  );
}

// `step` decides when progress lists and removals reach the state: the
// core reports several times a second per download, and only the last list
// before a paint matters, so the lists of one step make one update; a
// cleared history removes thousands of tasks a second, and those of one
// step leave the map in one copy of it.
export function create_task_store({ step = page_step_scheduler() }: { step?: StepScheduler } = {}) {
  let started = false;
  let unlisteners: Unlisten[] = [];
  let waiting: TaskProgress[] | null = null;
  let removals = new Set<string>();
  let scheduled = false;

  return create<TaskState>()((set, get) => {
    // Counts dropActionError calls: a failure that arrives after one is not shown.
    let dropped = 0;
    // The clearing under way: its figures reach the state a few times a second.
    let clearing: Clearing | null = null;

    // Clears actionError, runs the action, and keeps its failure's text.
    async function run_action<T>(action: () => Promise<T>): Promise<T | undefined> {
      // Only a change tells the views: a run of actions without failures
      // does not draw them again.
      if (get().actionError !== undefined) set({ actionError: undefined });
      const seen = dropped;
      try {
        return await action();
      } catch (failure) {
        if (seen === dropped) set({ actionError: error_text(failure) });
        return undefined;
      }
    }

    const apply_removals = () => {
      if (removals.size === 0) return;
      const ids = removals;
      removals = new Set();
      set((state) => {
        const tasks = without_tasks(state.tasks, ids);
        let progress = state.progress;
        for (const id of ids) progress = without(progress, id);
        return tasks === state.tasks && progress === state.progress ? state : { tasks, progress };
      });
    };

    const on_changed = (task: Task) => {
      // Events keep their order: removals that came before this change go first.
      apply_removals();
      if (waiting && !is_active(task.status)) waiting = waiting.filter((r) => r.id !== task.id);
      set((state) => ({
        progress: is_active(task.status) ? state.progress : without(state.progress, task.id),
        tasks: merge_task(state.tasks, task),
      }));
    };

    // The new progress map; a record whose figures did not change keeps its
    // object, so rows that read it are not drawn again, and a list that
    // changes nothing keeps the map itself.
    const apply_progress = (list: TaskProgress[]) =>
      set((state) => {
        const progress: Record<string, TaskProgress> = {};
        let changed = false;
        let kept = 0;
        for (const record of list) {
          const task = state.tasks[record.id];
          if (task && !is_active(task.status)) continue;
          const old = state.progress[record.id];
          if (old && same_progress(old, record)) {
            progress[record.id] = old;
            kept += 1;
          } else {
            progress[record.id] = record;
            changed = true;
          }
        }
        if (!changed && kept === Object.keys(state.progress).length) return state;
        return { progress };
      });

    // What one step brings: the removals, then the last progress list.
    const on_step = () => {
      scheduled = false;
      // A clearing's removals and figures go on their own slower beat.
      if (!clearing) apply_removals();
      const last = waiting;
      waiting = null;
      if (last) apply_progress(last);
    };

    const schedule = () => {
      if (!step) return on_step();
      if (scheduled) return;
      scheduled = true;
      step(on_step);
    };

    // While a clearing runs: its removals and its figures, at the first page
    // clock step after CLEARING_APPLY_MS.
    let clearing_beat_off: (() => void) | null = null;
    const clearing_beat = () => {
      clearing_beat_off ??= at_page_step(next_page_step(performance.now() + CLEARING_APPLY_MS), () => {
        clearing_beat_off = null;
        apply_removals();
        const shown = get().clearing;
        if (clearing && (shown === null || shown.done !== clearing.done)) set({ clearing: { ...clearing } });
      });
    };
    const on_removed_many = (ids: string[]) => {
      if (ids.length === 0) return;
      if (waiting) {
        const gone = new Set(ids);
        waiting = waiting.filter((r) => !gone.has(r.id));
      }
      for (const id of ids) removals.add(id);
      if (clearing) clearing_beat();
      else schedule();
    };
    const on_removed = (id: string) => on_removed_many([id]);

    const on_progress = (list: TaskProgress[]) => {
      waiting = list;
      schedule();
    };

    return {
      status: "idle",
      tasks: {},
      progress: {},
      clearing: null,

      init: async () => {
        if (started) return;
        started = true;
        set({ status: "loading", error: undefined });
        // The subscriptions and the lists go out in one turn, subscriptions
        // first: the shell takes calls in order, so no change made after the
        // list is missed, and the list waits for no round trip.
        const listening = Promise.allSettled([
          on_task_changed(on_changed),
          on_task_removed(on_removed),
          on_tasks_progress(on_progress),
          on_tasks_removed(on_removed_many),
        ]);
        const lists = Promise.all([list_tasks(), task_progress()]);
        lists.catch(() => {});
        try {
          const subscribed = await listening;
          for (const s of subscribed) if (s.status === "fulfilled") unlisteners.push(s.value);
          for (const s of subscribed) if (s.status === "rejected") throw s.reason;
          const [listed, fetched] = await lists;
          set((state) => {
            const tasks = merge_tasks(state.tasks, listed);
            const progress: Record<string, TaskProgress> = {};
            for (const record of fetched) progress[record.id] = record;
            return { tasks, progress: { ...progress, ...state.progress }, status: "ready" };
          });
        } catch (failure) {
          started = false;
          for (const unlisten of unlisteners) unlisten();
          unlisteners = [];
          set({ status: "error", error: error_text(failure) });
        }
      },

      start: async (url, pageUrl, info, selection) => {
        const task = await start_download(url, pageUrl, info, selection);
        set((state) => ({ tasks: merge_task(state.tasks, task) }));
        return task;
      },

      pause: async (id) => void (await run_action(() => pause_task(id))),
      resume: async (id) => void (await run_action(() => resume_task(id))),
      cancel: async (id) => void (await run_action(() => cancel_task(id))),
      remove: async (id) => void (await run_action(() => remove_task(id))),
      raise: async (id) => {
        let highest = 0;
        for (const task of Object.values(get().tasks)) highest = Math.max(highest, task.priority);
        await run_action(() => set_task_priority(id, highest + 1));
      },
      openFile: async (id) => void (await run_action(() => open_task_file(id))),
      openFolder: async (id) => void (await run_action(() => open_task_folder(id))),

      exportQueue: async () => {
        await run_action(async () => {
          const path = await pick_queue_export_path();
          if (path !== null) await export_queue(path);
        });
      },

      importQueue: async () => {
        const result = await run_action(async () => {
          const path = await pick_queue_import_file();
          return path === null ? null : import_result(await import_queue(path));
        });
        return result ?? null;
      },

      clearHistory: async (ids) => {
        if (clearing) return false;
        const now: Clearing = { done: 0, total: ids.length };
        clearing = now;
        if (get().actionError !== undefined) set({ actionError: undefined });
        set({ clearing: { ...now } });
        const seen = dropped;
        let failed = 0;
        let last_failure: unknown;
        let next = 0;
        const worker = async () => {
          while (next < ids.length) {
            const chunk = ids.slice(next, next + CLEARING_CHUNK);
            next += chunk.length;
            try {
              await remove_tasks(chunk);
            } catch (failure) {
              // The core removes a call's tasks together or not at all.
              failed += chunk.length;
              last_failure = failure;
            }
            now.done += chunk.length;
            clearing_beat();
          }
        };
        const calls = Math.ceil(ids.length / CLEARING_CHUNK);
        await Promise.all(Array.from({ length: Math.min(CLEARING_IN_FLIGHT, calls) }, worker));
        clearing = null;
        clearing_beat_off?.();
        clearing_beat_off = null;
        apply_removals();
        // Every failure counts; the text is the last one's.
        if (failed > 0 && seen === dropped) {
          set({ actionError: UiText.history.clearFailed(failed, error_text(last_failure)) });
        }
        set({ clearing: null });
        return true;
      },

      dropActionError: () => {
        dropped += 1;
        set({ actionError: undefined });
      },
    };
  });
}

export const TaskStore = create_task_store();

// The answer of import_queue asked for its report; a bare count (a core
// that does not report what it passed over) skipped nothing it could tell.
function import_result(answer: ImportResult | number): ImportResult {
  return typeof answer === "number" ? { added: answer, skipped: 0 } : answer;
}

// A task action's failure belongs to the view it happened in (the opener's
// "Открыть папку" included): moving to another view drops it. Gives the
// function that ends the link.
export function drop_action_error_on_view_change(
  tasks: ReturnType<typeof create_task_store>,
  navigation: ReturnType<typeof create_navigation_store>,
): () => void {
  return navigation.subscribe((now, before) => {
    if (now.page !== before.page) tasks.getState().dropActionError();
  });
}

drop_action_error_on_view_change(TaskStore, NavigationStore);

// Runs `run` once, when the store has first taken in the core's list (at
// once when it already has); with `or_failed`, also when that list failed.
// Gives the function that ends the wait.
export function when_first_listed(
  tasks: ReturnType<typeof create_task_store>,
  run: () => void,
  { or_failed = false }: { or_failed?: boolean } = {},
): () => void {
  const listed = (status: TaskStoreStatus) => status === "ready" || (or_failed && status === "error");
  if (listed(tasks.getState().status)) {
    run();
    return () => {};
  }
  const stop = tasks.subscribe((now) => {
    if (!listed(now.status)) return;
    stop();
    run();
  });
  return stop;
}

// Runs a callback once the page has been left alone for a while: not in the
// first moments after a change (a start's own work and first clicks come
// first), then when the page is idle.
function when_idle(run: () => void): void {
  setTimeout(() => {
    if (typeof requestIdleCallback === "function") requestIdleCallback(run, { timeout: 5000 });
    else run();
  }, 1500);
}

// Makes the long lists derived from each new version of the queue (the
// Downloads order, History's) while the page is idle, so opening those views
// with tens of thousands of tasks does not sort them on the click. A burst
// of changes makes them once. Gives the function that ends it.
export function prepare_lists_when_idle(
  tasks: ReturnType<typeof create_task_store>,
  later: (run: () => void) => void = when_idle,
): () => void {
  let waiting = false;
  return tasks.subscribe((now, before) => {
    if (now.tasks === before.tasks || waiting) return;
    waiting = true;
    later(() => {
      waiting = false;
      const map = tasks.getState().tasks;
      ordered_tasks(map);
      finished_tasks(map);
    });
  });
}

prepare_lists_when_idle(TaskStore);
