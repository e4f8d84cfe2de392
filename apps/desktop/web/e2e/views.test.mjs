// Settings, browser and mini-panel views against the stand-in core.

import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, nav, open_page, screenshot, shared_browser } from "./harness.mjs";

const WAIT = { timeout: 15_000 };
const browser = shared_browser();

async function open_settings(page) {
  await nav(page, "Настройки").click();
  await page.getByRole("heading", { name: "Поведение" }).waitFor(WAIT);
}

test("saving settings: dirty state, normalised values and the notice", async () => {
  const page = await open_page(browser(), { preset: { updatesEnabled: true } });
  await open_settings(page);
  const bar = page.getByText("Изменения применяются после сохранения");
  await bar.waitFor(WAIT);
  const save = page.getByRole("button", { name: "Сохранить" });
  assert.equal(await save.isDisabled(), true);

  // A switch on and off again leaves nothing to save.
  const notify = page.getByRole("switch", { name: "Уведомления" });
  await notify.click();
  await page.getByText("Есть несохранённые изменения").waitFor(WAIT);
  await notify.click();
  await bar.waitFor(WAIT);

  // The speed limit: on at 2048, typed values normalised when committed.
  await page.getByRole("switch", { name: "Ограничение скорости" }).click();
  const limit = page.getByRole("spinbutton", { name: "Ограничение скорости" });
  assert.equal(await limit.inputValue(), "2048");
  await limit.fill("12.9");
  await limit.press("Enter");
  assert.equal(await limit.inputValue(), "12");
  await limit.fill("-5");
  await limit.blur();
  assert.equal(await limit.inputValue(), "12");
  await limit.fill("20000000");
  await limit.press("Enter");
  assert.equal(await limit.inputValue(), "10000000");

  await page.getByRole("combobox", { name: "Одновременных загрузок" }).selectOption("5");
  await page.getByRole("switch", { name: "Следить за буфером обмена" }).click();
  await page.getByText("Есть несохранённые изменения").waitFor(WAIT);
  await screenshot(page, "settings");
  await save.click();
  await page.getByText("Настройки сохранены").waitFor(WAIT);
  const [saved] = await calls(page, "save_settings");
  assert.equal(saved.args.settings.speedLimitKbps, 10_000_000);
  assert.equal(saved.args.settings.maxConcurrent, 5);
  assert.equal(saved.args.settings.clipboardMonitor, false);
  assert.equal(await save.isDisabled(), true);
  // The notice lasts 2200 ms, then the bar goes back to its hint.
  await bar.waitFor(WAIT);
  await page.close();
});

test("a tool install shows its progress and phases, then the new status", async () => {
  const page = await open_page(browser(), {
    preset: {
      installStepMs: 100,
      installHoldAfter: 2, // after "2.0 МБ из 4.0 МБ" until the test releases it
      tools: [
        { tool: "ytDlp", path: "/usr/bin/yt-dlp", source: "system", version: "2023.03.04", problem: null },
        { tool: "ffmpeg", path: null, source: null, version: null, problem: null },
        { tool: "ffprobe", path: null, source: null, version: null, problem: null },
      ],
    },
  });
  await open_settings(page);
  await page.getByText("Не установлен").waitFor(WAIT);
  const install = page.getByRole("button", { name: /Скачать FFmpeg \(≈115 МБ\)/ });
  await install.click();
  assert.equal(await install.getAttribute("aria-busy"), "true");
  const bar = page.getByRole("progressbar", { name: /^Скачивание: 2\.0 МБ из 4\.0 МБ$/ });
  await bar.waitFor(WAIT);
  assert.equal(await bar.getAttribute("aria-valuenow"), "50");
  await screenshot(page, "settings-install");
  await page.evaluate(() => window.__core.releaseInstall());
  await page.getByText("Установлен RUROV").waitFor(WAIT);
  assert.equal(await page.getByRole("button", { name: /Скачать FFmpeg/ }).count(), 0);
  await page.close();
});

test("the browser view lists the bridge checks and the steps", async () => {
  const page = await open_page(browser());
  await nav(page, "Браузер").click();
  await page.getByText("Канал связи RUROV с браузером").waitFor(WAIT);
  await page.getByText("Зарегистрировано для Firefox").waitFor(WAIT);
  await page.getByText("/opt/rurov/rurov-host").waitFor(WAIT);
  assert.equal(await page.getByRole("main").locator("ol > li").count(), 4);
  await screenshot(page, "browser");
  await page.close();
});

test("the mini panel: rows, counts, pin toggle and pause", async () => {
  const now = Date.now();
  const page = await open_page(browser(), {
    mini: true,
    viewport: { width: 388, height: 520 },
    preset: {
      taskList: [
        { title: "Скачивается сейчас", status: "downloading", priority: 1, bytesDone: 20 * 1048576 },
        { title: "Поставлено на паузу", status: "paused", priority: 5, bytesDone: 10 * 1048576 },
        { title: "Ждёт очереди", status: "queued" },
        { title: "Готовый файл", status: "completed", completedAt: now - 1000, bytesTotal: 734003200 },
      ],
    },
  });
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains("mini")), true);
  const rows = page.locator("ul > li");
  await rows.first().waitFor(WAIT);
  assert.deepEqual(await rows.locator("span[data-tip]").allTextContents(), ["Поставлено на паузу", "Скачивается сейчас"]);
  await page.getByText("В очереди: 1").waitFor(WAIT);
  await page.getByText("Идёт 1 загрузка").waitFor(WAIT);
  await page.getByText("Недавно скачано").waitFor(WAIT);
  await page.evaluate(() => window.__core.advance("t1", 30 * 1048576, 5 * 1048576));
  await page.getByText("5.0 МБ/с").first().waitFor(WAIT);

  const pin = page.getByRole("button", { name: "Закрепить поверх окон" });
  assert.equal(await pin.getAttribute("aria-pressed"), "false");
  await pin.click();
  const unpin = page.getByRole("button", { name: "Открепить - прятать, когда панель не в фокусе" });
  assert.equal(await unpin.getAttribute("aria-pressed"), "true");
  await page.waitForFunction(() => window.__core.pinned === true, null, WAIT);
  // The shell unpinning it (tray click) reaches the panel as an event.
  await page.evaluate(() => {
    window.__core.pinned = false;
    window.__core.emit("mini://pinned", { pinned: false });
  });
  await page.getByRole("button", { name: "Закрепить поверх окон" }).waitFor(WAIT);
  await screenshot(page, "mini");

  await rows.filter({ hasText: "Скачивается сейчас" }).getByRole("button", { name: "Пауза" }).click();
  await rows.filter({ hasText: "Скачивается сейчас" }).getByText("На паузе").waitFor(WAIT);
  await page.getByText("Скорость появится, когда начнётся загрузка").waitFor(WAIT);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("the mini panel: a running row's figures are read whole at the panel's width, none under its button", async () => {
  const MiB = 1048576;
  // The real panel's list shows its 10 px scrollbar once it scrolls, which
  // the test browser hides: the rows get that much less room here too.
  const page = await open_page(browser(), {
    mini: true,
    viewport: { width: 388 - 10, height: 520 },
    preset: {
      taskList: [
        { title: "Большой файл", status: "downloading", bytesDone: 4.2 * MiB, bytesTotal: 200 * MiB },
        { title: "Второй файл на паузе", status: "paused", bytesDone: 1.5 * MiB, bytesTotal: 1536 * MiB },
        // Enough rows for the list to scroll: its scrollbar takes from the rows' width.
        ...Array.from({ length: 5 }, (_, i) => ({ title: `Ещё файл ${i}`, status: "paused", bytesDone: MiB })),
      ],
    },
  });
  const row = page.locator("ul > li").filter({ hasText: "Большой файл" });
  await row.waitFor(WAIT);
  await page.evaluate(
    ([MiB]) =>
      window.__core.emit("downloads://progress", [
        {
          id: "t1",
          bytesDone: 4.2 * MiB,
          bytesTotal: 200 * MiB,
          totalEstimated: false,
          speed: 292.5 * 1024,
          etaSecs: 686,
          partsDone: 0,
          partsTotal: 0,
          stage: "download",
          stageDone: 0,
          stageTotal: 0,
        },
      ]),
    [MiB],
  );
  await row.getByText("осталось 11:26").waitFor(WAIT);
  await screenshot(page, "mini-running");
  for (const name of ["Большой файл", "Второй файл на паузе"]) {
    const seen = await page
      .locator("ul > li")
      .filter({ hasText: name })
      .evaluate((li) => {
        const box = (el) => el.getBoundingClientRect();
        const button = li.querySelector("button");
        const b = button ? box(button) : null;
        const line = li.lastElementChild.firstElementChild;
        return [...line.children].map((part) => {
          const r = box(part);
          return {
            text: part.textContent,
            // Within the line's own box (nothing cut off at its end) and
            // clear of the button (nothing drawn beneath it).
            inside: r.left >= box(line).left - 0.5 && r.right <= box(line).right + 0.5 && part.scrollWidth <= part.clientWidth + 0.5,
            clear: !b || r.right <= b.left || r.left >= b.right || r.bottom <= b.top || r.top >= b.bottom,
          };
        });
      });
    const texts = seen.map((p) => p.text);
    assert.ok(texts.length >= 2, `${name}: the figures ${texts}`);
    for (const part of seen) assert.ok(part.inside && part.clear, `${name}: "${part.text}" is cut or under the button`);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("«Повторить» on a task the core cannot read says why, and the task stays", async () => {
  const unreadable = "Задача сохранена в формате, который эта версия не может прочитать";
  const page = await open_page(browser(), {
    preset: {
      taskList: [{ id: "old", title: "Старая задача", status: "failed", error: unreadable }],
      unreadable: ["old"],
    },
  });
  await nav(page, "Загрузки").click();
  await page.getByRole("tab", { name: /Ошибки\s*1/ }).click();
  const row = page.getByRole("listitem").filter({ hasText: "Старая задача" });
  await row.getByRole("button", { name: "Повторить" }).click();
  await page
    .getByRole("alert")
    .filter({ hasText: "Задачу нельзя повторить: она сохранена в формате, который эта версия не может прочитать." })
    .waitFor(WAIT);
  await row.getByText(unreadable).waitFor(WAIT);
  assert.deepEqual(
    (await calls(page, "resume_task")).map((c) => c.args),
    [{ id: "old" }],
  );
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("downloads tabs: canceled among errors, the no-resume warning, import count", async () => {
  const page = await open_page(browser(), {
    preset: {
      dialogAnswer: "/home/user/rurov-queue.json",
      importCount: 3,
      taskList: [
        { title: "Отменённая", status: "canceled", error: "Отменено пользователем" },
        { title: "Без докачки", status: "paused", plan: { type: "http", supportsRange: false }, bytesDone: 1e6 },
        { title: "Поток HLS", status: "paused", plan: { type: "hls" }, bytesDone: 1e6 },
      ],
    },
  });
  await page
    .getByRole("navigation", { name: "Разделы" })
    .getByRole("button", { name: /^Загрузки/ })
    .click();
  await page.getByText("Нет активных загрузок").waitFor(WAIT);
  await page.getByRole("tab", { name: /Ошибки\s*1/ }).click();
  const canceled = page.getByRole("listitem").filter({ hasText: "Отменённая" });
  await canceled.getByText("Отменено пользователем").waitFor(WAIT);
  assert.deepEqual(await canceled.getByRole("button").evaluateAll((b) => b.map((x) => x.getAttribute("aria-label"))), [
    "Убрать из списка",
  ]);

  await page.getByRole("tab", { name: /На паузе\s*2/ }).click();
  const warning = "Сервер не поддерживает докачку - после паузы загрузка начнётся заново.";
  await page.getByRole("listitem").filter({ hasText: "Без докачки" }).getByText(warning).waitFor(WAIT);
  assert.equal(await page.getByRole("listitem").filter({ hasText: "Поток HLS" }).getByText(warning).count(), 0);

  await page.getByRole("button", { name: "Импорт…" }).click();
  await page.getByText("Добавлено задач: 3").waitFor(WAIT);
  const [imported] = await calls(page, "import_queue");
  assert.deepEqual(imported.args, { path: "/home/user/rurov-queue.json", report: true });
  await page.close();
});
