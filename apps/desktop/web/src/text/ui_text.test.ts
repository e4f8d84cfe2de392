import { describe, expect, it } from "vitest";
import { HISTORY_PERIODS, HISTORY_STATUSES, UiText } from "./ui_text";

function leaves(value: unknown, path: string, out: [string, string][]): [string, string][] {
  if (typeof value === "string") out.push([path, value]);
  else if (Array.isArray(value)) value.forEach((v, i) => leaves(v, `${path}[${i}]`, out));
  else if (typeof value === "object" && value !== null)
    for (const [k, v] of Object.entries(value)) leaves(v, path ? `${path}.${k}` : k, out);
  return out;
}

describe("UiText rules", () => {
  it.each([
    [0, "очередь пуста"],
    [1, "ещё 1 в очереди"],
    [12, "ещё 12 в очереди"],
  ])("overview.stats.queuedHint(%i)", (n, text) => {
    expect(UiText.overview.stats.queuedHint(n)).toBe(text);
  });

  it.each([
    [1, "Идёт 1 загрузка"],
    [2, "Идут 2 загрузки"],
    [4, "Идут 4 загрузки"],
    [5, "Идут 5 загрузок"],
    [21, "Идут 21 загрузок"],
    [22, "Идут 22 загрузок"],
  ])("mini.running(%i)", (n, text) => {
    expect(UiText.mini.running(n)).toBe(text);
  });

  it.each([
    ["FFmpeg", "ffmpeg", "Скачать FFmpeg (≈115 МБ)"],
    ["yt-dlp", "ytDlp", "Скачать yt-dlp (≈23 МБ)"],
    ["ffprobe", "ffprobe", "Скачать ffprobe (≈115 МБ)"],
    ["aria2", "aria2", "Скачать aria2"],
  ])("tools.download(%s, %s)", (name, kind, text) => {
    expect(UiText.tools.download(name, kind)).toBe(text);
  });

  it("tools.neededText words yt-dlp apart and FFmpeg for the rest", () => {
    expect(UiText.tools.neededText("ytDlp")).toMatch(/^Ссылки YouTube/);
    expect(UiText.tools.neededText("ffprobe")).toBe(UiText.tools.neededText("ffmpeg"));
    expect(UiText.tools.neededText("ffprobe")).toMatch(/^FFmpeg понадобится/);
  });

  it.each<[string, string]>([
    [UiText.inspector.protectionDrm("playReady"), "DRM (PlayReady) - скачивание невозможно, RUROV не обходит защиту"],
    [UiText.inspector.added("Клип"), "Добавлено в очередь: Клип"],
    [UiText.downloads.imported(3), "Добавлено задач: 3"],
    // The limit is one budget of all downloads, yt-dlp's included, and a
    // saved change reaches the running ones at once.
    [
      UiText.settings.speedLimitYtdlp,
      "Один на все загрузки вместе, включая сайты через yt-dlp. Новый лимит действует сразу после сохранения.",
    ],
    [UiText.history.clearing(120, 20000), "Очищаю историю: 120 из 20000"],
    [UiText.history.clearFailed(2, "Задача не найдена"), "Не удалось убрать записей: 2. Задача не найдена"],
    [UiText.downloads.of("1.0 МБ", "~2.0 МБ"), "1.0 МБ из ~2.0 МБ"],
    [UiText.downloads.parts(3, 10), "части 3 из 10"],
    [UiText.downloads.eta("1:05"), "осталось 1:05"],
    [UiText.mini.queued(1000), "В очереди: 1000"],
    [UiText.browser.registered("Firefox"), "Зарегистрировано для Firefox"],
    [UiText.browser.hostMissing, "rurov-host не найден рядом с RUROV - переустановите RUROV"],
    [UiText.browser.noFolder, "Папка расширения не найдена - переустановите RUROV"],
    [UiText.tools.updateTo("2026.01.01"), "Обновить до 2026.01.01"],
    [UiText.tools.neededTitle("yt-dlp"), "Для этого сайта нужен yt-dlp"],
    [UiText.appUpdate.available("0.2.0"), "Доступна версия 0.2.0"],
    [UiText.appUpdate.current("0.1.12"), "Установлена версия 0.1.12"],
    [UiText.appUpdate.badge("0.2.0"), "Доступно обновление RUROV 0.2.0"],
    [UiText.appUpdate.countdown("0.2.0", 15), "RUROV 0.2.0 установится через 15 с"],
    [UiText.appUpdate.waiting("0.2.0"), "RUROV 0.2.0 установится, когда закончатся загрузки"],
  ])("%s", (actual, expected) => {
    expect(actual).toBe(expected);
  });

  it("orders the History filters as their selects show them", () => {
    expect(HISTORY_PERIODS).toEqual([
      ["all", "За всё время"],
      ["today", "За сутки"],
      ["week", "За неделю"],
      ["month", "За месяц"],
    ]);
    expect(HISTORY_STATUSES.map(([, text]) => text)).toEqual(["Любой итог", "Готово", "Ошибка", "Отменена"]);
  });

  it("has the looked-up sub-tables complete", () => {
    expect(Object.keys(UiText.nav)).toEqual(["overview", "downloads", "inspector", "history", "browser", "settings"]);
    expect(Object.keys(UiText.downloads.tabs)).toEqual(["active", "queued", "completed", "failed", "paused"]);
    expect(Object.keys(UiText.downloads.empty)).toEqual(Object.keys(UiText.downloads.tabs));
    expect(Object.keys(UiText.downloads.status)).toEqual([
      "queued",
      "downloading",
      "processing",
      "paused",
      "completed",
      "failed",
      "canceled",
    ]);
    expect(Object.keys(UiText.inspector.kind)).toEqual(["videoAudio", "videoOnly", "audioOnly"]);
    expect(UiText.browser.steps).toHaveLength(4);
  });

  it("keeps the typography: one-character ellipsis, spaced hyphen, no em dash or no-break space", () => {
    const all = leaves(UiText, "", []);
    expect(all.length).toBeGreaterThan(150);
    for (const [path, text] of all) {
      expect(text, path).not.toMatch(/\.\.\.|[\u2013\u2014\u00a0]/u);
      expect(text, path).not.toMatch(/[^\s-]-\s|\s-[^\s-]/u);
    }
    for (const text of [UiText.downloads.importQueue, UiText.tools.pickFile, UiText.settings.change, UiText.appUpdate.checking]) {
      expect(text.endsWith("…")).toBe(true);
    }
    expect(UiText.inspector.protectionClear).toBe("Нет - файл доступен для загрузки");
  });
});
