import "./theme/theme.css";
import { load_early_faces } from "./theme/early_faces";
import { shell_present } from "./lib/transport";
import { install_drag_regions } from "./lib/window";
import { mount_page } from "./app/mount";

// The first frame's faces, before anything else asks for the main thread.
load_early_faces();

// The browser's own context menu stays only inside text inputs and areas.
document.addEventListener("contextmenu", (event) => {
  const target = event.target;
  const editable =
    target instanceof HTMLTextAreaElement ||
    (target instanceof HTMLInputElement && !["button", "checkbox", "radio", "range", "submit"].includes(target.type));
  if (!editable) event.preventDefault();
});

// Inside the shell the transport finds the shell's message handler. Under the
// development server in a plain browser the page talks to the stand-in host; the
// production build, which the program embeds, leaves it out altogether.
if (shell_present()) {
  install_drag_regions();
  mount_page();
} else if (import.meta.env.DEV) {
  import("./stand_in/host")
    .then((m) => m.install_stand_in_host_when_needed())
    .finally(mount_page);
} else {
  mount_page();
}
