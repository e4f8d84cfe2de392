// @vitest-environment happy-dom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterAll, expect, it } from "vitest";
import { deferred, fresh_host, make_task, settle } from "../../lib/test_support";
import { UiText } from "../../text/ui_text";
import { DownloadsPage } from "./DownloadsPage";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const host = fresh_host();
host.answer("list_tasks", []).answer("task_progress", []);
const container = document.createElement("div");
document.body.append(container);
const root = createRoot(container);
afterAll(() => act(() => root.render(null)));

const t = UiText.downloads;

// Until the first list has come, the store knows only what events brought:
// a tab count would read "0" (or a part of the queue) for a queue of
// thousands. The counts show as loading instead, as the Overview's figures do.
it("shows the tab counts as loading until the first task list has come", async () => {
  const list = deferred<unknown>();
  host.on("list_tasks", () => list.promise);
  const tabs = () => [...container.querySelectorAll('[role="tab"]')];
  await act(async () => {
    root.render(<DownloadsPage />);
    await settle();
  });
  // A task that changed before the list came is not the queue.
  await act(async () => {
    host.emit("downloads://changed", make_task("early", { status: "completed", completedAt: 9 }));
    host.emit("downloads://progress", []);
    await settle();
  });
  expect(tabs()).toHaveLength(5);
  for (const tab of tabs()) {
    expect(tab.textContent).not.toMatch(/\d/);
    expect(tab.querySelector(`[aria-label="${UiText.overview.stats.loading}"]`)).not.toBeNull();
  }
  await act(async () => {
    list.resolve([
      make_task("q", { status: "queued" }),
      make_task("c1", { status: "completed", completedAt: 1 }),
      make_task("c2", { status: "completed", completedAt: 2 }),
      make_task("f", { status: "canceled" }),
    ]);
    await settle();
  });
  expect(tabs().map((tab) => tab.textContent)).toEqual([
    `${t.tabs.active}0`,
    `${t.tabs.queued}1`,
    `${t.tabs.completed}3`,
    `${t.tabs.failed}1`,
    `${t.tabs.paused}0`,
  ]);
  expect(container.querySelector(`[aria-label="${UiText.overview.stats.loading}"]`)).toBeNull();
  host.answer("list_tasks", []);
  await act(async () => root.render(null));
}, 30_000);

it.each<[string, unknown, string]>([
  ["all queued", { added: 3, skipped: 0 }, "Добавлено задач: 3"],
  [
    "some passed over",
    { added: 2, skipped: 3 },
    "Добавлено задач: 2, пропущено записей: 3 - ссылка не подошла или записей больше 10000.",
  ],
  [
    "all passed over",
    { added: 0, skipped: 2 },
    "Ни одна задача не добавлена - пропущены все записи (2): ссылка не подошла или записей больше 10000.",
  ],
  ["an empty file", { added: 0, skipped: 0 }, "В файле очереди нет задач."],
  ["a bare count", 4, "Добавлено задач: 4"],
])("an import tells what it did: %s", async (_name, answer, text) => {
  await act(async () => root.render(<DownloadsPage />));
  host.answer("plugin:dialog|open", "/q.json").answer("import_queue", answer);
  await act(async () => {
    [...container.querySelectorAll("button")].find((b) => b.textContent === t.importQueue)!.click();
    await settle();
  });
  expect(container.querySelector('[role="status"]')?.textContent).toBe(text);
  // A cancelled dialog takes the note away.
  host.answer("plugin:dialog|open", null);
  await act(async () => {
    [...container.querySelectorAll("button")].find((b) => b.textContent === t.importQueue)!.click();
    await settle();
  });
  expect(container.querySelector('[role="status"]')).toBeNull();
}, 30_000);
