import type { ReactNode } from "react";
import { override_classes } from "./classes";
import { provider_label, provider_tone } from "./providers";
import type { BadgeTone } from "./tones";

const TONE_CLASSES: Record<BadgeTone, string> = {
  neutral: "text-text-3",
  accent: "text-text-2",
  ok: "text-ok",
  warn: "text-warn",
  err: "text-err",
};

export function Badge({ tone = "neutral", className, children }: { tone?: BadgeTone; className?: string; children?: ReactNode }) {
  const own = `inline-flex shrink-0 items-center gap-1 whitespace-nowrap rounded-[6px] bg-white/6 px-1.5 py-px text-[12px] ${TONE_CLASSES[tone]}`;
  return <span className={override_classes(own, className)}>{children}</span>;
}

export function ProviderBadge({ provider, className }: { provider: string; className?: string }) {
  return (
    <Badge tone={provider_tone(provider)} className={className}>
      {provider_label(provider)}
    </Badge>
  );
}
