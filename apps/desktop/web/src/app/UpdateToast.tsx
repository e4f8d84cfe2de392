// The application-update notice over the page area, with its countdown.

import { Sparkles } from "lucide-react";
import { useEffect, useState } from "react";
import { AppUpdateStore, toast_state } from "../stores/app_update";
import { SettingsStore } from "../stores/settings";
import { TaskStore, has_pending_work } from "../stores/tasks";
import { UiText } from "../text/ui_text";
import { Button, LinearProgress } from "../ui";

export const COUNTDOWN_SECONDS = 15;

export function UpdateToast() {
  const auto = SettingsStore((s) => s.saved?.autoUpdateApp ?? false);
  const available = AppUpdateStore((s) => s.available);
  const postponed = AppUpdateStore((s) => s.postponed);
  const installing = AppUpdateStore((s) => s.installing);
  const progress = AppUpdateStore((s) => s.progress);
  const install = AppUpdateStore((s) => s.install);
  const postpone = AppUpdateStore((s) => s.postpone);
  const busy = TaskStore((s) => has_pending_work(s.tasks));
  const state = toast_state(auto, available !== null, postponed, installing, busy);
  const [seconds, setSeconds] = useState(COUNTDOWN_SECONDS);

  useEffect(() => {
    setSeconds(COUNTDOWN_SECONDS);
    if (state !== "countdown") return;
    const timer = window.setInterval(() => setSeconds((s) => Math.max(0, s - 1)), 1000);
    return () => window.clearInterval(timer);
  }, [state]);

  useEffect(() => {
    if (state === "countdown" && seconds === 0) void install();
  }, [state, seconds, install]);

  if (state === "off" || !available) return null;
  const t = UiText.appUpdate;
  const headline =
    state === "installing"
      ? t.installing
      : state === "waiting"
        ? t.waiting(available.version)
        : t.countdown(available.version, seconds);
  return (
    <div
      role="status"
      className="liquid-glass animate-rise absolute right-5 bottom-5 z-30 w-[340px] rounded-2xl border p-4"
    >
      <div className="flex gap-3">
        <span className="flex size-7 shrink-0 items-center justify-center rounded-full bg-accent/16 text-accent">
          <Sparkles size={14} strokeWidth={1.8} aria-hidden />
        </span>
        <div className="min-w-0">
          <div className="text-[13px] font-medium tabular-nums">{headline}</div>
          <div className="text-[12px] text-text-2">{t.restart}</div>
        </div>
      </div>
      <div className="mt-3">
        {state === "installing" ? (
          <LinearProgress value={progress ?? 0} indeterminate={progress === null} label={t.installing} />
        ) : (
          <div className="flex justify-end gap-2">
            <Button size="sm" variant="secondary" onClick={postpone}>
              {t.later}
            </Button>
            <Button size="sm" disabled={busy} onClick={() => void install()}>
              {t.now}
            </Button>
          </div>
        )}
      </div>
    </div>
  );
}
