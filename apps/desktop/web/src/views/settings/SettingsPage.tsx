// The twelve settings in four blocks, edited in the draft and written at
// once by the save bar.

import { Check, FolderOpen } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { SettingsStore, settings_dirty } from "../../stores/settings";
import { UiText } from "../../text/ui_text";
import { Button, EmptyState, PageHeader, Panel, SectionTitle } from "../../ui";
import { AppUpdateSection } from "./AppUpdateSection";
import { DownloadsBlock } from "./DownloadsSection";
import { SwitchRow } from "./rows";
import { ToolsSection } from "./ToolsSection";

const t = UiText.settings;
export const SAVED_NOTICE_MS = 2200;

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
