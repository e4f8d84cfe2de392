// @vitest-environment happy-dom
import { act } from "react";
import { expect, it } from "vitest";
import { mounted_root } from "../../lib/dom_test_support";
import { fresh_host, make_task, settle } from "../../lib/test_support";
import { CLEARING_APPLY_MS, TaskStore, merge_tasks } from "../../stores/tasks";
import { UiText } from "../../text/ui_text";
import { HistoryPage } from "./HistoryPage";

const host = fresh_host();
const { container, root } = mounted_root("all");

const t = UiText.history;
const next_paint = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));
const button = (text: string) => [...container.querySelectorAll("button")].find((b) => b.textContent === text);
const click = (text: string) =>
  act(async () => {
    button(text)!.click();
  });

it("says how many entries a clearing removes, shows its progress, and starts no second one", async () => {
  const finished = Array.from({ length: 30 }, (_, i) =>
    make_task(`t${i}`, { status: i % 3 === 0 ? "failed" : "completed", title: `Клип ${i}`, completedAt: 1000 + i }),
  );
  host.answer("list_tasks", [...finished, make_task("waiting")]).answer("task_progress", []);
  await act(async () => root.render(<HistoryPage />));
  await act(async () => settle());

  // With the search on, the confirmation says the whole history goes.
  const search = container.querySelector<HTMLInputElement>('input[type="search"]')!;
  await act(async () => {
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    set.call(search, "Клип 2");
    search.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await click(t.clear);
  expect(container.textContent).toContain(`${t.clearCount(30, true)} ${t.clearNote}`);
  expect(t.clearCount(30, true)).toBe("Очистится вся история, а не только показанные строки: записей 30.");
  await act(async () => {
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    set.call(search, "");
    search.dispatchEvent(new Event("input", { bubbles: true }));
  });
  expect(container.textContent).toContain(`${t.clearCount(30, false)} ${t.clearNote}`);
  expect(t.clearCount(30, false)).toBe("Записей в истории: 30.");

  const answers: (() => void)[] = [];
  host.on("remove_tasks", (args) => {
    const ids = (args as { ids: string[] }).ids;
    return new Promise((resolve) =>
      answers.push(() => {
        host.emit("downloads://removed-many", ids);
        resolve(null);
      }),
    );
  });
  await click(t.clearConfirm);
  await act(async () => settle());
  // Running: its progress shows, and neither the clear button nor the
  // confirmation is offered.
  const status = () => container.querySelector('[role="status"]')?.textContent;
  expect(status()).toBe("Очищаю историю: 0 из 30");
  expect(container.querySelector('[role="progressbar"]')).not.toBeNull();
  expect(button(t.clear)).toBeUndefined();
  expect(button(t.clearConfirm)).toBeUndefined();
  // The whole history goes out in one call, newest first.
  expect(host.calls_of("remove_tasks").map((c) => (c.args as { ids: string[] }).ids)).toEqual([
    finished
      .slice()
      .reverse()
      .map((task) => task.id),
  ]);
  // The figure stays until the core answers.
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, CLEARING_APPLY_MS + 50));
  });
  expect(status()).toBe("Очищаю историю: 0 из 30");
  expect(button(t.clear)).toBeUndefined();

  while (answers.length > 0) {
    await act(async () => {
      for (const answer of answers.splice(0)) answer();
      await settle();
      await next_paint();
    });
  }
  // Every finished task went; the queued one stays in the store.
  expect(host.calls_of("remove_tasks")).toHaveLength(1);
  expect(Object.keys(TaskStore.getState().tasks)).toEqual(["waiting"]);
  expect(TaskStore.getState().clearing).toBeNull();
  expect(status()).toBeUndefined();
  expect(container.textContent).toContain(t.emptyTitle);
}, 30_000);

it("shows every key typed into the search at once and folds each entry's text once for the whole search", async () => {
  const entries = 20_000;
  const finished = Array.from({ length: entries }, (_, i) =>
    make_task(`h${i}`, {
      status: "completed",
      title: i % 2 === 0 ? `Семинар ${i}` : `Лекция ${i}`,
      sourceUrl: `https://media.example/history/${i}.mp4`,
      completedAt: 1_000_000 + i,
    }),
  );
  // The store read its list in the test before: the history comes as the
  // core's changes would bring it.
  await act(async () => {
    TaskStore.setState({ tasks: merge_tasks(TaskStore.getState().tasks, finished) });
    root.render(<HistoryPage />);
  });
  await act(async () => next_paint());

  // Every case-fold of an entry's text (its link is in it), whichever way
  // the page folds it.
  let folds = 0;
  const counting = <K extends "toLowerCase" | "toLocaleLowerCase">(name: K) => {
    const original = String.prototype[name] as (this: string, ...args: unknown[]) => string;
    String.prototype[name] = function (this: string, ...args: unknown[]) {
      if (String(this).includes("https://media.example/history/")) folds += 1;
      return original.apply(this, args);
    } as (typeof String.prototype)[K];
    return () => {
      String.prototype[name] = original as (typeof String.prototype)[K];
    };
  };
  const restore = [counting("toLowerCase"), counting("toLocaleLowerCase")];
  try {
    const search = container.querySelector<HTMLInputElement>('input[type="search"]')!;
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    const typed = "Семинар 66";
    for (let n = 1; n <= typed.length; n += 1) {
      await act(async () => {
        set.call(search, typed.slice(0, n));
        search.dispatchEvent(new Event("input", { bubbles: true }));
      });
      expect(search.value).toBe(typed.slice(0, n));
    }
    await act(async () => next_paint());
    const rows = [...container.querySelectorAll("li")].map((li) => li.textContent ?? "");
    expect(rows.length).toBeGreaterThan(0);
    for (const row of rows) expect(row).toMatch(/^Семинар 66\d*/);
    // The newest first: "Семинар 6698" is the latest match.
    expect(rows[0]).toMatch(/^Семинар 6698/);
  } finally {
    for (const undo of restore) undo();
  }
  expect(folds).toBeLessThanOrEqual(entries);
}, 60_000);
