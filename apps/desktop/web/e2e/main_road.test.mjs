// The page's main road against the stand-in core: paste a link, analyse,
// choose, start, follow the task to the end; the failure block, the DRM
// case, the recovery card and the history filter.

import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, nav, open_page, open_view, screenshot, shared_browser } from "./harness.mjs";
import { DRM_INFO, DRM_LINK, HLS_INFO, HLS_LINK, UNSUPPORTED_ERROR, YT_LINK } from "./media.mjs";

const WAIT = { timeout: 15_000 };
const browser = shared_browser();

async function analyse(page, link) {
  const field = page.getByRole("textbox", { name: "Ссылка на видео" });
  await field.fill(link);
  await page.getByRole("button", { name: "Анализ", exact: true }).click();
}

test("an https poster is shown only as the image the core fetched", async () => {
  const poster = "https://media.example/poster.jpg";
  const page = await open_page(browser(), {
    preset: { analyses: { [HLS_LINK]: { ok: { ...HLS_INFO, thumbnailUrl: poster } } } },
  });
  const outside = [];
  page.on("request", (r) => {
    if (!r.url().startsWith("http://rurov.test")) outside.push(r.url());
  });
  await analyse(page, HLS_LINK);
  const img = page.getByRole("img", { name: `Превью: ${HLS_INFO.title}` });
  await img.waitFor(WAIT);
  assert.match(await img.getAttribute("src"), /^data:image\/png;base64,/);
  assert.deepEqual((await calls(page, "fetch_poster")).map((c) => c.args), [{ url: poster }]);
  assert.deepEqual(outside.filter((u) => !u.startsWith("data:")), []);
  await page.close();
});

test("main road from an empty queue to an opened folder", async () => {
  const page = await open_page(browser(), { preset: { analyses: { [HLS_LINK]: { ok: HLS_INFO } } } });
  await page.getByText("Готов", { exact: true }).waitFor(WAIT);
  await page.getByText("0.1.12").waitFor(WAIT);
  await screenshot(page, "overview-empty");

  await analyse(page, `  ${HLS_LINK} `);
  await page.getByRole("heading", { name: "Инспектор", level: 1 }).waitFor(WAIT);
  await page.getByRole("heading", { name: HLS_INFO.title }).waitFor(WAIT);
  // AES-128 is named, the http poster is never loaded, the duration shows.
  await page.getByText("AES-128 (стандартное шифрование HLS, поддерживается)").waitFor(WAIT);
  assert.equal(await page.locator("img").count(), 0);
  await page.getByText("1:02:05").waitFor(WAIT);
  // A TS video with FFmpeg installed defaults to MP4.
  const format = page.getByRole("combobox", { name: "Формат файла" });
  await page.waitForFunction(
    () => document.querySelector('select[aria-label="Формат файла"]')?.value === "mp4",
    null,
    WAIT,
  );
  await screenshot(page, "inspector");

  await page.getByRole("radio", { name: /720p/ }).click();
  await page.getByRole("combobox", { name: "Аудиодорожка" }).selectOption("en");
  await format.selectOption("mkv");
  await page.getByRole("button", { name: /^Скачать/ }).click();
  await page.getByText(`Добавлено в очередь: ${HLS_INFO.title}`).waitFor(WAIT);
  const [start] = await calls(page, "start_download");
  assert.equal(start.args.url, `  ${HLS_LINK} `); // the link as the user gave it
  assert.deepEqual(start.args.selection, { variantId: "v720", audioTrackId: "en", output: "mkv" });

  await page.getByRole("button", { name: "Открыть загрузки" }).click();
  await page.getByRole("heading", { name: "Загрузки", level: 1 }).waitFor(WAIT);
  const row = page.getByRole("listitem").filter({ hasText: HLS_INFO.title });
  await row.getByText("Загрузка", { exact: true }).waitFor(WAIT);
  const id = await page.evaluate(() => [...window.__core.tasks.keys()][0]);
  await page.evaluate((i) => window.__core.advance(i, 160 * 1048576, 3 * 1048576), id);
  await row.getByText("160.0 МБ из 401.0 МБ").waitFor(WAIT);
  await row.getByText("3.0 МБ/с").waitFor(WAIT);
  await page.getByRole("navigation", { name: "Разделы" }).getByText("1", { exact: true }).waitFor(WAIT);
  await screenshot(page, "downloads");

  // A paused task leaves the active tab for the paused one, and comes back.
  await row.getByRole("button", { name: "Пауза" }).click();
  await page.getByRole("tab", { name: /На паузе\s*1/ }).click();
  await row.getByText("На паузе", { exact: true }).waitFor(WAIT);
  await row.getByRole("button", { name: "Продолжить" }).click();
  // Queued again, as the core does; its scheduler then starts it.
  await page.getByRole("tab", { name: /В очереди\s*1/ }).waitFor(WAIT);
  await page.evaluate((i) => window.__core.start(i), id);
  await page.getByRole("tab", { name: /Активные\s*1/ }).waitFor(WAIT);
  await page.getByRole("tab", { name: /Активные/ }).click();
  await row.getByText("Загрузка", { exact: true }).waitFor(WAIT);

  await page.evaluate((i) => window.__core.complete(i), id);
  await page.getByRole("tab", { name: /Завершённые\s*1/ }).click();
  await row.getByText("Готово", { exact: true }).waitFor(WAIT);
  await row.getByRole("button", { name: "Открыть папку" }).click();
  await page.waitForFunction(() => window.__core.calls.some((c) => c.cmd === "open_task_folder"), null, WAIT);
  const [open] = await calls(page, "open_task_folder");
  assert.deepEqual(open.args, { id });

  await nav(page, "Обзор").click();
  await page.getByText("Последние файлы").waitFor(WAIT);
  await page.getByText("Последний анализ").waitFor(WAIT);
  await screenshot(page, "overview");
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("an unsupported link shows the failure with its diagnostics", async () => {
  const page = await open_page(browser(), {
    preset: { analyses: { "https://example.com/page": { err: UNSUPPORTED_ERROR } } },
  });
  await analyse(page, "https://example.com/page");
  const alert = page.getByRole("alert").filter({ hasText: "Источник не поддерживается" });
  await alert.waitFor(WAIT);
  assert.equal(await page.getByRole("textbox", { name: "Ссылка на видео" }).getAttribute("aria-invalid"), "true");
  const steps = page.locator("details ol li");
  assert.equal(await steps.first().isVisible(), false); // closed at first
  await page.getByText("Подробности").click();
  assert.deepEqual(await steps.allTextContents(), UNSUPPORTED_ERROR.error.diagnostics.steps);
  await screenshot(page, "overview-failure");

  // An empty field goes to the core too, whose input error is shown.
  await page.evaluate(() => {
    window.__core.analyses[""] = { err: { kind: "input", error: { reason: "empty" } } };
  });
  await analyse(page, "");
  await page.getByText("Вставьте ссылку на видео", { exact: true }).waitFor(WAIT);
  assert.equal(await page.locator("details").count(), 0);
  await page.close();
});

test("DRM media show the warning and the plain variant list, no download", async () => {
  const page = await open_page(browser(), { preset: { analyses: { [DRM_LINK]: { ok: DRM_INFO } } } });
  await analyse(page, DRM_LINK);
  await page.getByText("DRM (Widevine) - скачивание невозможно, RUROV не обходит защиту").waitFor(WAIT);
  await page.getByText("Доступные варианты").waitFor(WAIT);
  assert.equal(await page.getByRole("button", { name: /^Скачать/ }).count(), 0);
  assert.equal(await page.getByRole("radio").count(), 0);
  await page.getByText("DASH · 2160p").waitFor(WAIT);
  await screenshot(page, "inspector-drm");
  await page.close();
});

test("a broken database shows the recovery card until recovery succeeds", async () => {
  const page = await open_page(browser(), {
    preset: {
      startupError: { message: "file is not a database", dbPath: "/home/user/.local/share/rurov/rurov.db" },
      recoverError: { kind: "store", error: "disk I/O error" },
    },
  });
  await page.getByRole("heading", { name: "Не удалось открыть базу данных RUROV" }).waitFor(WAIT);
  await page.getByText("/home/user/.local/share/rurov/rurov.db").waitFor(WAIT);
  await page.getByText("file is not a database").waitFor(WAIT);
  await screenshot(page, "recovery");
  assert.equal((await calls(page, "list_tasks")).length, 0);

  const button = page.getByRole("button", { name: "Создать новую базу" });
  await button.click();
  await page.getByRole("alert").filter({ hasText: "Ошибка хранилища: disk I/O error" }).waitFor(WAIT);

  await page.evaluate(() => {
    window.__core.recoverError = null;
  });
  await button.click();
  await page.getByRole("navigation", { name: "Разделы" }).waitFor(WAIT);
  await page.waitForFunction(() => window.__core.calls.some((c) => c.cmd === "list_tasks"), null, WAIT);
  const names = (await calls(page)).map((c) => c.cmd);
  assert.ok(names.indexOf("list_tasks") > names.indexOf("recover_database"));
  await page.close();
});

test("the history filter narrows by text, period and result", async () => {
  const now = Date.now();
  const day = 86_400_000;
  const page = await open_page(browser(), {
    preset: {
      taskList: [
        {
          title: "Лекция по физике",
          status: "completed",
          provider: "hls",
          completedAt: now - 2 * day,
          bytesDone: 5e8,
          bytesTotal: 5e8,
        },
        {
          title: "Концерт",
          status: "failed",
          provider: "ytdlp",
          completedAt: null,
          updatedAt: now - 3600_000,
          error: "Сетевая ошибка: timeout",
        },
        { title: "Старый ролик", status: "completed", provider: "http", completedAt: now - 40 * day },
        { title: "Идёт сейчас", status: "downloading" },
      ],
    },
  });
  await open_view(page, "История");
  const rows = page.getByRole("main").getByRole("listitem");
  await rows.first().waitFor(WAIT);
  assert.deepEqual(await rows.locator("span[data-tip]").allTextContents(), [
    "Концерт",
    "Лекция по физике",
    "Старый ролик",
  ]);
  assert.deepEqual(await page.getByRole("combobox", { name: "Источник" }).locator("option").allTextContents(), [
    "Все источники",
    "HLS",
    "Прямая ссылка",
    "Видеохостинг · yt-dlp",
  ]);
  await screenshot(page, "history");

  await page.getByRole("searchbox", { name: "Поиск по истории" }).fill("  ЛЕКЦИЯ ");
  await page.waitForFunction(() => document.querySelectorAll("main li").length === 1, null, WAIT);
  await page.getByRole("searchbox", { name: "Поиск по истории" }).fill("");
  await page.getByRole("combobox", { name: "Период" }).selectOption("week");
  await page.waitForFunction(() => document.querySelectorAll("main li").length === 2, null, WAIT);
  await page.getByRole("combobox", { name: "Итог" }).selectOption("failed");
  await page.waitForFunction(() => document.querySelectorAll("main li").length === 1, null, WAIT);
  await rows.getByText("Сетевая ошибка: timeout").waitFor(WAIT);
  // A failed task offers no "open file".
  assert.equal(await rows.getByRole("button", { name: "Открыть файл" }).count(), 0);
  await page.getByRole("combobox", { name: "Итог" }).selectOption("canceled");
  await page.getByText("Ничего не найдено").waitFor(WAIT);
  await page.close();
});

test("a missing tool is offered in place and the road goes on once it is installed", async () => {
  const videoOnly = {
    ...HLS_INFO,
    sourceUrl: YT_LINK,
    provider: "ytdlp",
    variants: [{ ...HLS_INFO.variants[0], id: "vo", kind: "videoOnly", container: "mp4" }],
  };
  const page = await open_page(browser(), {
    preset: {
      installStepMs: 50,
      analyses: { [YT_LINK]: { needs: "ytDlp", ok: videoOnly } },
      tools: [
        { tool: "ytDlp", path: null, source: null, version: null, problem: null },
        { tool: "ffmpeg", path: null, source: null, version: null, problem: null },
        { tool: "ffprobe", path: null, source: null, version: null, problem: null },
      ],
    },
  });
  await analyse(page, YT_LINK);
  await page.getByText("Для этого сайта нужен yt-dlp").waitFor(WAIT);
  assert.equal(await page.getByRole("alert").count(), 0); // the card stands instead of the error line
  await screenshot(page, "overview-tool-card");
  await page.getByRole("button", { name: "Скачать yt-dlp (≈23 МБ)" }).click();
  // Installed: the same input is analysed again and the inspector opens.
  await page.getByRole("heading", { name: "Инспектор", level: 1 }).waitFor(WAIT);
  assert.equal((await calls(page, "analyze_url")).length, 2);

  // A picture without sound from yt-dlp needs FFmpeg even as "original".
  const start = page.getByRole("button", { name: "Скачать", exact: true });
  await page.getByText("Для этого формата нужен FFmpeg").waitFor(WAIT);
  assert.equal(await start.isDisabled(), true);
  assert.equal(await page.getByRole("combobox", { name: "Формат файла" }).inputValue(), "original");
  await page.getByRole("button", { name: /Скачать FFmpeg/ }).click();
  await page.getByText("Для этого формата нужен FFmpeg").waitFor({ state: "detached", ...WAIT });
  assert.equal(await start.isDisabled(), false);
  await start.click();
  await page.getByText(/^Добавлено в очередь: /).waitFor(WAIT);
  const [call] = await calls(page, "start_download");
  assert.deepEqual(call.args.selection, { variantId: "vo", audioTrackId: null, output: "original" });
  await page.close();
});
