import { describe, expect, it } from "vitest";
import {
  bitrate_label,
  default_output,
  kind_text,
  needs_ffmpeg,
  output_choices,
  protection_text,
  quality_label,
  track_label,
  track_select_shown,
  variant_facts,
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

describe("variant rows", () => {
  const track = { id: "a", label: null, language: null };

  it("calls a picture whose download joins the sound what the file will hold", () => {
    const dash = { provider: "dash", audioTracks: [track] };
    expect(kind_text(dash, variant({ kind: "videoOnly" }))).toBe("Видео + аудио");
    expect(kind_text({ provider: "ytdlp", audioTracks: [] }, variant({ kind: "videoOnly" }))).toBe("Видео + аудио");
    // No sound to join: the picture alone.
    expect(kind_text({ provider: "dash", audioTracks: [] }, variant({ kind: "videoOnly" }))).toBe("Только видео");
    expect(kind_text(dash, variant({ kind: "audioOnly" }))).toBe("Только аудио");
    expect(kind_text(dash, variant())).toBe("Видео + аудио");
  });

  it.each([
    [96_000, "96 кбит/с"],
    [800_000, "800 кбит/с"],
    [2_500_000, "2.5 Мбит/с"],
    [2_540_000, "2.54 Мбит/с"],
    [5_000_000, "5 Мбит/с"],
    [999_600, "1 Мбит/с"],
    [300, "1 кбит/с"],
  ])("writes %d bit/s as %s", (bps, text) => {
    expect(bitrate_label(bps)).toBe(text);
  });

  it("writes no bit rate when there is none", () => {
    expect(bitrate_label(null)).toBeNull();
    expect(bitrate_label(0)).toBeNull();
    expect(bitrate_label(undefined)).toBeNull();
  });

  it("sets apart variants of one quality by bit rate and encryption", () => {
    const hls = { provider: "hls", audioTracks: [], protection: { type: "aes128" } as const };
    const hd = variant({ container: "ts", resolution: { width: 1280, height: 720 } });
    expect(variant_facts(hls, { ...hd, bitrate: 2_500_000, protection: { type: "aes128" } })).toEqual([
      "Видео + аудио",
      "MPEG-TS",
      "2.5 Мбит/с",
      "AES-128",
    ]);
    expect(variant_facts({ ...hls, protection: { type: "clear" } }, { ...hd, bitrate: 4_000_000 })).toEqual([
      "Видео + аудио",
      "MPEG-TS",
      "4 Мбит/с",
    ]);
    expect(variant_facts({ provider: "http", audioTracks: [] }, hd)).toEqual(["Видео + аудио", "MPEG-TS"]);
  });

  it("sets apart alike variants by their own encryption", () => {
    const hls = { provider: "hls", audioTracks: [], protection: { type: "clear" } as const };
    const alike = variant({ container: "ts", resolution: { width: 1280, height: 720 }, bitrate: 2_500_000 });
    const rows = [
      { ...alike, id: "v1", protection: { type: "aes128" } as const },
      { ...alike, id: "v2", protection: { type: "clear" } as const },
    ].map((v) => variant_facts(hls, v));
    expect(rows[0]).toEqual(["Видео + аудио", "MPEG-TS", "2.5 Мбит/с", "AES-128"]);
    expect(rows[1]).toEqual(["Видео + аудио", "MPEG-TS", "2.5 Мбит/с"]);
    // The media's protection is the first-ranked playlist's: it marks no row,
    // neither one whose own playlist is clear nor one whose playlist was not read.
    const aes = { ...hls, protection: { type: "aes128" } as const };
    expect(variant_facts(aes, { ...alike, protection: { type: "clear" } })).not.toContain("AES-128");
    expect(variant_facts(aes, alike)).not.toContain("AES-128");
    expect(variant_facts(aes, { ...alike, protection: null })).not.toContain("AES-128");
  });

  it("marks only the encrypted row of a master with one AES-128 variant", () => {
    // As the core describes it: the probe (first-ranked) is the encrypted one,
    // every other variant carries its own clear protection, and an audio
    // rendition past the read limit carries none.
    const media = { provider: "hls", audioTracks: [], protection: { type: "aes128" } as const };
    const rows = [
      variant({ id: "v1280x720-2500000", container: "ts", protection: { type: "aes128" } }),
      variant({ id: "v854x480-1200000", container: "ts", protection: { type: "clear" } }),
      variant({ id: "v640x360-800000", container: "ts", protection: { type: "clear" } }),
      variant({ id: "a-aud-en-English", kind: "audioOnly", container: "ts" }),
    ].map((v) => variant_facts(media, v).includes("AES-128"));
    expect(rows).toEqual([true, false, false, false]);
  });
});

describe("track_select_shown", () => {
  const track = { id: "a-aud-fre-Français", label: "Français", language: "fre" };
  it.each([
    ["a picture with two tracks", "dash", 2, "videoOnly", true],
    ["a full variant with two tracks", "hls", 2, "videoAudio", true],
    ["an audio variant", "hls", 2, "audioOnly", false],
    ["a picture with its one track", "dash", 1, "videoOnly", false],
    ["an HLS variant with its own sound and one alternative", "hls", 1, "videoAudio", true],
    ["the same from Kinescope", "kinescope", 1, "videoAudio", true],
    ["a DASH variant with sound and one track", "dash", 1, "videoAudio", false],
  ] as const)("%s: %s", (_name, provider, tracks, kind, shown) => {
    const media = { provider, audioTracks: Array.from({ length: tracks }, () => track) };
    expect(track_select_shown(media, variant({ kind }))).toBe(shown);
  });

  it("needs FFmpeg to join a chosen HLS track to a variant with its own sound", () => {
    const hls = { provider: "hls", audioTracks: [track] };
    expect(needs_ffmpeg(hls, variant({ container: "ts" }), "original", true)).toBe(true);
    expect(needs_ffmpeg(hls, variant({ container: "ts" }), "original", false)).toBe(false);
    // A DASH or yt-dlp variant with sound keeps it whatever the track.
    expect(needs_ffmpeg({ provider: "dash", audioTracks: [track] }, variant(), "original", true)).toBe(false);
  });
});
