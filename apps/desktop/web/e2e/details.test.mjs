// What the views show in the small: percentages, counts, confirmations, the
// link a download is started with, and where a view opens.

import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, nav, open_page, screenshot, shared_browser } from "./harness.mjs";
import { HLS_INFO, HLS_LINK, UNSUPPORTED_ERROR } from "./media.mjs";

const WAIT = { timeout: 15_000 };
const browser = shared_browser();

const heading = (page, name) => page.getByRole("heading", { name, level: 1 });

async function analyse(page, link) {
  await page.getByRole("textbox", { name: "Ссылка на видео" }).fill(link);
  await page.getByRole("button", { name: "Анализ", exact: true }).click();
}

test("one percentage everywhere: 29 of 100 parts reads 29 % in the row and the ring", async () => {
  const page = await open_page(browser(), {
    preset: { taskList: [{ title: "Двадцать девять", status: "downloading", bytesDone: 29, bytesTotal: 100 }] },
  });
  const ring = page.getByRole("img", { name: /^Общий прогресс: / });
  await ring.waitFor(WAIT);
  assert.equal(await ring.getAttribute("aria-label"), "Общий прогресс: 29%");
  await page.waitForFunction(
    () => document.querySelector('[role="img"][aria-label^="Общий"] [data-value]')?.getAttribute("data-value") === "29%",
    null,
    WAIT,
  );

  await nav(page, "Загрузки").click();
  const row = page.getByRole("listitem").filter({ hasText: "Двадцать девять" });
  await row.getByText("29%", { exact: true }).waitFor(WAIT);
  await page.waitForFunction(
    () => [...document.querySelectorAll("li [data-value]")].some((e) => e.getAttribute("data-value") === "29%"),
    null,
    WAIT,
  );
  await screenshot(page, "percent-29");
  await page.close();
});

test("after a failed analysis the inspector downloads the link its result came from", async () => {
  const refused = "https://files.example/not-media.html";
  const page = await open_page(browser(), {
    preset: { analyses: { [HLS_LINK]: { ok: HLS_INFO }, [refused]: { err: UNSUPPORTED_ERROR } } },
  });
  await analyse(page, HLS_LINK);
  await heading(page, "Инспектор").waitFor(WAIT);
  await nav(page, "Обзор").click();
  await analyse(page, refused);
  await page.getByRole("alert").filter({ hasText: "Источник не поддерживается" }).waitFor(WAIT);

  await nav(page, "Инспектор").click();
  await page.getByRole("heading", { name: HLS_INFO.title }).waitFor(WAIT);
  await page.getByRole("button", { name: /^Скачать/ }).click();
  await page.getByText(`Добавлено в очередь: ${HLS_INFO.title}`).waitFor(WAIT);
  const starts = await calls(page, "start_download");
  assert.deepEqual(
    starts.map((s) => [s.args.url, s.args.pageUrl, s.args.info.sourceUrl]),
    [[HLS_LINK, null, HLS_LINK]],
  );
  await page.close();
});

test("the queue confirmation cuts the name, never its own words, at every window size", async () => {
  for (const viewport of [
    { width: 960, height: 620 },
    { width: 1200, height: 760 },
    { width: 1600, height: 1000 },
  ]) {
    const page = await open_page(browser(), { viewport, preset: { analyses: { [HLS_LINK]: { ok: HLS_INFO } } } });
    await analyse(page, HLS_LINK);
    await page.getByRole("button", { name: /^Скачать/ }).click();
    const line = page.getByText(`Добавлено в очередь: ${HLS_INFO.title}`);
    await line.waitFor(WAIT);
    const shown = await line.evaluate((el) => {
      // Every element in the line that is cut, with what it holds.
      const cut = [el, ...el.querySelectorAll("*")]
        .filter((e) => e.scrollWidth > e.clientWidth + 1)
        .map((e) => e.textContent);
      const name = [...el.querySelectorAll("*")].find((e) => e.textContent === el.textContent.split(": ")[1]);
      return { cut, nameWidth: name ? name.getBoundingClientRect().width : 0 };
    });
    assert.equal(
      shown.cut.some((text) => text.includes("Добавлено")),
      false,
      `${viewport.width}: the words are cut`,
    );
    assert.ok(shown.nameWidth >= 100, `${viewport.width}: the name shows ${shown.nameWidth} px`);
    if (viewport.width === 960) await screenshot(page, "inspector-added-small");
    await page.close();
  }
});

test("a refusal with a long unbroken run wraps inside the Inspector, as the task row wraps it", async () => {
  // A refused value of 60 digits: the stand-in core refuses a source it does
  // not know, naming it.
  const digits = "1234567890".repeat(6);
  const link = "https://media.example/refused/master.m3u8";
  const info = { ...HLS_INFO, sourceUrl: link, provider: digits, title: `Запись ${digits}` };
  for (const viewport of [
    { width: 960, height: 620 },
    { width: 1200, height: 760 },
  ]) {
    const page = await open_page(browser(), { viewport, preset: { analyses: { [link]: { ok: info } } } });
    await analyse(page, link);
    await heading(page, "Инспектор").waitFor(WAIT);
    await page.getByRole("button", { name: /^Скачать/ }).click();
    const alert = page.getByRole("alert").filter({ hasText: digits });
    await alert.waitFor(WAIT);
    const shown = await alert.evaluate((el) => {
      const main = document.querySelector("main");
      const root = document.documentElement;
      return {
        main: main.scrollWidth - main.clientWidth,
        page: root.scrollWidth - root.clientWidth,
        over: el.getBoundingClientRect().right - main.getBoundingClientRect().right,
        lines: Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight)),
      };
    });
    await screenshot(page, `inspector-refusal-${viewport.width}`);
    assert.ok(shown.main <= 0, `${viewport.width}: the page area scrolls sideways by ${shown.main} px`);
    assert.ok(shown.page <= 0, `${viewport.width}: the window scrolls sideways by ${shown.page} px`);
    assert.ok(shown.over <= 0, `${viewport.width}: the refusal runs ${shown.over} px past the page area`);
    assert.ok(shown.lines >= 2, `${viewport.width}: the refusal is not wrapped (${shown.lines} line)`);
    await page.close();
  }
});

test("each view opens at its top", async () => {
  const now = Date.now();
  const taskList = Array.from({ length: 30 }, (_, i) => ({
    title: `Готовый файл ${i + 1}`,
    status: "completed",
    completedAt: now - i * 60_000,
  }));
  const page = await open_page(browser(), { viewport: { width: 960, height: 620 }, preset: { taskList } });
  await nav(page, "Настройки").click();
  await heading(page, "Настройки").waitFor(WAIT);
  const main = page.getByRole("main");
  await main.evaluate((el) => el.scrollTo(0, el.scrollHeight));
  assert.ok((await main.evaluate((el) => el.scrollTop)) > 100);
  for (const view of ["История", "Загрузки", "Обзор", "История", "Настройки"]) {
    await nav(page, view).click();
    await heading(page, view).waitFor(WAIT);
    assert.equal(await main.evaluate((el) => el.scrollTop), 0, `${view} opens scrolled`);
    await main.evaluate((el) => el.scrollTo(0, el.scrollHeight));
  }
  await page.close();
});

test("tab counts of four and five digits are shown whole", async () => {
  const now = Date.now();
  const many = (n, fields) => Array.from({ length: n }, (_, i) => ({ title: `Файл ${i}`, ...fields(i) }));
  const taskList = [
    ...many(1_200, (i) => ({ status: "completed", completedAt: now - i * 1000 })),
    ...many(1_000, () => ({ status: "failed", error: "Сетевая ошибка" })),
  ];
  for (const viewport of [
    { width: 960, height: 620 },
    { width: 1200, height: 760 },
  ]) {
    const page = await open_page(browser(), { viewport, preset: { taskList } });
    await nav(page, "Загрузки").click({ timeout: 60_000 });
    await page.getByRole("tab", { name: /Завершённые/ }).waitFor(WAIT);
    await page.waitForFunction(() => document.querySelector('[role="tab"]:nth-of-type(3)')?.textContent?.includes("1200"), null, WAIT);
    const tabs = await page.getByRole("tab").evaluateAll((all) =>
      all.map((t) => ({ text: t.textContent, cut: t.scrollWidth > t.clientWidth + 1 })),
    );
    assert.deepEqual(tabs, [
      { text: "Активные0", cut: false },
      { text: "В очереди0", cut: false },
      { text: "Завершённые1200", cut: false },
      { text: "Ошибки1000", cut: false },
      { text: "На паузе0", cut: false },
    ]);
    // The highlight covers the selected tab, however wide its column.
    await page.getByRole("tab", { name: /Завершённые/ }).click();
    await page.waitForFunction(
      () => {
        const strip = document.querySelector('[role="tablist"]');
        const mark = strip.querySelector('[aria-hidden="true"]').getBoundingClientRect();
        const tab = strip.querySelector('[aria-selected="true"]').getBoundingClientRect();
        return Math.abs(mark.left - tab.left) < 1 && Math.abs(mark.width - tab.width) < 1;
      },
      null,
      WAIT,
    );
    const overflow = () =>
      page.evaluate(() => {
        const main = document.querySelector("main");
        return main.scrollWidth - main.clientWidth;
      });
    assert.equal(await overflow(), 0, `${viewport.width}: the page area overflows`);
    // Five digits: the strip is laid out anew for a longer count.
    const cut = await page.getByRole("tab").evaluateAll((all) => {
      all[2].lastElementChild.textContent = "20000";
      all[3].lastElementChild.textContent = "15000";
      return all.filter((t) => t.scrollWidth > t.clientWidth + 1).map((t) => t.textContent);
    });
    assert.deepEqual(cut, [], `${viewport.width}: five digits are cut`);
    assert.equal(await overflow(), 0, `${viewport.width}: the page area overflows with five digits`);
    // The selected tab's label and count keep room inside its highlight.
    const room = await page.getByRole("tab", { name: /Завершённые/ }).evaluate((tab) => {
      const box = tab.getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(tab);
      const text = range.getBoundingClientRect();
      return Math.min(text.left - box.left, box.right - text.right);
    });
    assert.ok(room >= 6, `${viewport.width}: the count touches the highlight's edge (${room} px of room)`);
    if (viewport.width === 960) await screenshot(page, "downloads-tab-counts");
    await page.close();
  }
});

test("at the smallest window the settings save bar leaves no text showing beneath it", async () => {
  const page = await open_page(browser(), { viewport: { width: 960, height: 620 } });
  await nav(page, "Настройки").click();
  await page.getByRole("heading", { name: "Поведение" }).waitFor(WAIT);
  await page.getByText("Изменения применяются после сохранения").waitFor(WAIT);
  const max = await page.getByRole("main").evaluate((el) => el.scrollHeight - el.clientHeight);
  assert.ok(max > 200);
  for (const top of [0, 60, 150, 230, max - 200]) {
    const shows = await page.getByRole("main").evaluate((main, y) => {
      main.scrollTo(0, y);
      const bar = [...main.querySelectorAll("button")].find((b) => b.textContent === "Сохранить").parentElement;
      const below = bar.getBoundingClientRect();
      const end = main.getBoundingClientRect().bottom;
      const seen = [];
      for (let py = below.bottom + 1; py < end - 1; py += 3)
        for (let px = below.left + 4; px < below.right - 4; px += 40) {
          const hit = document.elementFromPoint(px, py);
          const covered = hit && hit.contains(bar) && getComputedStyle(hit).position === "sticky";
          if (!covered) seen.push(`${hit?.tagName}.${hit?.className} at ${Math.round(px)},${Math.round(py)}`);
        }
      return seen;
    }, top);
    assert.deepEqual(shows.slice(0, 3), [], `scrolled to ${top}`);
  }
  await page.getByRole("main").evaluate((main) => main.scrollTo(0, 150));
  await screenshot(page, "settings-small-bar");
  await page.close();
});

test("the close button is not left red when the window comes back from the tray", async () => {
  const page = await open_page(browser());
  const close = page.getByRole("group", { name: "Управление окном" }).getByRole("button", { name: "Закрыть" });
  const red = () => close.evaluate((b) => getComputedStyle(b).backgroundColor === "rgb(229, 72, 77)");
  await close.hover();
  await page.waitForFunction((b) => getComputedStyle(b).backgroundColor === "rgb(229, 72, 77)", await close.elementHandle(), WAIT);
  // Hidden to the tray under the pointer, shown again later: the pointer
  // never left the button as far as the page knows.
  await page.evaluate(() => {
    window.dispatchEvent(new Event("blur"));
    window.dispatchEvent(new Event("focus"));
  });
  await page.waitForFunction((b) => getComputedStyle(b).backgroundColor !== "rgb(229, 72, 77)", await close.elementHandle(), WAIT);
  assert.equal(await red(), false);
  // A pointer that moves over it again makes it red again.
  await page.mouse.move(10, 300);
  await close.hover();
  await page.waitForFunction((b) => getComputedStyle(b).backgroundColor === "rgb(229, 72, 77)", await close.elementHandle(), WAIT);
  await page.close();
});
