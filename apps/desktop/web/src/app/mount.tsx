// The page's entry: decides between the mini panel and the main window and
// renders it into #root.

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { glass_enabled } from "../lib/commands";
import { shell_present } from "../lib/transport";
import { MiniPanel } from "../views/mini/MiniPanel";
import { is_mini_address } from "./frame_values";
import { StartupGate } from "./StartupGate";
import { install_drag_regions } from "../lib/window";

/** Keeps the browser's own context menu away from the page, except inside
 *  text inputs and text areas (they keep their copy and paste menu). */
function suppress_context_menu(doc: Document): void {
  doc.addEventListener("contextmenu", (e) => {
    const target = e.target;
    if (target instanceof Element && target.closest("input, textarea")) return;
    e.preventDefault();
  });
}

export function mount_page(): void {
  const root = document.getElementById("root");
  if (!root) throw new Error("#root не найден");
  suppress_context_menu(document);
  if (shell_present()) install_drag_regions(document);
  const mini = is_mini_address(window.location.search);
  document.documentElement.classList.toggle("mini", mini);
  if (shell_present()) {
    glass_enabled()
      .then((on) => {
        if (on === true) document.documentElement.classList.add("glass");
      })
      .catch(() => {});
  }
  createRoot(root).render(<StrictMode>{mini ? <MiniPanel /> : <StartupGate />}</StrictMode>);
}
