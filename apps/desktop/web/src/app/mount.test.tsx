// @vitest-environment happy-dom
import { afterEach, expect, it, vi } from "vitest";

// The page mounted by the test, taken down after it: its timers and the
// task store's would otherwise go on rendering once the test document is gone.
let unmount: (() => void) | null = null;

afterEach(() => {
  unmount?.();
  unmount = null;
  delete window.webkit;
  vi.resetModules();
  document.body.innerHTML = "";
});

// The calls a page sends from mount_page until the start-up state's answer
// has been taken in, before React has rendered anything: the core answers
// the start-up question with `startup` and leaves every other call waiting.
async function calls_at_mount(search: string, startup: unknown) {
  const posted: string[] = [];
  window.webkit = {
    messageHandlers: {
      rurov: {
        postMessage: ({ cmd }: { cmd: string }) => {
          posted.push(cmd);
          if (cmd === "startup_error") return Promise.resolve(JSON.stringify({ ok: startup }));
          return new Promise<string>(() => {});
        },
      },
    },
  };
  window.history.replaceState(null, "", "/" + search);
  document.body.innerHTML = '<div id="root"></div>';
  const { mount_page } = await import("./mount");
  unmount?.();
  unmount = mount_page();
  // Promise turns only: React renders on a later task.
  for (let i = 0; i < 20; i++) await Promise.resolve();
  return { posted, rendered: document.getElementById("root")!.childElementCount };
}

it("the main window asks for the task list before its first frame once the database opened", async () => {
  const { posted, rendered } = await calls_at_mount("", null);
  expect(rendered).toBe(0);
  expect(posted).toEqual(expect.arrayContaining(["startup_error", "list_tasks", "task_progress"]));
  // The task events are listened to before the list is asked for, so no
  // change made after the list is missed.
  expect(posted.indexOf("plugin:event|listen")).toBeLessThan(posted.indexOf("list_tasks"));
});

it("no task list while the database did not open, nor in the mini window", async () => {
  const broken = await calls_at_mount("", { message: "file is not a database", dbPath: "/tmp/rurov.db" });
  expect(broken.posted).toContain("startup_error");
  expect(broken.posted).not.toContain("list_tasks");
  vi.resetModules();
  const mini = await calls_at_mount("?view=mini", null);
  expect(mini.posted).not.toContain("startup_error");
  expect(mini.posted).not.toContain("list_tasks");
});

// The shell makes the mini panel's hidden page once the main window's list
// is in: the page tells it so, after the list, once, and the panel does not.
it("the main window tells the shell when its task list is in, once", async () => {
  const posted: string[] = [];
  let answer_list: (() => void) | null = null;
  window.webkit = {
    messageHandlers: {
      rurov: {
        postMessage: ({ cmd }: { cmd: string }) => {
          posted.push(cmd);
          const ok = (value: unknown) => Promise.resolve(JSON.stringify({ ok: value }));
          if (cmd === "startup_error") return ok(null);
          if (cmd === "plugin:event|listen") return ok(posted.length);
          if (cmd === "task_progress") return ok([]);
          if (cmd === "list_tasks") return new Promise<string>((resolve) => (answer_list = () => resolve('{"ok":[]}')));
          if (cmd === "plugin:page|tasks_listed") return ok(null);
          return new Promise<string>(() => {});
        },
      },
    },
  };
  window.history.replaceState(null, "", "/");
  document.body.innerHTML = '<div id="root"></div>';
  const { mount_page } = await import("./mount");
  unmount = mount_page();
  const long = { timeout: 20_000 };
  await vi.waitFor(() => expect(answer_list).not.toBeNull(), long);
  expect(posted).not.toContain("plugin:page|tasks_listed");
  answer_list!();
  await vi.waitFor(() => expect(posted).toContain("plugin:page|tasks_listed"), long);
  expect(posted.indexOf("plugin:page|tasks_listed")).toBeGreaterThan(posted.indexOf("list_tasks"));
  const { TaskStore } = await import("../stores/tasks");
  await TaskStore.getState().init();
  expect(posted.filter((cmd) => cmd === "plugin:page|tasks_listed")).toHaveLength(1);
});
