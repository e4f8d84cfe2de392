// Updates of the application itself: whether the build has an update
// source, the update on offer, checking, installing and putting it off.

import { create } from "zustand";
import { check_app_update, install_app_update, updates_enabled } from "../lib/commands";
import { error_text } from "../lib/errors";
import { on_update_progress, type Unlisten } from "../lib/events";
import type { AppUpdate } from "../lib/types";

export const UPDATE_CHECK_INTERVAL_MS = 21_600_000;

export interface AppUpdateState {
  enabled: boolean | null;
  available: AppUpdate | null;
  upToDate: boolean;
  checking: boolean;
  installing: boolean;
  progress: number | null;
  error: string | null;
  postponed: boolean;
  init: () => Promise<void>;
  schedule: () => void;
  check: (silent: boolean) => Promise<void>;
  install: () => Promise<void>;
  postpone: () => void;
}

export type ToastState = "off" | "installing" | "waiting" | "countdown";

// What the update notice shows.
export function toast_state(auto: boolean, available: boolean, postponed: boolean, installing: boolean, busy: boolean): ToastState {
  if (installing) return available ? "installing" : "off";
  if (!auto || !available || postponed) return "off";
  return busy ? "waiting" : "countdown";
}

export function create_app_update_store() {
  let timer: ReturnType<typeof setInterval> | undefined;

  return create<AppUpdateState>()((set, get) => ({
    enabled: null,
    available: null,
    upToDate: false,
    checking: false,
    installing: false,
    progress: null,
    error: null,
    postponed: false,

    init: async () => {
      if (get().enabled !== null) return;
      let enabled = false;
      try {
        enabled = (await updates_enabled()) === true;
      } catch {
        enabled = false;
      }
      if (get().enabled !== null) return;
      set({ enabled });
      if (enabled) {
        await get().check(true);
        get().schedule();
      }
    },

    schedule: () => {
      if (timer !== undefined || get().enabled !== true) return;
      timer = setInterval(() => void get().check(true), UPDATE_CHECK_INTERVAL_MS);
    },

    check: async (silent) => {
      if (get().checking) return;
      set({ checking: true, error: null });
      try {
        const available = await check_app_update();
        set({ available: available ?? null, upToDate: available === null || available === undefined });
      } catch (failure) {
        if (!silent) set({ error: error_text(failure) });
      } finally {
        set({ checking: false });
      }
    },

    install: async () => {
      if (get().installing) return;
      set({ installing: true, error: null, progress: null });
      let unlisten: Unlisten | undefined;
      try {
        unlisten = await on_update_progress(({ done, total }) => {
          set({ progress: total ? Math.min(1, done / total) : null });
        });
      } catch {
        // The install goes on without progress.
      }
      try {
        await install_app_update();
      } catch (failure) {
        set({ error: error_text(failure), postponed: true });
      } finally {
        unlisten?.();
        set({ installing: false });
      }
    },

    postpone: () => set({ postponed: true }),
  }));
}

export const AppUpdateStore = create_app_update_store();
