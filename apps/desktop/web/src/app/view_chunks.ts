// The main window's views. The Overview comes with the page's first script;
// every other view is a script of its own, fetched once the start's work is
// done (or at its first visit, if that comes sooner), so the first frame
// waits for none of them and a later click finds its view already there.

import { useEffect, useReducer, useRef, type ComponentType } from "react";
import type { PageId } from "../stores/navigation";
import { TaskStore, type TaskState } from "../stores/tasks";
import { OverviewPage } from "../views/overview/OverviewPage";

type View = ComponentType;

const LOADERS: Record<Exclude<PageId, "overview">, () => Promise<View>> = {
  downloads: () => import("../views/downloads/DownloadsPage").then((m) => m.DownloadsPage),
  inspector: () => import("../views/inspector/InspectorPage").then((m) => m.InspectorPage),
  history: () => import("../views/history/HistoryPage").then((m) => m.HistoryPage),
  browser: () => import("../views/browser/BrowserPage").then((m) => m.BrowserPage),
  settings: () => import("../views/settings/SettingsPage").then((m) => m.SettingsPage),
};

const loaded = new Map<PageId, View>([["overview", OverviewPage]]);
const pending = new Map<PageId, Promise<View>>();

/** The view of a page when its script is in, else nothing. */
export function loaded_view(page: PageId): View | undefined {
  return loaded.get(page) ?? (Object.hasOwn(LOADERS, page) ? undefined : OverviewPage);
}

/** Fetches a page's script once; a failed fetch is forgotten, so the next
 *  visit tries again. */
export function load_view(page: PageId): Promise<View> {
  const have = loaded_view(page);
  if (have) return Promise.resolve(have);
  let p = pending.get(page);
  if (!p) {
    const load = LOADERS[page as Exclude<PageId, "overview">];
    p = load().then(
      (view) => {
        loaded.set(page, view);
        pending.delete(page);
        return view;
      },
      (e: unknown) => {
        pending.delete(page);
        throw e;
      },
    );
    pending.set(page, p);
  }
  return p;
}

/** Fetches every view's script once the start's own work is done: 300 ms
 *  after the task store has taken in its first list (or failed to), so that
 *  the scripts' parsing falls neither into the first frame nor into the
 *  intake of a long list. Gives the function that cancels what has not
 *  started yet. */
export function preload_views_when_idle(): () => void {
  let timer: number | undefined;
  let unwatch = () => {};
  const run = () => {
    for (const page of Object.keys(LOADERS) as PageId[]) load_view(page).catch(() => {});
  };
  const settled = (s: TaskState) => s.status === "ready" || s.status === "error";
  const later = () => {
    timer = window.setTimeout(run, 300);
  };
  if (settled(TaskStore.getState())) later();
  else
    unwatch = TaskStore.subscribe((s) => {
      if (!settled(s)) return;
      unwatch();
      unwatch = () => {};
      later();
    });
  return () => {
    unwatch();
    window.clearTimeout(timer);
  };
}

/** The page to show and its view: the asked page once its script is in;
 *  until then (a click that came before the preload finished) the view shown
 *  last stays, so the page area never stands empty. */
export function use_view(page: PageId): { page: PageId; View: View } {
  const [, loaded_one] = useReducer((n: number) => n + 1, 0);
  const last = useRef<{ page: PageId; View: View }>({ page: "overview", View: OverviewPage });
  const View = loaded_view(page);
  useEffect(() => {
    if (View) return;
    let alive = true;
    load_view(page).then(
      () => alive && loaded_one(),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, [page, View]);
  if (View && last.current.page !== page) last.current = { page, View };
  return last.current;
}
