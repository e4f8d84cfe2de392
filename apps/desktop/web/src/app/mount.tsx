// Renders the page into #root: the mini panel in the mini window, else the
// start-up gate of the main window. main.tsx calls it once the transport is
// ready (and has set the page-wide context menu rule and drag regions).

import { StrictMode, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { glass_enabled } from "../lib/commands";
import { shell_present } from "../lib/transport";
import { page_tasks_listed } from "../lib/window";
import { TaskStore, when_first_listed } from "../stores/tasks";
import { TooltipLayer } from "../ui/Tooltip";
import { is_mini_address } from "./frame_values";
import { StartupGate, ask_startup_error_early } from "./StartupGate";

/** Mounts the page; the returned function takes it down again. */
export function mount_page(): () => void {
  const root = document.getElementById("root");
  if (!root) throw new Error("#root не найден");
  const mini = is_mini_address(window.location.search);
  document.documentElement.classList.toggle("mini", mini);
  // The gate's question goes out before React builds the first frame, and
  // the task list as soon as the gate's answer says the database opened: the
  // page is ready to ask only after its web process has started, and a list
  // asked for after the first frame came a quarter of a second later. The
  // list is read in slices, so a long one does not hold the frame back.
  if (shell_present() && !mini) {
    // Once the list is in, the shell is told (it makes the mini panel's page then).
    when_first_listed(TaskStore, () => void page_tasks_listed().catch(() => {}));
    ask_startup_error_early()
      .then((error) => {
        if (error === null) void TaskStore.getState().init();
      })
      .catch(() => {});
  }
  if (shell_present()) {
    glass_enabled()
      .then((on) => {
        if (on === true) document.documentElement.classList.add("glass");
      })
      .catch(() => {});
  }
  const react_root = createRoot(root);
  let mounted = true;
  const render = (page: ReactNode) => {
    if (!mounted) return;
    react_root.render(
      <StrictMode>
        {page}
        <TooltipLayer />
      </StrictMode>,
    );
  };
  // The mini panel's code is a script of its own: the main window never
  // loads it, and the mini window loads none of the main window's views.
  if (mini) void import("../views/mini/MiniPanel").then((m) => render(<m.MiniPanel />));
  else render(<StartupGate />);
  return () => {
    mounted = false;
    react_root.unmount();
  };
}
