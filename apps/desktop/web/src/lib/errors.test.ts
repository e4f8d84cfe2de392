import { describe, expect, it } from "vitest";
import { invoke_command } from "./commands";
import { RurovError, error_text, install_error_text, is_engine_error } from "./errors";
import { fresh_host } from "./test_support";
import type { EngineError } from "./types";

const provider = (error: object) => ({ kind: "provider", error }) as EngineError;

describe("error_text", () => {
  it.each<[string, unknown, string]>([
    ["input empty", { kind: "input", error: { reason: "empty" } }, "Вставьте ссылку на видео"],
    ["input invalid", { kind: "input", error: { reason: "invalid" } }, "Это не похоже на ссылку"],
    [
      "unsupported scheme",
      { kind: "input", error: { reason: "unsupportedScheme", detail: "ftp" } },
      "Схема «ftp» не поддерживается - нужна ссылка http(s)",
    ],
    [
      "local address",
      { kind: "input", error: { reason: "localAddressBlocked" } },
      "Локальные и внутренние адреса не поддерживаются",
    ],
    [
      "unsupported",
      provider({ kind: "unsupported", reason: "Источник не поддерживается", diagnostics: { steps: ["a"] } }),
      "Источник не поддерживается",
    ],
    ["needs auth", provider({ kind: "needsAuth", hint: "Войдите на сайт" }), "Войдите на сайт"],
    ["forbidden", provider({ kind: "forbidden", status: 403 }), "Доступ запрещён (HTTP 403)"],
    ["expired", provider({ kind: "expired" }), "Ссылка устарела - получите новую на странице видео"],
    [
      "drm unknown",
      provider({ kind: "drm", system: "unknown" }),
      "Видео защищено DRM (неизвестная система) - скачивание невозможно",
    ],
    ["drm widevine", provider({ kind: "drm", system: "widevine" }), "Видео защищено DRM (Widevine) - скачивание невозможно"],
    ["network", provider({ kind: "network", message: "timeout" }), "Сетевая ошибка: timeout"],
    ["parse", provider({ kind: "parse", message: "bad xml" }), "Не удалось разобрать ответ источника: bad xml"],
    [
      "tool missing ffmpeg",
      provider({ kind: "toolMissing", tool: "ffmpeg" }),
      "Для этого сайта нужен FFmpeg - он ещё не установлен",
    ],
    [
      "tool missing outside the table",
      provider({ kind: "toolMissing", tool: "aria2" }),
      "Для этого сайта нужен aria2 - он ещё не установлен",
    ],
    ["store", { kind: "store", error: "disk full" }, "Ошибка хранилища: disk full"],
    ["plain text", "Задача не найдена", "Задача не найдена"],
    ["error without engine object", new Error("boom"), "boom"],
    ["object with message", { message: "shell said no" }, "shell said no"],
    ["unknown reason falls to text", { kind: "input", error: { reason: "other" } }, "[object Object]"],
    ["number", 42, "42"],
    ["null", null, "null"],
  ])("%s", (_name, value, text) => {
    expect(error_text(value)).toBe(text);
  });

  it("words a RurovError as its message and keeps the engine object whole", () => {
    const engine = provider({ kind: "unsupported", reason: "Нет", diagnostics: { steps: ["x", "y"] } });
    const error = new RurovError(engine);
    expect(error.name).toBe("RurovError");
    expect(error.message).toBe("Нет");
    expect(error_text(error)).toBe(error.message);
    expect(error.engine).toBe(engine);
  });
});

describe("install_error_text", () => {
  it.each<[unknown, string]>([
    [{ kind: "network", detail: "HTTP 404" }, "Ошибка сети при скачивании: HTTP 404"],
    [
      { kind: "checksum", expected: "aa", actual: "bb" },
      "Контрольная сумма не совпала - файл повреждён или подменён, установка отменена",
    ],
    [{ kind: "archive", detail: "truncated" }, "Не удалось распаковать архив: truncated"],
    [{ kind: "io", detail: "read-only" }, "Ошибка записи файла: read-only"],
    [{ kind: "noChecksum" }, "Источник не опубликовал контрольную сумму - установка отменена"],
    ["Установка уже идёт", "Установка уже идёт"],
    [new RurovError({ kind: "store", error: "x" }), "Ошибка хранилища: x"],
  ])("%j", (value, text) => {
    expect(install_error_text(value)).toBe(text);
  });
});

describe("invoke_command", () => {
  it("turns a core error object into a RurovError", async () => {
    const host = fresh_host();
    const engine = { kind: "input", error: { reason: "empty" } };
    host.reject("analyze_url", engine);
    const failure = await invoke_command("analyze_url", { input: "" }).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(RurovError);
    expect((failure as RurovError).engine).toEqual(engine);
  });

  it.each<[string, unknown]>([
    ["a text", "Задача не найдена"],
    ["an install error", { kind: "network", detail: "x" }],
    ["an object with kind input but no error", { kind: "input" }],
    ["an object whose kind is another word", { kind: "other", error: 1 }],
  ])("passes %s on unchanged", async (_name, value) => {
    const host = fresh_host();
    host.reject("install_tool", value);
    await expect(invoke_command("install_tool", { tool: "ffmpeg" })).rejects.toBe(value);
  });

  it("sends an empty argument object when none is given and returns the value unchanged", async () => {
    const host = fresh_host();
    const settings = { a: 1 };
    host.answer("get_settings", settings);
    await expect(invoke_command("get_settings")).resolves.toBe(settings);
    expect(host.calls_of("get_settings")[0]!.args).toEqual({});
  });

  it("gets the shell's refusal for an unknown command", async () => {
    fresh_host();
    await expect(invoke_command("no_such")).rejects.toBe("Command no_such not found");
  });

  it("is_engine_error takes the kind as text", () => {
    expect(is_engine_error({ kind: "store", error: "x" })).toBe(true);
    expect(is_engine_error({ kind: { toString: () => "store" }, error: "x" })).toBe(true);
    expect(is_engine_error(null)).toBe(false);
    expect(is_engine_error({ error: "x" })).toBe(false);
  });
});
