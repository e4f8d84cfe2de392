// @vitest-environment happy-dom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterAll, expect, it } from "vitest";
import { fresh_host, settle } from "../../lib/test_support";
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
