// The result of the last analysis: what it is, how it is protected, and the
// choice of variant, audio track and output format that starts a download.

import {
  ArrowRight,
  Check,
  CircleExclamationPoint,
  Download,
  EighthNotes,
  FilePlay,
  ScanSearch,
  ShieldCheck,
  ShieldExclamationPoint,
} from "lucide-react";
import { useState } from "react";
import { error_text } from "../../lib/errors";
import { format_duration, format_size } from "../../lib/format";
import type { MediaInfo, MediaVariant } from "../../lib/types";
import { AnalysisStore } from "../../stores/analysis";
import { NavigationStore } from "../../stores/navigation";
import { TaskStore, task_name } from "../../stores/tasks";
import { ToolsStore, find_tool_status } from "../../stores/tools";
import { UiText } from "../../text/ui_text";
import {
  Badge,
  Button,
  EmptyState,
  PageHeader,
  Panel,
  SectionTitle,
  Select,
  join_classes,
  provider_label,
} from "../../ui";
import { ToolCard } from "../overview/ToolCard";
import {
  AUTO_TRACK,
  OUTPUT_LABELS,
  container_label,
  default_output,
  needs_ffmpeg,
  output_choices,
  protection_text,
  quality_label,
  track_label,
  track_select_shown,
  variant_facts,
  type OutputFormat,
} from "./choices";
import { use_poster } from "./poster";

const t = UiText.inspector;
const STRIPES =
  "repeating-linear-gradient(135deg, rgb(255 255 255 / 0.035) 0 10px, rgb(255 255 255 / 0.015) 10px 20px), var(--color-surface)";

function MediaCard({ info }: { info: MediaInfo }) {
  const [failed, setFailed] = useState(false);
  const poster = use_poster(info.thumbnailUrl);
  const showImage = poster !== null && !failed;
  const duration = format_duration(info.durationSecs);
  const Icon = info.variants[0]?.kind === "audioOnly" ? EighthNotes : FilePlay;
  return (
    <div
      className="relative flex aspect-video w-full items-center justify-center overflow-hidden rounded-[14px] border border-white/7 text-faint"
      style={{ background: STRIPES }}
    >
      {showImage ? (
        <img
          src={poster}
          alt={`${t.poster}: ${info.title ?? t.unknown}`}
          referrerPolicy="no-referrer"
          onError={() => setFailed(true)}
          className="absolute inset-0 size-full object-cover"
        />
      ) : (
        <Icon size={36} aria-hidden />
      )}
      {duration !== null && (
        <span className="absolute right-2.5 bottom-2.5 rounded-md bg-black/55 px-1.5 py-0.5 text-[12px] text-text tabular-nums">
          {duration}
        </span>
      )}
    </div>
  );
}

function FactCell({ label, children, first }: { label: string; children: React.ReactNode; first?: boolean }) {
  return (
    <div className={join_classes("min-w-0 px-3.5 py-2.5", !first && "border-l border-line")}>
      <div className="text-[12px] text-text-3">{label}</div>
      <div className="truncate font-medium">{children}</div>
    </div>
  );
}

function variant_title(v: MediaVariant): string {
  return quality_label(v) ?? container_label(v.container);
}

function VariantList({ info }: { info: MediaInfo }) {
  return (
    <>
      <SectionTitle>{t.variants}</SectionTitle>
      <Panel className="mt-2">
        {info.variants.map((v, i) => {
          const [kind, ...rest] = variant_facts(info, v);
          return (
            <div
              key={v.id}
              className={join_classes(
                "flex items-center gap-3 px-4 py-2.5 text-[12.5px]",
                i > 0 && "border-t border-line",
              )}
            >
              <Badge tone="accent">{variant_title(v)}</Badge>
              <span className="shrink-0 whitespace-nowrap text-text">{kind}</span>
              <span className="shrink-0 whitespace-nowrap text-text-2">{rest.join(" · ")}</span>
              {v.codecs && <span className="min-w-0 truncate font-mono text-[11px] text-text-3">{v.codecs}</span>}
              <span className="ml-auto shrink-0 text-[12px] text-text-2">{format_size(v.sizeBytes)}</span>
            </div>
          );
        })}
      </Panel>
    </>
  );
}

// `input` and `pageUrl`: the link and page address `info` came from, which
// a start sends with it.
function ChoiceForm({ info, input, pageUrl }: { info: MediaInfo; input: string; pageUrl: string | null }) {
  const [selectedId, setSelectedId] = useState(info.variants[0]?.id ?? "");
  const [audio, setAudio] = useState(AUTO_TRACK);
  const [chosen, setChosen] = useState<OutputFormat | null>(null);
  const [starting, setStarting] = useState(false);
  const [added, setAdded] = useState<string | null>(null);
  const [startError, setStartError] = useState<string | null>(null);
  const toolsStatus = ToolsStore((s) => s.status);
  const ffmpegPresent = ToolsStore((s) => !!find_tool_status(s.statuses, "ffmpeg")?.path);
  const go = NavigationStore((s) => s.go);

  const variant = info.variants.find((v) => v.id === selectedId) ?? info.variants[0];
  if (!variant) return null;
  const choices = output_choices(variant);
  const output = chosen !== null && choices.includes(chosen) ? chosen : default_output(variant, ffmpegPresent);
  const trackSelect = track_select_shown(info, variant);
  const trackChosen = trackSelect && audio !== AUTO_TRACK;
  const ffmpegMissing = toolsStatus === "ready" && !ffmpegPresent && needs_ffmpeg(info, variant, output, trackChosen);
  const size = format_size(variant.sizeBytes);

  const start = async () => {
    setStarting(true);
    setStartError(null);
    setAdded(null);
    try {
      const task = await TaskStore.getState().start(input, pageUrl, info, {
        variantId: variant.id,
        audioTrackId: trackChosen ? audio : null,
        output,
      });
      setAdded(task_name(task));
    } catch (e) {
      setStartError(error_text(e));
    } finally {
      setStarting(false);
    }
  };

  return (
    <div>
      <div role="radiogroup" aria-label={t.quality}>
        <div aria-hidden className="mb-1.5 text-[13px] font-medium text-text-2">
          {t.quality}
        </div>
        {info.variants.map((v) => {
          const checked = v.id === variant.id;
          const vsize = format_size(v.sizeBytes);
          return (
            <button
              key={v.id}
              type="button"
              role="radio"
              aria-checked={checked}
              onClick={() => setSelectedId(v.id)}
              className={join_classes(
                "flex w-full items-center gap-3 rounded-[10px] p-2.5 text-left transition-colors duration-200",
                checked ? "bg-white/5" : "hover:bg-white/4",
              )}
            >
              <span
                className={join_classes(
                  "flex size-4 shrink-0 items-center justify-center rounded-full border-[1.5px]",
                  checked ? "border-accent" : "border-white/25",
                )}
              >
                {checked && <span className="animate-pop size-2 rounded-full bg-accent" />}
              </span>
              <span className="min-w-0 flex-1">
                <span className="block font-medium">{variant_title(v)}</span>
                <span className="block truncate text-[12.5px] text-text-3">
                  {variant_facts(info, v).join(" · ")}
                  {v.codecs && (
                    <>
                      {" · "}
                      <span className="font-mono text-[11px]">{v.codecs}</span>
                    </>
                  )}
                </span>
              </span>
              {vsize !== "-" && <span className="shrink-0 text-[13px] text-text-2 tabular-nums">{vsize}</span>}
            </button>
          );
        })}
      </div>

      <div className="mt-3.5 flex flex-wrap items-end gap-4 border-t border-line pt-3.5">
        {trackSelect && (
          <label className="flex flex-col gap-1.5 text-[12.5px] text-text-3">
            {t.audioTrack}
            <Select
              aria-label={t.audioTrack}
              className="w-48"
              value={audio}
              onChange={setAudio}
              options={[
                { value: AUTO_TRACK, label: t.audioAuto },
                ...info.audioTracks.map((a, i) => ({ value: a.id, label: track_label(a, i) })),
              ]}
            />
          </label>
        )}
        <label className="flex flex-col gap-1.5 text-[12.5px] text-text-3">
          {t.format}
          <Select
            aria-label={t.format}
            className="w-52"
            value={output}
            onChange={(v) => setChosen(v as OutputFormat)}
            options={choices.map((c) => ({ value: c, label: OUTPUT_LABELS[c] }))}
          />
        </label>
      </div>

      <Button
        loading={starting}
        disabled={ffmpegMissing}
        icon={<Download size={18} />}
        onClick={() => void start()}
        className="mt-[18px] h-11 w-full rounded-[11px] text-[14.5px]"
      >
        {t.download}
        {size !== "-" && (
          <span aria-hidden className="opacity-90">
            · {size}
          </span>
        )}
      </Button>

      {ffmpegMissing && <ToolCard tool="ffmpeg" title={t.ffmpegForFormat} />}
      {startError && (
        <p role="alert" className="mt-3 flex items-start gap-2 text-[12.5px] text-alert">
          <CircleExclamationPoint size={14} aria-hidden className="mt-[2.5px] shrink-0" />
          {/* A refusal may quote a value without a break in it (a long
              number, a link): it wraps anywhere rather than widen the page. */}
          <span className="min-w-0 wrap-anywhere">{startError}</span>
        </p>
      )}
      {added !== null && (
        <div className="animate-fade-in mt-3 flex flex-wrap items-center gap-x-2 gap-y-1 text-[12.5px] text-ok">
          <Check size={14} aria-hidden className="shrink-0" />
          {/* The words stay whole and the name takes the ellipsis; the button
              moves under the line when the column is too narrow for both. */}
          <span className="flex min-w-48 flex-1">
            <span className="shrink-0 whitespace-pre">{t.added("")}</span>
            <span className="min-w-0 truncate">{added}</span>
          </span>
          <Button
            size="sm"
            variant="ghost"
            icon={<ArrowRight size={14} />}
            onClick={() => go("downloads")}
            className="ml-auto shrink-0"
          >
            {t.openDownloads}
          </Button>
        </div>
      )}
    </div>
  );
}

export function InspectorPage() {
  const info = AnalysisStore((s) => s.info);
  const infoInput = AnalysisStore((s) => s.infoInput);
  const infoPageUrl = AnalysisStore((s) => s.infoPageUrl);
  const go = NavigationStore((s) => s.go);

  if (!info) {
    return (
      <>
        <PageHeader title={UiText.nav.inspector} />
        <EmptyState icon={<ScanSearch />} title={t.emptyTitle} text={t.emptyText}>
          <Button variant="secondary" onClick={() => go("overview")}>
            {t.goOverview}
          </Button>
        </EmptyState>
      </>
    );
  }

  const first = info.variants[0];
  const quality = first ? quality_label(first) : null;
  const drm = info.protection.type === "drm";
  const protection = protection_text(info.protection);
  return (
    <>
      <PageHeader title={UiText.nav.inspector} />
      <div className="grid grid-cols-[repeat(auto-fit,minmax(280px,1fr))] items-start gap-8">
        <div className="flex min-w-0 flex-col gap-3">
          <MediaCard key={info.thumbnailUrl ?? ""} info={info} />
          <div className="min-w-0">
            <h2 className="text-[17px] font-semibold break-words">{info.title ?? t.unknown}</h2>
            <div className="mt-1.5 text-[13px] wrap-anywhere text-text-2">
              {provider_label(info.provider)}
              {quality && ` · ${quality}`}
            </div>
            <span className="sr-only">{t.sourceUrl}</span>
            <div data-tip={info.sourceUrl} className="mt-2 truncate font-mono text-[11.5px] text-faint">
              {info.sourceUrl}
            </div>
          </div>
          <div className="glass-panel grid grid-cols-3 rounded-xl border">
            <FactCell first label={t.container}>
              {first ? container_label(first.container) : "-"}
            </FactCell>
            <FactCell label={t.size}>{format_size(first?.sizeBytes)}</FactCell>
            <FactCell label={t.resolution}>{quality ?? <span className="text-text-2">{t.unknown}</span>}</FactCell>
          </div>
          {drm ? (
            <div className="flex gap-2.5 rounded-xl border border-warn/25 bg-warn/8 px-3.5 py-3 text-[12.5px] text-warn">
              <ShieldExclamationPoint size={16} aria-hidden className="shrink-0" />
              <span>
                <span className="font-medium">{t.protection}: </span>
                {protection}
              </span>
            </div>
          ) : (
            <div className="flex gap-2.5 px-1 text-[12.5px] text-text-2">
              <ShieldCheck size={16} aria-hidden className="shrink-0 text-ok" />
              <span>
                <span className="font-medium text-text">{t.protection}: </span>
                {protection}
              </span>
            </div>
          )}
        </div>
        <div className="flex min-w-0 flex-col gap-3">
          {drm ? (
            <VariantList info={info} />
          ) : (
            <ChoiceForm
              key={info.sourceUrl}
              info={info}
              input={infoInput ?? info.sourceUrl}
              pageUrl={infoPageUrl ?? null}
            />
          )}
        </div>
      </div>
    </>
  );
}
