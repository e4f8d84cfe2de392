// @vitest-environment happy-dom
import { act } from "react";
import { expect, it } from "vitest";
import { mounted_root } from "../../lib/dom_test_support";
import { deferred, fresh_host, make_task, settle } from "../../lib/test_support";
import { UiText } from "../../text/ui_text";
import { OverviewPage } from "./OverviewPage";

const host = fresh_host();
const { container, root } = mounted_root("all");

const t = UiText.overview.stats;
// The value under each tile's label.
const tile = (label: string) =>
  [...container.querySelectorAll("div")].find((d) => d.firstChild?.textContent === label && d.children.length >= 2)!
    .children[1]!.textContent;

it("shows the queue's figures as loading until the first task list has come, never a false 0", async () => {
  const list = deferred<unknown>();
  host.on("list_tasks", () => list.promise).answer("task_progress", []);
  const now = Date.now();
  const done = Array.from({ length: 3 }, (_, i) =>
    make_task(`d${i}`, { status: "completed", completedAt: now, bytesTotal: 1024 }),
  );
  // An event before the list: one task is known, the rest are not.
  await act(async () => root.render(<OverviewPage />));
  await act(async () => {
    host.emit("downloads://changed", done[0]);
    await settle();
  });
  for (const label of [t.queue, t.month, t.history]) expect(tile(label)).toBe("…");
  expect(container.textContent).not.toContain("очередь пуста");

  await act(async () => {
    list.resolve([...done, make_task("q")]);
    await settle();
  });
  expect(tile(t.history)).toBe("3");
  expect(tile(t.month)).toBe("3.0 КБ");
  expect(tile(t.queue)).toBe("0");
  expect(container.textContent).toContain("ещё 1 в очереди");
}, 30_000);
