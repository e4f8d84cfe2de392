// Long lists: History, the Downloads tabs and the mini panel keep only the
// rows in view in the document, and still show the right rows as they scroll.

import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, nav, open_page, open_view, screenshot, shared_browser } from "./harness.mjs";

const WAIT = { timeout: 60_000 };
const COUNT = 20_000;
const browser = shared_browser();

// Finished tasks "Видео i", the newest first; every tenth one failed.
function finished(count) {
  const now = Date.now();
  return Array.from({ length: count }, (_, i) => ({
    title: `Видео ${i}`,
    status: i % 10 === 3 ? "failed" : "completed",
    error: i % 10 === 3 ? "Сетевая ошибка: timeout" : null,
    provider: i % 2 ? "hls" : "http",
    completedAt: now - i * 60_000,
    bytesDone: 1e8,
    bytesTotal: 1e8,
  }));
}

// The list items in the document, and the titles of those the user sees
// in the scrolling area `scroller`, with whether the rows cover it without a gap.
function rows_state(page, scroller = "main") {
  return page.evaluate((sel) => {
    const area = document.querySelector(sel);
    const view = area.getBoundingClientRect();
    const items = [...area.querySelectorAll("li")];
    const seen = items.filter((li) => {
      const r = li.getBoundingClientRect();
      return r.bottom > view.top && r.top < view.bottom;
    });
    let covered = true;
    for (let i = 1; i < seen.length; i += 1) {
      const gap = seen[i].getBoundingClientRect().top - seen[i - 1].getBoundingClientRect().bottom;
      if (Math.abs(gap) > 1.5) covered = false;
    }
    const last = seen.at(-1)?.getBoundingClientRect();
    const bottomFilled = last ? last.bottom >= view.bottom - 1 || area.scrollTop + area.clientHeight >= area.scrollHeight - 1 : false;
    return {
      inDocument: items.length,
      titles: seen.map((li) => li.querySelector("[data-tip]")?.textContent ?? ""),
      covered: covered && bottomFilled,
      scrollHeight: area.scrollHeight,
    };
  }, scroller);
}

const numbers = (titles) => titles.map((t) => Number(t.replace(/^\D+/, "")));

function assert_consecutive(titles, step = 1) {
  const n = numbers(titles);
  for (let i = 1; i < n.length; i += 1) assert.equal(n[i] - n[i - 1], step, `rows in order: ${titles.join(", ")}`);
}

test("History with 20,000 finished tasks keeps only the rows in view", async () => {
  const page = await open_page(browser(), { preset: { taskList: finished(COUNT) } });
  await open_view(page, "История", WAIT.timeout);
  await page.getByText("Видео 0", { exact: true }).waitFor(WAIT);
  let s = await rows_state(page);
  assert.ok(s.inDocument < 80, `${s.inDocument} rows in the document`);
  assert.equal(s.titles[0], "Видео 0");
  assert_consecutive(s.titles);
  assert.ok(s.covered, "the rows fill the view");
  await screenshot(page, "lists-history-top");

  // Deep into the list: the rows there, in order, and still few in the document.
  for (const fraction of [0.37, 0.81, 1]) {
    await page.evaluate((f) => {
      const main = document.querySelector("main");
      main.scrollTop = f * (main.scrollHeight - main.clientHeight);
    }, fraction);
    await page.waitForFunction(() => {
      const main = document.querySelector("main");
      const v = main.getBoundingClientRect();
      return [...main.querySelectorAll("li")].some((li) => {
        const r = li.getBoundingClientRect();
        return r.top < v.bottom && r.bottom > v.top;
      });
    }, null, WAIT);
    s = await rows_state(page);
    assert.ok(s.inDocument < 80, `${s.inDocument} rows in the document at ${fraction}`);
    assert.ok(s.covered, `the rows fill the view at ${fraction}`);
    assert_consecutive(s.titles);
    const first = numbers(s.titles)[0];
    assert.ok(Math.abs(first / COUNT - fraction) < 0.05, `row ${first} at ${fraction} of the list`);
  }
  assert.equal(s.titles.at(-1), `Видео ${COUNT - 1}`);
  await screenshot(page, "lists-history-end");

  // A row's actions work deep in the list.
  const last = page.getByRole("main").getByRole("listitem").filter({ hasText: `Видео ${COUNT - 1}` });
  await last.getByRole("button", { name: "Убрать из списка" }).click();
  await page.getByText(`Видео ${COUNT - 1}`, { exact: true }).waitFor({ state: "detached", ...WAIT });
  assert.equal((await calls(page, "remove_task")).length, 1);

  // The search and the filters work on the whole store.
  const search = page.getByRole("searchbox", { name: "Поиск по истории" });
  await search.fill("видео 12345");
  await page.waitForFunction(() => document.querySelectorAll("main li").length === 1, null, WAIT);
  assert.deepEqual((await rows_state(page)).titles, ["Видео 12345"]);
  await search.fill("");
  await page.getByRole("combobox", { name: "Итог" }).selectOption("failed");
  await page.getByText("Видео 3", { exact: true }).waitFor(WAIT);
  s = await rows_state(page);
  assert.ok(s.inDocument < 80, `${s.inDocument} failed rows in the document`);
  assert.equal(s.titles[0], "Видео 3");
  assert_consecutive(s.titles, 10);
  assert.equal(page.errors.length, 0, page.errors.join("\n"));
  await page.close();
});

test("History: a focused button stays with its task while the list scrolls", async () => {
  const page = await open_page(browser(), { preset: { taskList: finished(2000) } });
  await open_view(page, "История", WAIT.timeout);
  await page.getByText("Видео 0", { exact: true }).waitFor(WAIT);
  const row = page.getByRole("main").getByRole("listitem").filter({ hasText: "Видео 0" });
  await row.getByRole("button", { name: "Убрать из списка" }).focus();
  // The focused row's task, if a row of the list holds the focus.
  const focused = () =>
    page.evaluate(() => document.activeElement?.closest("main li")?.querySelector("[data-tip]")?.textContent ?? null);
  assert.equal(await focused(), "Видео 0");
  for (const fraction of [0.01, 0.02, 0.5, 0]) {
    await page.evaluate((f) => {
      const main = document.querySelector("main");
      main.scrollTop = f * (main.scrollHeight - main.clientHeight);
    }, fraction);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    const now = await focused();
    assert.ok(now === null || now === "Видео 0", `the focus is on a button of ${now} at ${fraction}`);
  }
  // A key pressed now acts on no other task.
  await page.keyboard.press("Enter");
  assert.equal((await calls(page, "remove_task")).length, 0);
  assert.equal(page.errors.length, 0, page.errors.join("\n"));
  await page.close();
});

test("every Downloads tab with thousands of tasks keeps only the rows in view", async () => {
  const taskList = [
    ...finished(COUNT),
    ...Array.from({ length: 3000 }, (_, i) => ({ title: `Очередь ${i}`, status: "queued", createdAt: i + 1 })),
    ...Array.from({ length: 1500 }, (_, i) => ({ title: `Пауза ${i}`, status: "paused", createdAt: i + 1, bytesDone: 1e6 })),
    ...Array.from({ length: 1500 }, (_, i) => ({ title: `Идёт ${i}`, status: "downloading", createdAt: i + 1 })),
  ];
  const page = await open_page(browser(), { preset: { taskList } });
  await nav(page, "Загрузки").click();
  for (const [tab, first, lastTitle] of [
    ["Активные", "Идёт 0", "Идёт 1499"],
    ["В очереди", "Очередь 0", "Очередь 2999"],
    ["Завершённые", "Видео 0", `Видео ${COUNT - 1}`],
    ["Ошибки", "Видео 3", `Видео ${COUNT - 7}`],
    ["На паузе", "Пауза 0", "Пауза 1499"],
  ]) {
    await page.getByRole("tab", { name: new RegExp(`^${tab}`) }).click();
    await page.evaluate(() => (document.querySelector("main").scrollTop = 0));
    await page.getByText(first, { exact: true }).waitFor(WAIT);
    let s = await rows_state(page);
    assert.ok(s.inDocument < 60, `${tab}: ${s.inDocument} rows in the document`);
    assert.equal(s.titles[0], first);
    assert.ok(s.covered, `${tab}: the rows fill the view`);
    if (tab === "Завершённые") await screenshot(page, "lists-downloads-completed");
    // Rows drawn for the first time may be taller than guessed: the end is
    // where scrolling further moves nothing.
    await page.waitForFunction(() => {
      const main = document.querySelector("main");
      const end = main.scrollHeight - main.clientHeight;
      if (main.scrollTop >= end - 1 && main.dataset.end === String(end)) return true;
      main.dataset.end = String(end);
      main.scrollTop = end;
      return false;
    }, null, { polling: 200, ...WAIT });
    s = await rows_state(page);
    assert.ok(s.inDocument < 60, `${tab}: ${s.inDocument} rows at the end`);
    assert.equal(s.titles.at(-1), lastTitle);
  }
  // Progress of the running tasks reaches the rows in view.
  await page.getByRole("tab", { name: /^Активные/ }).click();
  await page.evaluate(() => (document.querySelector("main").scrollTop = 0));
  await page.evaluate(() => window.__core.advance([...window.__core.tasks.values()].find((t) => t.title === "Идёт 0").id, 25 * 1048576));
  await page.getByRole("main").getByRole("listitem").first().getByText(/^25[.,]0 МБ из 50[.,]0 МБ$/).waitFor(WAIT);
  assert.equal(page.errors.length, 0, page.errors.join("\n"));
  await page.close();
});

test("the mini panel keeps only the rows in view", async () => {
  const taskList = Array.from({ length: 2000 }, (_, i) => ({
    title: `Идёт ${i}`,
    status: i % 2 ? "paused" : "downloading",
    priority: 0,
    createdAt: i + 1,
    bytesDone: 1e6,
  }));
  const page = await open_page(browser(), { preset: { taskList }, mini: true, viewport: { width: 388, height: 520 } });
  await page.getByText("Идёт 0", { exact: true }).waitFor(WAIT);
  const area = "ul";
  const scroller = await page.evaluate((sel) => {
    const list = document.querySelector(sel);
    list.parentElement.setAttribute("data-test-scroller", "");
    return list.parentElement.scrollHeight > list.parentElement.clientHeight;
  }, area);
  assert.ok(scroller, "the list area scrolls");
  let s = await rows_state(page, "[data-test-scroller]");
  assert.ok(s.inDocument < 40, `${s.inDocument} rows in the document`);
  assert.equal(s.titles[0], "Идёт 0");
  await screenshot(page, "lists-mini");
  await page.evaluate(() => {
    const el = document.querySelector("[data-test-scroller]");
    el.scrollTop = el.scrollHeight;
  });
  await page.getByText("Идёт 1999", { exact: true }).waitFor(WAIT);
  s = await rows_state(page, "[data-test-scroller]");
  assert.ok(s.inDocument < 40, `${s.inDocument} rows at the end`);
  assert_consecutive(s.titles);
  await page.close();
});
