// @vitest-environment happy-dom
import { act } from "react";
import { expect, it } from "vitest";
import { mounted_root } from "../../lib/dom_test_support";
import { after_page_step, deferred, fresh_host, make_progress, make_task, settle } from "../../lib/test_support";
import { UiText } from "../../text/ui_text";
import { MiniPanel } from "./MiniPanel";

const host = fresh_host();
host.answer("mini_pinned", false);
const { container, root } = mounted_root("all");

const t = UiText.mini;
// What a panel that has not read its task list yet must never say.
const untrue = [UiText.downloads.empty.active, t.allDone, t.idle, "0 Б/с"];
const pause_buttons = () => container.querySelectorAll(`button[aria-label="${UiText.downloads.pause}"]`).length;

it("shows what the store holds once its list has failed, as it offers no retry", async () => {
  host.reject("list_tasks", "база недоступна").answer("task_progress", []);
  await act(async () => {
    root.render(<MiniPanel />);
    await settle();
  });
  expect(container.textContent).not.toContain(UiText.overview.stats.loading);
  expect(container.textContent).toContain(UiText.downloads.empty.active);
  await act(async () => root.render(null));
}, 30_000);

// Mounted again after the failure, the panel starts the store again.
it("waits for its first task list without an empty panel, a zero or partial counts", async () => {
  const list = deferred<unknown>();
  host.on("list_tasks", () => list.promise).answer("task_progress", []);
  const running = ["a", "b", "c"].map((id, i) =>
    make_task(id, { status: "downloading", title: `Видео ${id}`, bytesTotal: 1000, createdAt: i }),
  );
  const queued = make_task("q", { status: "queued" });
  const done = make_task("d", { status: "completed", title: "Готовый файл", completedAt: 5, bytesTotal: 2048 });
  const empty_now = () => untrue.filter((text) => container.textContent!.includes(text));

  await act(async () => root.render(<MiniPanel />));
  expect(empty_now()).toEqual([]);
  expect(container.textContent).toContain(UiText.overview.stats.loading);

  // Events before the list: one running task is known, and the speed of all three.
  await act(async () => {
    host.emit("downloads://changed", running[0]);
    host.emit(
      "downloads://progress",
      running.map((task) => make_progress(task.id, { speed: 700_000, bytesDone: 100, bytesTotal: 1000 })),
    );
    await after_page_step();
    await settle();
  });
  expect(empty_now()).toEqual([]);
  expect(container.textContent).not.toContain(t.running(1));
  expect(container.textContent).not.toContain(t.recent);
  expect(pause_buttons()).toBe(0);
  expect(container.querySelector(".text-\\[26px\\]")!.textContent).toBe("2.0 МБ/с");

  await act(async () => {
    list.resolve([...running, queued, done]);
    await settle();
  });
  expect(container.textContent).not.toContain(UiText.overview.stats.loading);
  expect(container.textContent).toContain(t.running(3));
  expect(container.textContent).toContain(t.queued(1));
  expect(container.textContent).toContain("Готовый файл");
  expect(pause_buttons()).toBe(3);
}, 30_000);
