// What the main window frame starts when it mounts: the application-wide
// loads, the browser bridge's pending link and the clipboard watch.

import { take_pending_open } from "../lib/commands";
import { on_bridge_open } from "../lib/events";
import { shell_present } from "../lib/transport";
import { AnalysisStore } from "../stores/analysis";
import { AppUpdateStore } from "../stores/app_update";
import { ClipboardStore } from "../stores/clipboard";
import { NavigationStore } from "../stores/navigation";
import { SettingsStore } from "../stores/settings";
import { TaskStore, when_first_listed } from "../stores/tasks";
import { ToolsStore } from "../stores/tools";
import { window_is_visible } from "../lib/window";

export const CLIPBOARD_INTERVAL_MS = 2000;

// How long after the first task list the tools' statuses are asked for.
export const TOOLS_AFTER_LIST_MS = 2000;

function load_tools(): void {
  const tools = ToolsStore.getState();
  if (tools.status === "idle") {
    void tools.load().finally(() => ToolsStore.getState().checkUpdate(false));
  }
}

/** Application updates, the task queue and the settings at once; the tools
 *  (then the yt-dlp update check) a while after the first task list is in
 *  (or has failed). Their statuses run each tool for its version, three
 *  programs that would take cores from the start (yt-dlp's interpreter
 *  alone about half a second of one); the Settings view, the only one that
 *  shows them, asks at once when it is opened first. */
export function start_app_loads(): void {
  void AppUpdateStore.getState().init();
  void TaskStore.getState().init();
  const settings = SettingsStore.getState();
  if (settings.status === "idle") void settings.load();
  when_first_listed(TaskStore, () => void setTimeout(load_tools, TOOLS_AFTER_LIST_MS), { or_failed: true });
}

/** Takes the link the browser extension left, analyses it and shows the
 *  result (or the failure on the overview). */
export async function open_pending(): Promise<void> {
  let request;
  try {
    request = await take_pending_open();
  } catch {
    return;
  }
  if (!request) return;
  await AnalysisStore.getState().analyze(request.url, request.pageUrl, request.title);
  const done = AnalysisStore.getState().status === "done";
  NavigationStore.getState().go(done ? "inspector" : "overview");
}

const clipboard_watched = () => SettingsStore.getState().saved?.clipboardMonitor ?? false;

/** One look at the clipboard, only while the page can be seen. */
export async function clipboard_tick(): Promise<void> {
  if (document.visibilityState !== "visible") return;
  // With the watch off a look only drops a shown suggestion: with none shown
  // there is nothing to do, and the shell is not asked anything.
  if (!clipboard_watched() && ClipboardStore.getState().suggestion === undefined) return;
  if (shell_present()) {
    // A failed question counts as visible.
    const visible = await window_is_visible().catch(() => true);
    if (!visible) return;
  }
  await ClipboardStore.getState().check(clipboard_watched());
}

/** Starts the pending-open handling and the clipboard watch; returns the
 *  function that ends both. */
export function start_frame_loops(): () => void {
  let alive = true;
  let unlisten: (() => void) | undefined;
  void open_pending();
  on_bridge_open(() => void open_pending())
    .then((stop) => {
      if (alive) unlisten = stop;
      else stop();
    })
    .catch(() => {});

  const tick = () => void clipboard_tick();
  const timer = window.setInterval(tick, CLIPBOARD_INTERVAL_MS);
  window.addEventListener("focus", tick);
  return () => {
    alive = false;
    unlisten?.();
    window.clearInterval(timer);
    window.removeEventListener("focus", tick);
  };
}
