// What the inspector lets the user choose for one analysed media, and the
// labels it shows for it. Pure functions over the core's media description.

import { UiText } from "../../text/ui_text";

export type VariantKind = "videoAudio" | "videoOnly" | "audioOnly";
export type OutputFormat = "original" | "mp4" | "mkv" | "webm" | "mov" | "mp3" | "m4a" | "wav";

export interface VariantLike {
  id: string;
  kind: VariantKind;
  container: string;
  resolution: { width: number; height: number } | null;
  sizeBytes: number | null;
  codecs: string | null;
  bitrate?: number | null;
  protection?: ProtectionLike | null;
}

export interface TrackLike {
  id: string;
  label: string | null;
  language: string | null;
}

export type ProtectionLike = { type: "clear" } | { type: "aes128" } | { type: "drm"; system: string };

export interface MediaLike {
  provider: string;
  audioTracks: readonly TrackLike[];
  protection?: ProtectionLike;
}

/** Value of the audio select that stands for the source's default track; never sent. */
export const AUTO_TRACK = "__auto__";
export const AUDIO_OUTPUTS: readonly OutputFormat[] = ["mp3", "m4a", "wav"];

export const OUTPUT_LABELS: Record<OutputFormat, string> = {
  original: "Как в источнике",
  mp4: "MP4",
  mkv: "MKV",
  webm: "WebM",
  mov: "MOV",
  mp3: "MP3 - только звук",
  m4a: "M4A - только звук",
  wav: "WAV - только звук",
};

export const CONTAINER_LABELS: Record<string, string> = {
  mp4: "MP4",
  mkv: "MKV",
  webm: "WebM",
  mov: "MOV",
  mp3: "MP3",
  m4a: "M4A",
  wav: "WAV",
  ts: "MPEG-TS",
  unknown: "неизвестно",
};

export function container_label(container: string): string {
  return CONTAINER_LABELS[container] ?? container;
}

export function output_choices(variant: VariantLike): OutputFormat[] {
  if (variant.kind === "audioOnly") return ["original", ...AUDIO_OUTPUTS];
  const video: OutputFormat[] = ["original", "mp4", "mkv", "mov"];
  if (variant.container === "webm") video.push("webm");
  return [...video, ...AUDIO_OUTPUTS];
}

export function default_output(variant: VariantLike, ffmpeg_present: boolean): OutputFormat {
  return ffmpeg_present && variant.container === "ts" && variant.kind !== "audioOnly" ? "mp4" : "original";
}

/** Whether the download of a picture-only variant joins separate sound to it
 *  (the source's default track, or the one chosen). */
export function joins_audio(media: MediaLike, variant: VariantLike): boolean {
  return variant.kind === "videoOnly" && (media.audioTracks.length > 0 || media.provider === "ytdlp");
}

/** Providers whose downloads are planned from an HLS master playlist: they
 *  join a chosen track also to a variant that carries its own sound. */
const HLS_PLANNED = ["hls", "kinescope"];

/** Whether the audio-track select is offered: for a picture with more than
 *  one track, and for an HLS variant that carries its default sound itself,
 *  whose one listed track is then an alternative to it. */
export function track_select_shown(media: MediaLike, variant: VariantLike): boolean {
  if (variant.kind === "audioOnly") return false;
  if (media.audioTracks.length > 1) return true;
  return media.audioTracks.length === 1 && variant.kind === "videoAudio" && HLS_PLANNED.includes(media.provider);
}

/** Whether saving `variant` as `output` needs FFmpeg: any conversion, or a
 *  picture that has to be joined with separate sound, a chosen HLS track
 *  included. */
export function needs_ffmpeg(
  media: MediaLike,
  variant: VariantLike,
  output: OutputFormat,
  track_chosen = false,
): boolean {
  if (output !== "original") return true;
  if (track_chosen && variant.kind === "videoAudio" && HLS_PLANNED.includes(media.provider)) return true;
  return joins_audio(media, variant);
}

/** What the saved file holds: a picture whose download joins the sound is
 *  saved with sound, whatever the source calls the variant. */
export function kind_text(media: MediaLike, variant: VariantLike): string {
  const kinds = UiText.inspector.kind;
  return joins_audio(media, variant) ? kinds.videoAudio : kinds[variant.kind];
}

/** A stream's bit rate, as "800 кбит/с" or "2.5 Мбит/с" (two decimals at
 *  most, so that close rates still read apart); nothing when unknown. */
export function bitrate_label(bits_per_second: number | null | undefined): string | null {
  if (bits_per_second === null || bits_per_second === undefined) return null;
  if (!Number.isFinite(bits_per_second) || bits_per_second <= 0) return null;
  const kbps = Math.round(bits_per_second / 1000);
  if (kbps < 1000) return `${Math.max(kbps, 1)} кбит/с`;
  const mbps = Math.round(bits_per_second / 10_000) / 100;
  return `${String(mbps)} Мбит/с`;
}

/** The facts of a variant's row after its title, in order: what the file
 *  holds, the container, the bit rate when known and "AES-128" when the
 *  variant's own protection says it is encrypted so, which sets apart
 *  variants of the same quality. The media's protection is that of one
 *  playlist only, so it marks no row. */
export function variant_facts(media: MediaLike, variant: VariantLike): string[] {
  const facts = [kind_text(media, variant), container_label(variant.container)];
  const rate = bitrate_label(variant.bitrate);
  if (rate) facts.push(rate);
  if (variant.protection?.type === "aes128") facts.push("AES-128");
  return facts;
}

const STANDARD_HEIGHTS = [144, 240, 360, 480, 720, 1080, 1440, 2160];

/** Nearest standard height ("1080p") for a variant's resolution; portrait
 *  and letterboxed pictures are judged by the 16:9 height of their long side. */
export function quality_label(variant: Pick<VariantLike, "resolution">): string | null {
  const r = variant.resolution;
  if (!r) return null;
  const d = Math.max(Math.min(r.width, r.height), Math.floor((Math.max(r.width, r.height) * 9) / 16));
  let best = 144;
  for (const h of STANDARD_HEIGHTS) {
    if (Math.abs(h - d) < Math.abs(best - d)) best = h;
  }
  return `${best}p`;
}

export function track_label(track: TrackLike, index: number): string {
  if (track.label) return track.label;
  if (track.language) return track.language;
  return `Дорожка ${index + 1}`;
}

export function protection_text(protection: ProtectionLike): string {
  const t = UiText.inspector;
  if (protection.type === "drm") return t.protectionDrm(protection.system);
  return protection.type === "aes128" ? t.protectionAes : t.protectionClear;
}
