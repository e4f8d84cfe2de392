// The program's own updates: the version, the update on offer, checking,
// installing, and whether it installs by itself.

import { RefreshCw, Sparkles } from "lucide-react";
import { use_program_version } from "../../lib/answer";
import type { Settings } from "../../lib/types";
import { AppUpdateStore } from "../../stores/app_update";
import { TaskStore, active_count } from "../../stores/tasks";
import { UiText } from "../../text/ui_text";
import { Button, LinearProgress, Panel, SectionTitle, Switch } from "../../ui";
import { SettingRow, edit } from "./rows";

export function AppUpdateSection({ draft }: { draft: Settings }) {
  const u = AppUpdateStore();
  const running = TaskStore((s) => active_count(s.tasks) > 0);
  const version = use_program_version();
  const ta = UiText.appUpdate;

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
