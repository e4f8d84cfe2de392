// The page's own wording of every failure a command can give.

import type { EngineError, InstallError } from "./types";

const ENGINE_KINDS = ["input", "provider", "store"];
const INSTALL_KINDS = ["network", "checksum", "archive", "io", "noChecksum"];

function is_object(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

// A core error object: {kind: "input" | "provider" | "store", error}.
export function is_engine_error(value: unknown): value is EngineError {
  return is_object(value) && "kind" in value && "error" in value && ENGINE_KINDS.includes(String(value.kind));
}

export function is_install_error(value: unknown): value is InstallError {
  return is_object(value) && "kind" in value && INSTALL_KINDS.includes(String(value.kind));
}

// A failed engine command, with the core's error object kept whole.
export class RurovError extends Error {
  readonly engine: EngineError;

  constructor(engine: EngineError) {
    super(engine_text(engine));
    this.name = "RurovError";
    this.engine = engine;
  }
}

const TOOL_NAMES: Record<string, string> = {
  ytDlp: "yt-dlp",
  ffmpeg: "FFmpeg",
  ffprobe: "ffprobe",
};

const DRM_NAMES: Record<string, string> = {
  widevine: "Widevine",
  playReady: "PlayReady",
  fairPlay: "FairPlay",
  unknown: "неизвестная система",
};

// A tool's name as the user knows it; a value outside the table as it comes.
export function tool_display_name(tool: unknown): string {
  const key = String(tool);
  return Object.hasOwn(TOOL_NAMES, key) ? TOOL_NAMES[key]! : key;
}

export function drm_system_name(system: unknown): string {
  const key = String(system);
  return Object.hasOwn(DRM_NAMES, key) ? DRM_NAMES[key]! : key;
}

function field(value: unknown, key: string): unknown {
  return is_object(value) ? value[key] : undefined;
}

// The wording of a core error object, or undefined for one outside the lists.
function engine_text(engine: EngineError): string | undefined {
  const error: unknown = engine.error;
  switch (String(engine.kind)) {
    case "input":
      switch (String(field(error, "reason"))) {
        case "empty":
          return "Вставьте ссылку на видео";
        case "invalid":
          return "Это не похоже на ссылку";
        case "unsupportedScheme":
          return `Схема «${String(field(error, "detail"))}» не поддерживается - нужна ссылка http(s)`;
        case "localAddressBlocked":
          return "Локальные и внутренние адреса не поддерживаются";
      }
      return undefined;
    case "provider":
      switch (String(field(error, "kind"))) {
        case "unsupported":
          return String(field(error, "reason"));
        case "needsAuth":
          return String(field(error, "hint"));
        case "forbidden":
          return `Доступ запрещён (HTTP ${String(field(error, "status"))})`;
        case "expired":
          return "Ссылка устарела - получите новую на странице видео";
        case "drm":
          return `Видео защищено DRM (${drm_system_name(field(error, "system"))}) - скачивание невозможно`;
        case "network":
          return `Сетевая ошибка: ${String(field(error, "message"))}`;
        case "parse":
          return `Не удалось разобрать ответ источника: ${String(field(error, "message"))}`;
        case "toolMissing":
          return `Для этого сайта нужен ${tool_display_name(field(error, "tool"))} - он ещё не установлен`;
      }
      return undefined;
    case "store":
      return `Ошибка хранилища: ${String(error)}`;
  }
  return undefined;
}

// The text shown for any failure value.
export function error_text(value: unknown): string {
  if (value instanceof RurovError) return error_text(value.engine);
  if (is_engine_error(value)) {
    const text = engine_text(value);
    if (text !== undefined) return text;
  }
  if (is_object(value) && "message" in value && value.message !== undefined) return String(value.message);
  return String(value);
}

// The text shown for a failed tool install; other values go to error_text.
export function install_error_text(value: unknown): string {
  if (is_install_error(value)) {
    const detail = String(field(value, "detail"));
    switch (String(value.kind)) {
      case "network":
        return `Ошибка сети при скачивании: ${detail}`;
      case "checksum":
        return "Контрольная сумма не совпала - файл повреждён или подменён, установка отменена";
      case "archive":
        return `Не удалось распаковать архив: ${detail}`;
      case "io":
        return `Ошибка записи файла: ${detail}`;
      case "noChecksum":
        return "Источник не опубликовал контрольную сумму - установка отменена";
    }
  }
  return error_text(value);
}
