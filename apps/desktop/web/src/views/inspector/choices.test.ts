import { describe, expect, it } from "vitest";
import {
  default_output,
  needs_ffmpeg,
  output_choices,
  protection_text,
  quality_label,
  track_label,
  type VariantLike,
} from "./choices";

const variant = (over: Partial<VariantLike> = {}): VariantLike => ({
  id: "v",
  kind: "videoAudio",
  container: "mp4",
  resolution: null,
  sizeBytes: null,
  codecs: null,
  ...over,
});

describe("quality_label", () => {
  it.each([
    [1920, 1080, "1080p"],
    [1080, 1920, "1080p"],
    [1920, 800, "1080p"],
    [640, 480, "480p"],
    [1280, 534, "720p"],
    [100, 100, "144p"],
    [300, 300, "240p"], // tie between 240 and 360: the lower wins
    [3840, 2160, "2160p"],
    [7680, 4320, "2160p"],
  ])("%d x %d gives %s", (width, height, label) => {
    expect(quality_label(variant({ resolution: { width, height } }))).toBe(label);
  });

  it("gives nothing without a resolution", () => {
    expect(quality_label(variant())).toBeNull();
  });
});

describe("output_choices and default_output", () => {
  it("offers audio formats only for an audio variant", () => {
    expect(output_choices(variant({ kind: "audioOnly", container: "m4a" }))).toEqual(["original", "mp3", "m4a", "wav"]);
  });

  it("puts webm between mov and mp3 for a WebM video only", () => {
    expect(output_choices(variant({ container: "webm" }))).toEqual([
      "original",
      "mp4",
      "mkv",
      "mov",
      "webm",
      "mp3",
      "m4a",
      "wav",
    ]);
    expect(output_choices(variant({ container: "mp4" }))).not.toContain("webm");
  });

  it.each([
    ["ts", "videoAudio", true, "mp4"],
    ["ts", "videoAudio", false, "original"],
    ["ts", "audioOnly", true, "original"],
    ["mp4", "videoOnly", true, "original"],
  ] as const)("%s %s with ffmpeg=%s defaults to %s", (container, kind, ffmpeg, out) => {
    expect(default_output(variant({ container, kind }), ffmpeg)).toBe(out);
  });
});

describe("needs_ffmpeg", () => {
  const track = { id: "a", label: null, language: null };
  it.each([
    ["any conversion", { provider: "http", audioTracks: [] }, variant(), "mp4", true],
    ["original mp4 with sound", { provider: "http", audioTracks: [] }, variant(), "original", false],
    [
      "video-only with a separate track",
      { provider: "hls", audioTracks: [track] },
      variant({ kind: "videoOnly" }),
      "original",
      true,
    ],
    [
      "video-only from yt-dlp",
      { provider: "ytdlp", audioTracks: [] },
      variant({ kind: "videoOnly" }),
      "original",
      true,
    ],
    [
      "video-only with no sound anywhere",
      { provider: "http", audioTracks: [] },
      variant({ kind: "videoOnly" }),
      "original",
      false,
    ],
  ] as const)("%s", (_name, media, v, output, expected) => {
    expect(needs_ffmpeg(media, v, output)).toBe(expected);
  });
});

describe("track_label", () => {
  it("prefers the label, then the language, then the position", () => {
    expect(track_label({ id: "1", label: "Русский", language: "ru" }, 0)).toBe("Русский");
    expect(track_label({ id: "1", label: null, language: "en" }, 0)).toBe("en");
    expect(track_label({ id: "1", label: null, language: null }, 2)).toBe("Дорожка 3");
  });
});

describe("protection_text", () => {
  it("names the DRM system, and an unknown one in Russian", () => {
    expect(protection_text({ type: "drm", system: "playReady" })).toBe(
      "DRM (PlayReady) - скачивание невозможно, RUROV не обходит защиту",
    );
    expect(protection_text({ type: "drm", system: "unknown" })).toContain("(неизвестная система)");
    expect(protection_text({ type: "clear" })).toBe("Нет - файл доступен для загрузки");
  });
});
