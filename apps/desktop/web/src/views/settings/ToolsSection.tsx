// The tools block: yt-dlp and FFmpeg, their state, installs, updates and
// custom paths.

import { Download, FileSearch, RefreshCw, TriangleExclamationPoint } from "lucide-react";
import { useEffect, type ReactNode } from "react";
import { pick_program } from "../../lib/dialogs";
import { tool_display_name } from "../../lib/errors";
import type { Settings, ToolKind, ToolStatus } from "../../lib/types";
import { SettingsStore } from "../../stores/settings";
import {
  ToolsStore,
  find_tool_status,
  install_fraction,
  install_indeterminate,
  install_status_text,
} from "../../stores/tools";
import { UiText } from "../../text/ui_text";
import { Badge, Button, LinearProgress, Panel, SectionTitle, join_classes, type BadgeTone } from "../../ui";
import { SwitchRow, edit } from "./rows";

const t = UiText.settings;

const SOURCE_BADGES: Record<string, [string, BadgeTone]> = {
  rurov: [UiText.tools.sourceRurov, "accent"],
  system: [UiText.tools.sourceSystem, "neutral"],
  custom: [UiText.tools.sourceCustom, "neutral"],
};

// Before the first answer of the core the line stays empty: a tool not found
// yet is not a tool missing.
function ToolStatusLine({ status, known }: { status: ToolStatus | undefined; known: boolean }) {
  if (!known) return <div aria-hidden className="text-[12px]">{"\u00a0"}</div>;
  if (!status?.path) return <div className="text-[12px] text-text-2">{UiText.tools.notInstalled}</div>;
  const badge = status.source ? SOURCE_BADGES[status.source] : undefined;
  return (
    <div className="flex flex-wrap items-center gap-x-2 gap-y-0.5 text-[12px]">
      {status.version ? (
        <span className="text-text">{status.version}</span>
      ) : (
        <span className="text-warn">{UiText.tools.versionUnknown}</span>
      )}
      {badge && <Badge tone={badge[1]}>{badge[0]}</Badge>}
    </div>
  );
}

interface ToolRowProps {
  kind: ToolKind;
  title: string;
  hint: string;
  customPath: string | null;
  onPath: (path: string | null) => void;
  first?: boolean;
  extra?: ReactNode;
}

function ToolRow({ kind, title, hint, customPath, onPath, first, extra }: ToolRowProps) {
  const status = ToolsStore((s) => find_tool_status(s.statuses, kind));
  const record = ToolsStore((s) => s.installing[kind]);
  const error = ToolsStore((s) => s.errors[kind]);
  const known = ToolsStore((s) => s.status === "ready" || s.status === "error" || s.statuses.length > 0);
  const installed = !!status?.path;
  const tt = UiText.tools;
  const progress = record?.progress ?? null;
  const progressText = install_status_text(progress);

  const pick = async () => {
    const path = await pick_program(status?.path ?? null).catch(() => null);
    if (path) onPath(path);
  };

  return (
    <div className={join_classes("px-3.5 py-3", !first && "border-t border-line")}>
      <div className="flex items-start gap-6">
        <div className="flex min-w-0 flex-1 flex-col gap-1">
          <div className="text-[14px]">{title}</div>
          <ToolStatusLine status={status} known={known} />
          <div className="text-[12px] text-text-2">{hint}</div>
          {status?.problem && (
            <div className="flex items-center gap-1.5 text-[12px] text-warn">
              <TriangleExclamationPoint size={14} aria-hidden className="shrink-0" />
              {status.problem}
            </div>
          )}
          {customPath && (
            <div data-tip={customPath} className="truncate font-mono text-[11px] text-text-3">
              {tt.customPath}: {customPath}
            </div>
          )}
        </div>
        <div className="flex shrink-0 flex-wrap justify-end gap-2">
          {extra}
          {known && !installed && (
            <Button
              size="sm"
              icon={<Download size={14} />}
              loading={record !== undefined}
              onClick={() => void ToolsStore.getState().install(kind)}
            >
              {tt.download(tool_display_name(kind), kind)}
            </Button>
          )}
          {customPath ? (
            <Button size="sm" variant="ghost" onClick={() => onPath(null)}>
              {t.reset}
            </Button>
          ) : (
            <Button size="sm" variant="secondary" icon={<FileSearch size={14} />} onClick={() => void pick()}>
              {tt.pickFile}
            </Button>
          )}
        </div>
      </div>
      {record && (
        <div className="mt-3">
          <LinearProgress
            value={install_fraction(progress)}
            indeterminate={install_indeterminate(progress)}
            label={progressText}
          />
          <div className="mt-1 text-[11.5px] text-text-2">{progressText}</div>
        </div>
      )}
      {error && (
        <p role="alert" className="mt-2 text-[12px] text-alert">
          {error}
        </p>
      )}
    </div>
  );
}

export function ToolsSection({ draft }: { draft: Settings }) {
  const status = ToolsStore((s) => s.status);
  const update = ToolsStore((s) => s.update);
  const updating = ToolsStore((s) => s.installing.ytDlp !== undefined);
  const savedPaths = SettingsStore((s) => `${s.saved?.ytdlpPath ?? ""}\n${s.saved?.ffmpegPath ?? ""}`);
  const tt = UiText.tools;

  useEffect(() => {
    if (status !== "idle") return;
    const tools = ToolsStore.getState();
    void tools.load().finally(() => ToolsStore.getState().checkUpdate(false));
  }, [status]);

  useEffect(() => {
    // Each visit, and each save that changes a custom path, refreshes statuses loaded before.
    if (ToolsStore.getState().status === "ready") void ToolsStore.getState().load();
  }, [savedPaths]);

  return (
    <>
      <SectionTitle className="mt-8 mb-2">{tt.title}</SectionTitle>
      <Panel>
        <ToolRow
          first
          kind="ytDlp"
          title="yt-dlp"
          hint={tt.ytdlpHint}
          customPath={draft.ytdlpPath}
          onPath={(p) => edit({ ytdlpPath: p })}
          extra={
            update && (
              <Button
                size="sm"
                icon={<RefreshCw size={14} />}
                loading={updating}
                onClick={() => void ToolsStore.getState().install("ytDlp")}
              >
                {tt.updateTo(update)}
              </Button>
            )
          }
        />
        <ToolRow
          kind="ffmpeg"
          title="FFmpeg"
          hint={tt.ffmpegHint}
          customPath={draft.ffmpegPath}
          onPath={(p) => edit({ ffmpegPath: p })}
        />
        <SwitchRow title={tt.autoUpdate} hint={tt.autoUpdateHint} field="autoUpdateTools" />
      </Panel>
    </>
  );
}
