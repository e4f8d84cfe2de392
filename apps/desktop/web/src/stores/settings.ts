// The user's settings: as saved, as being edited, and the default folder.

import { create } from "zustand";
import { default_download_dir, get_settings, save_settings } from "../lib/commands";
import { error_text } from "../lib/errors";
import type { Settings } from "../lib/types";
import type { LoadStatus } from "./tools";

export interface SettingsState {
  status: LoadStatus;
  saving: boolean;
  saved?: Settings;
  draft?: Settings;
  defaultDir?: string;
  error?: string;
  load: () => Promise<void>;
  edit: (patch: Partial<Settings>) => void;
  save: () => Promise<boolean>;
}

// True when the edited copy differs from the saved one.
export function settings_dirty(saved: Settings | undefined, draft: Settings | undefined): boolean {
  return JSON.stringify(saved) !== JSON.stringify(draft);
}

export function create_settings_store() {
  return create<SettingsState>()((set, get) => ({
    status: "idle",
    saving: false,

    load: async () => {
      if (get().status === "loading") return;
      set({ status: "loading", error: undefined });
      try {
        const [settings, dir] = await Promise.all([get_settings(), default_download_dir()]);
        set({ status: "ready", saved: settings, draft: settings, defaultDir: dir });
      } catch (failure) {
        set({ status: "error", error: error_text(failure) });
      }
    },

    edit: (patch) => {
      const draft = get().draft;
      if (!draft) return;
      set({ draft: { ...draft, ...patch } });
    },

    save: async () => {
      const { draft, saving } = get();
      if (!draft || saving) return false;
      set({ saving: true, error: undefined });
      try {
        const stored = await save_settings(draft);
        set({ saving: false, saved: stored, draft: stored });
        return true;
      } catch (failure) {
        set({ saving: false, error: error_text(failure) });
        return false;
      }
    },
  }));
}

export const SettingsStore = create_settings_store();
