// Operations on the page's own window and the clipboard, straight to the
// shell (not through invoke_command). Callers ask shell_present first.

import { listen, shell_invoke, type Unlisten } from "./transport";

export const window_minimize = () => shell_invoke("plugin:window|minimize");
export const window_toggle_maximize = () => shell_invoke("plugin:window|toggle_maximize");
export const window_close = () => shell_invoke("plugin:window|close");
export const window_hide = () => shell_invoke("plugin:window|hide");
export const window_start_dragging = () => shell_invoke("plugin:window|start_dragging");
export const window_internal_toggle_maximize = () => shell_invoke("plugin:window|internal_toggle_maximize");

export async function window_is_maximized(): Promise<boolean> {
  return (await shell_invoke("plugin:window|is_maximized")) === true;
}

export async function window_is_visible(): Promise<boolean> {
  return (await shell_invoke("plugin:window|is_visible")) === true;
}

// The event the shell sends to a window whose size changed.
export const WINDOW_RESIZED_EVENT = "window://resized";

export const on_window_resized = (handler: () => void): Promise<Unlisten> =>
  listen(WINDOW_RESIZED_EVENT, () => handler());

// Tells the shell that the main window's task list is in: it makes the mini
// panel's hidden page after that, so the two do not read their lists at once.
export const page_tasks_listed = () => shell_invoke("plugin:page|tasks_listed");

// The clipboard's text; rejects when it holds none or the shell refuses.
export const read_clipboard_text = () => shell_invoke("plugin:clipboard-manager|read_text");

// Turns a press on an element marked with data-drag-region (the element
// itself, not a child) into a window move, and a double press into a toggle
// of the maximized state. Returns the operation that removes the handler.
export function install_drag_regions(root: Document = document): () => void {
  const on_mouse_down = (event: MouseEvent) => {
    if (event.button !== 0) return;
    const target = event.target;
    if (!(target instanceof Element) || !target.hasAttribute("data-drag-region")) return;
    event.preventDefault();
    const action = event.detail === 2 ? window_internal_toggle_maximize : window_start_dragging;
    action().catch(() => {});
  };
  root.addEventListener("mousedown", on_mouse_down);
  return () => root.removeEventListener("mousedown", on_mouse_down);
}
