// Provider ids as the user reads them.

import type { BadgeTone } from "./tones";

export const ProviderLabels: Readonly<Record<string, { label: string; tone: BadgeTone }>> = {
  http: { label: "Прямая ссылка", tone: "neutral" },
  kinescope: { label: "Kinescope", tone: "accent" },
  hls: { label: "HLS", tone: "neutral" },
  dash: { label: "DASH", tone: "neutral" },
  youtube: { label: "YouTube", tone: "err" },
  ytdlp: { label: "Видеохостинг · yt-dlp", tone: "neutral" },
};

export function provider_label(provider: string): string {
  return Object.hasOwn(ProviderLabels, provider) ? ProviderLabels[provider]!.label : provider;
}

export function provider_tone(provider: string): BadgeTone {
  return Object.hasOwn(ProviderLabels, provider) ? ProviderLabels[provider]!.tone : "neutral";
}
