// The twelve settings in four blocks, edited in the draft and written at
// once by the save bar.

import { Check, FileSearch, FolderOpen, RefreshCw, Sparkles, TriangleExclamationPoint, Download } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { app_version } from "../../lib/commands";
import { pick_folder, pick_program } from "../../lib/dialogs";
import { tool_display_name } from "../../lib/errors";
import type { Settings, ToolKind, ToolStatus } from "../../lib/types";
import { AppUpdateStore } from "../../stores/app_update";
import { SettingsStore, settings_dirty } from "../../stores/settings";
import { TaskStore, active_count } from "../../stores/tasks";
import {
  ToolsStore,
  find_tool_status,
  install_fraction,
  install_indeterminate,
  install_status_text,
} from "../../stores/tools";
import { UiText } from "../../text/ui_text";
import {
  Badge,
  Button,
  EmptyState,
  LinearProgress,
  PageHeader,
  Panel,
  SectionTitle,
  Select,
  Switch,
  TextField,
  join_classes,
  type BadgeTone,
} from "../../ui";
import { MAX_CONCURRENT_OPTIONS, connection_options, parse_speed_limit } from "./speed_limit";

const t = UiText.settings;
export const SAVED_NOTICE_MS = 2200;

const edit = (patch: Partial<Settings>) => SettingsStore.getState().edit(patch);

interface SettingRowProps {
  title: string;
  hint?: ReactNode;
  first?: boolean;
  children: ReactNode;
}

function SettingRow({ title, hint, first, children }: SettingRowProps) {
  return (
    <div className={join_classes("flex items-center gap-6 px-3.5 py-3", !first && "border-t border-line")}>
      <div className="min-w-0 flex-1">
        <div className="text-[14px]">{title}</div>
        {hint && <div className="mt-[3px] text-[12.5px] leading-[1.45] break-words text-text-3">{hint}</div>}
      </div>
      <div className="flex shrink-0 items-center gap-2">{children}</div>
    </div>
  );
}

function SwitchRow({
  title,
  hint,
  field,
  first,
}: {
  title: string;
  hint: string;
  field: keyof Settings;
  first?: boolean;
}) {
  const checked = SettingsStore((s) => s.draft?.[field] === true);
  return (
    <SettingRow title={title} hint={hint} first={first}>
      <Switch label={title} checked={checked} onChange={(on) => edit({ [field]: on })} />
    </SettingRow>
  );
}

function SpeedLimitField({ limit }: { limit: number }) {
  const [text, setText] = useState(String(limit));
  useEffect(() => setText(String(limit)), [limit]);
  const commit = () => {
    const value = parse_speed_limit(text);
    if (value === null) {
      setText(String(limit));
      return;
    }
    setText(String(value));
    if (value !== limit) edit({ speedLimitKbps: value });
  };
  return (
    <TextField
      type="number"
      min={1}
      max={10_000_000}
      aria-label={t.speedLimit}
      value={text}
      onChange={(e) => setText(e.target.value)}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === "Enter") commit();
      }}
      boxClassName="w-36 px-2.5"
      className="h-8 text-right text-[12.5px]"
      trailing={<span className="text-[11.5px] text-text-3">{t.kbps}</span>}
    />
  );
}

function DownloadsBlock({ draft, defaultDir }: { draft: Settings; defaultDir: string | undefined }) {
  const limitOn = draft.speedLimitKbps !== null;
  const pick = async () => {
    const folder = await pick_folder(draft.downloadDir ?? defaultDir ?? null).catch(() => null);
    if (folder) edit({ downloadDir: folder });
  };
  return (
    <>
      <SectionTitle className="mb-2">{t.downloads}</SectionTitle>
      <Panel>
        <SettingRow first title={t.folder} hint={draft.downloadDir ?? `${t.folderDefault}: ${defaultDir ?? ""}`}>
          {draft.downloadDir !== null && (
            <Button size="sm" variant="ghost" onClick={() => edit({ downloadDir: null })}>
              {t.reset}
            </Button>
          )}
          <Button size="sm" variant="secondary" icon={<FolderOpen size={14} />} onClick={() => void pick()}>
            {t.change}
          </Button>
        </SettingRow>
        <SettingRow title={t.maxConcurrent}>
          <Select
            aria-label={t.maxConcurrent}
            className="w-20"
            value={String(draft.maxConcurrent)}
            onChange={(v) => edit({ maxConcurrent: Number(v) })}
            options={MAX_CONCURRENT_OPTIONS.map((v) => ({ value: v, label: v }))}
          />
        </SettingRow>
        <SettingRow title={t.connections}>
          <Select
            aria-label={t.connections}
            className="w-20"
            value={String(draft.connectionsPerTask)}
            onChange={(v) => edit({ connectionsPerTask: Number(v) })}
            options={connection_options(draft.connectionsPerTask).map((v) => ({ value: v, label: v }))}
          />
        </SettingRow>
        <SettingRow title={t.speedLimit} hint={limitOn ? t.speedLimitYtdlp : t.speedLimitOff}>
          {limitOn && <SpeedLimitField limit={draft.speedLimitKbps as number} />}
          <Switch
            label={t.speedLimit}
            checked={limitOn}
            onChange={(on) => edit({ speedLimitKbps: on ? 2048 : null })}
          />
        </SettingRow>
      </Panel>
    </>
  );
}

const SOURCE_BADGES: Record<string, [string, BadgeTone]> = {
  rurov: [UiText.tools.sourceRurov, "accent"],
  system: [UiText.tools.sourceSystem, "neutral"],
  custom: [UiText.tools.sourceCustom, "neutral"],
};

function ToolStatusLine({ status }: { status: ToolStatus | undefined }) {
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
          <ToolStatusLine status={status} />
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
          {!installed && (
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

function ToolsSection({ draft }: { draft: Settings }) {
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

function AppUpdateSection({ draft }: { draft: Settings }) {
  const u = AppUpdateStore();
  const running = TaskStore((s) => active_count(s.tasks) > 0);
  const [version, setVersion] = useState<string | null>(null);
  const ta = UiText.appUpdate;

  useEffect(() => {
    let alive = true;
    app_version()
      .then((v) => alive && setVersion(v))
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, []);

  if (u.enabled !== true) return null;
  const line = u.available
    ? ta.available(u.available.version)
    : u.upToDate
      ? ta.latest
      : version
        ? ta.current(version)
        : "";
  return (
    <>
      <SectionTitle className="mt-8 mb-2">{ta.title}</SectionTitle>
      <Panel className="px-3.5 py-3">
        <div className="flex items-start gap-6">
          <div className="flex min-w-0 flex-1 flex-col gap-1">
            <div className="flex items-center gap-1.5 text-[13px] font-medium">
              {u.available && <Sparkles size={14} className="text-accent-light" aria-hidden />}
              {line}
            </div>
            {u.available?.notes && (
              <div className="text-[12px] whitespace-pre-line text-text-2">{u.available.notes}</div>
            )}
            <div className="text-[12px] text-text-2">{ta.signed}</div>
            {u.available && running && <div className="text-[12px] text-warn">{ta.busy}</div>}
            {u.error && <div className="text-[12px] text-alert">{u.error}</div>}
          </div>
          <div className="shrink-0">
            {u.available ? (
              <Button disabled={running || u.installing} onClick={() => void u.install()}>
                {u.installing ? ta.installing : ta.install}
              </Button>
            ) : (
              <Button
                variant="secondary"
                icon={<RefreshCw size={14} />}
                disabled={u.checking}
                onClick={() => void u.check(false)}
              >
                {u.checking ? ta.checking : ta.check}
              </Button>
            )}
          </div>
        </div>
        {u.installing && (
          <LinearProgress
            className="mt-3"
            value={u.progress ?? 0}
            indeterminate={u.progress === null}
            label={ta.installing}
          />
        )}
        <div className="-mx-3.5 mt-3 border-t border-line">
          <SettingRow first title={ta.auto} hint={ta.autoHint}>
            <Switch label={ta.auto} checked={draft.autoUpdateApp} onChange={(on) => edit({ autoUpdateApp: on })} />
          </SettingRow>
        </div>
      </Panel>
    </>
  );
}

/**
 * The band under the save bar, held at the bottom of the page area: it shows
 * the window's backdrop, so what scrolls beneath is hidden there. The backdrop
 * is drawn in window coordinates, so the band tells its style sheet where it
 * sits in the window (a fixed background would, but WebKitGTK draws one
 * relative to the element instead of the window).
 */
function BackdropBand({ children }: { children: ReactNode }) {
  const band = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const node = band.current;
    if (!node) return;
    const place = () => {
      const { left, top } = node.getBoundingClientRect();
      node.style.setProperty("--band-left", `${left}px`);
      node.style.setProperty("--band-top", `${top}px`);
    };
    place();
    // It moves with the window's size and, while the page is shorter than
    // the page area, with the page's height; scrolling leaves it in place
    // (it is held at the bottom of the page area).
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(place) : undefined;
    if (node.parentElement) observer?.observe(node.parentElement);
    window.addEventListener("resize", place);
    return () => {
      observer?.disconnect();
      window.removeEventListener("resize", place);
    };
  }, []);
  return (
    <div ref={band} className="backdrop-band sticky bottom-0 z-10 mt-2.5 -mb-3.5 pt-[18px] pb-3.5">
      {children}
    </div>
  );
}

export function SettingsPage() {
  const status = SettingsStore((s) => s.status);
  const draft = SettingsStore((s) => s.draft);
  const defaultDir = SettingsStore((s) => s.defaultDir);
  const error = SettingsStore((s) => s.error);
  const saving = SettingsStore((s) => s.saving);
  const dirty = SettingsStore((s) => settings_dirty(s.saved, s.draft));
  const [notice, setNotice] = useState(false);
  const noticeTimer = useRef<number | undefined>(undefined);

  useEffect(() => {
    if (status === "idle") void SettingsStore.getState().load();
  }, [status]);
  useEffect(() => () => window.clearTimeout(noticeTimer.current), []);

  const save = async () => {
    if (!(await SettingsStore.getState().save())) return;
    if (noticeTimer.current !== undefined) return; // already on: the 2200 ms are not restarted
    setNotice(true);
    noticeTimer.current = window.setTimeout(() => {
      noticeTimer.current = undefined;
      setNotice(false);
    }, SAVED_NOTICE_MS);
  };

  if (!draft) {
    return (
      <>
        <PageHeader title={t.title} />
        {status === "error" && (
          <EmptyState icon={<FolderOpen strokeWidth={1.6} />} title={t.loadError} text={error ?? ""}>
            <Button variant="secondary" onClick={() => void SettingsStore.getState().load()}>
              {UiText.downloads.retryLoad}
            </Button>
          </EmptyState>
        )}
      </>
    );
  }

  let barText: ReactNode;
  if (error) barText = <span className="text-[13px] text-err">{error}</span>;
  else if (notice && !dirty)
    barText = (
      <span className="animate-fade-in flex items-center gap-1.5 text-[13px] text-ok">
        <Check size={14} aria-hidden />
        {t.saved}
      </span>
    );
  else barText = <span className="text-[13px] text-text-2">{dirty ? t.unsaved : t.saveHint}</span>;

  return (
    <>
      <PageHeader title={t.title} />
      <DownloadsBlock draft={draft} defaultDir={defaultDir} />
      <SectionTitle className="mt-8 mb-2">{t.behaviour}</SectionTitle>
      <Panel>
        <SwitchRow first title={t.autoResume} hint={t.autoResumeHint} field="autoResume" />
        <SwitchRow title={t.openFolder} hint={t.openFolderHint} field="openFolderWhenDone" />
        <SwitchRow title={t.clipboard} hint={t.clipboardHint} field="clipboardMonitor" />
        <SwitchRow title={t.notifications} hint={t.notificationsHint} field="notifications" />
      </Panel>
      <ToolsSection draft={draft} />
      <AppUpdateSection draft={draft} />
      <BackdropBand>
        <div className="liquid-glass flex items-center justify-between gap-4 rounded-[14px] border bg-elevated! py-2 pr-2 pl-4">
          {barText}
          <Button loading={saving} disabled={!dirty} className="px-4 disabled:opacity-40" onClick={() => void save()}>
            {t.save}
          </Button>
        </div>
      </BackdropBand>
    </>
  );
}
