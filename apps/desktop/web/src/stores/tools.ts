// The external tools: their statuses, installs in flight, install errors and
// a newer yt-dlp when one is known.

import { create } from "zustand";
import { check_ytdlp_update, install_tool, tools_status } from "../lib/commands";
import { install_error_text } from "../lib/errors";
import { on_tools_progress, type Unlisten } from "../lib/events";
import { format_size } from "../lib/format";
import type { ToolKind, ToolProgress, ToolStatus } from "../lib/types";

export type LoadStatus = "idle" | "loading" | "ready" | "error";

export interface ToolInstall {
  progress: ToolProgress | null;
}

export interface ToolsState {
  status: LoadStatus;
  statuses: ToolStatus[];
  installing: Readonly<Partial<Record<ToolKind, ToolInstall>>>;
  errors: Readonly<Partial<Record<ToolKind, string>>>;
  update: string | null;
  load: () => Promise<void>;
  install: (tool: ToolKind) => Promise<boolean>;
  checkUpdate: (force: boolean) => Promise<void>;
}

// One install brings both FFmpeg programs.
export function tool_group(tool: ToolKind | string): string {
  return tool === "ffprobe" ? "ffmpeg" : tool;
}

export function find_tool_status(statuses: readonly ToolStatus[], tool: ToolKind): ToolStatus | undefined {
  return statuses.find((s) => s.tool === tool);
}

export function install_fraction(progress: ToolProgress | null | undefined): number {
  if (!progress || !progress.total) return 0;
  return progress.downloaded / progress.total;
}

export function install_indeterminate(progress: ToolProgress | null | undefined): boolean {
  return !progress || progress.phase !== "downloading" || progress.total === null;
}

// The line under an install's progress bar.
export function install_status_text(progress: ToolProgress | null | undefined): string {
  if (!progress) return "Ожидание: идёт другая установка…";
  switch (progress.phase) {
    case "downloading":
      return progress.total
        ? `Скачивание: ${format_size(progress.downloaded)} из ${format_size(progress.total)}`
        : `Скачивание: ${format_size(progress.downloaded)}`;
    case "verifying":
      return "Проверка контрольной суммы…";
    case "extracting":
      return "Распаковка…";
    case "done":
      return "Готово";
  }
  return "";
}

function omit<K extends string, V>(map: Readonly<Partial<Record<K, V>>>, key: K): Partial<Record<K, V>> {
  const next = { ...map };
  delete next[key];
  return next;
}

export function create_tools_store() {
  return create<ToolsState>()((set, get) => ({
    status: "idle",
    statuses: [],
    installing: {},
    errors: {},
    update: null,

    load: async () => {
      set({ status: "loading" });
      try {
        const statuses = await tools_status();
        set({ status: "ready", statuses });
      } catch {
        set({ status: "error" });
      }
    },

    install: async (tool) => {
      if (get().installing[tool]) return false;
      set((state) => ({
        installing: { ...state.installing, [tool]: { progress: null } },
        errors: omit(state.errors, tool),
      }));
      let unlisten: Unlisten | undefined;
      try {
        unlisten = await on_tools_progress((progress) => {
          if (tool_group(progress.tool) !== tool_group(tool)) return;
          set((state) => (state.installing[tool] ? { installing: { ...state.installing, [tool]: { progress } } } : state));
        });
      } catch {
        // The install goes on without progress.
      }
      let installed = false;
      try {
        await install_tool(tool);
        if (tool === "ytDlp") set({ update: null });
        await get().load();
        installed = true;
      } catch (failure) {
        set((state) => ({ errors: { ...state.errors, [tool]: install_error_text(failure) } }));
      } finally {
        unlisten?.();
        set((state) => ({ installing: omit(state.installing, tool) }));
      }
      return installed;
    },

    checkUpdate: async (force) => {
      try {
        const update = await check_ytdlp_update(force);
        set({ update: update ?? null });
      } catch {
        // A failed check changes nothing.
      }
    },
  }));
}

export const ToolsStore = create_tools_store();
