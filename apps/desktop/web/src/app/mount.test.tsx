// @vitest-environment happy-dom
import { afterEach, expect, it, vi } from "vitest";

afterEach(() => {
  vi.unstubAllGlobals();
  vi.resetModules();
  document.body.innerHTML = "";
});

// The calls the main window's page sends while mount_page runs, before
// React has rendered anything, and those of the mini window.
async function calls_at_mount(search: string) {
  const posted: string[] = [];
  window.webkit = {
    messageHandlers: {
      rurov: {
        postMessage: ({ cmd }: { cmd: string }) => {
          posted.push(cmd);
          return new Promise<string>(() => {});
        },
      },
    },
  };
  window.history.replaceState(null, "", "/" + search);
  document.body.innerHTML = '<div id="root"></div>';
  const { mount_page } = await import("./mount");
  mount_page();
  const at_mount = [...posted];
  delete window.webkit;
  return { at_mount, rendered: document.getElementById("root")!.childElementCount };
}

it("the main window asks for the start-up state and the task list before its first frame", async () => {
  const { at_mount, rendered } = await calls_at_mount("");
  expect(rendered).toBe(0);
  expect(at_mount).toEqual(expect.arrayContaining(["startup_error", "list_tasks", "task_progress"]));
  // The task events are listened to before the list is asked for, so no
  // change made after the list is missed.
  expect(at_mount.indexOf("plugin:event|listen")).toBeLessThan(at_mount.indexOf("list_tasks"));
});

it("the mini window asks for neither", async () => {
  const { at_mount } = await calls_at_mount("?view=mini");
  expect(at_mount).not.toContain("startup_error");
  expect(at_mount).not.toContain("list_tasks");
});
