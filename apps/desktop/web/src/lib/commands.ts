// One function per core command, all through invoke_command.

import { RurovError, is_engine_error } from "./errors";
import { shell_invoke } from "./transport";
import type {
  AppUpdate,
  BridgeStatus,
  MediaInfo,
  PendingOpen,
  Selection,
  Settings,
  StartupError,
  Task,
  TaskProgress,
  ToolKind,
  ToolStatus,
} from "./types";

// Sends a core command. A core error object becomes a RurovError; every
// other rejection (texts, install errors, the shell's refusals) passes as is.
export async function invoke_command<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return (await shell_invoke(command, args ?? {})) as T;
  } catch (e) {
    if (is_engine_error(e)) throw new RurovError(e);
    throw e;
  }
}

export const analyze_url = (input: string) => invoke_command<MediaInfo>("analyze_url", { input });
export const analyze_page = (url: string, pageUrl: string) =>
  invoke_command<MediaInfo>("analyze_page", { url, pageUrl });
export const get_settings = () => invoke_command<Settings>("get_settings");
export const save_settings = (settings: Settings) => invoke_command<Settings>("save_settings", { settings });
export const default_download_dir = () => invoke_command<string>("default_download_dir");
export const app_version = () => invoke_command<string>("app_version");
export const tools_status = () => invoke_command<ToolStatus[]>("tools_status");
export const install_tool = (tool: ToolKind) => invoke_command<unknown>("install_tool", { tool });
export const check_ytdlp_update = (force: boolean) => invoke_command<string | null>("check_ytdlp_update", { force });
export const updates_enabled = () => invoke_command<boolean>("updates_enabled");
export const check_app_update = () => invoke_command<AppUpdate | null>("check_app_update");
export const install_app_update = () => invoke_command<unknown>("install_app_update");
export const startup_error = () => invoke_command<StartupError | null>("startup_error");
export const recover_database = () => invoke_command<unknown>("recover_database");
export const start_download = (url: string, pageUrl: string | null, info: MediaInfo, selection: Selection) =>
  invoke_command<Task>("start_download", { url, pageUrl, info, selection });
export const list_tasks = () => invoke_command<Task[]>("list_tasks");
export const task_progress = () => invoke_command<TaskProgress[]>("task_progress");
export const pause_task = (id: string) => invoke_command<unknown>("pause_task", { id });
export const resume_task = (id: string) => invoke_command<unknown>("resume_task", { id });
export const cancel_task = (id: string) => invoke_command<unknown>("cancel_task", { id });
export const remove_task = (id: string) => invoke_command<unknown>("remove_task", { id });
// Many tasks at once, in one transaction of the core; all go or none.
export const remove_tasks = (ids: readonly string[]) => invoke_command<unknown>("remove_tasks", { ids });
export const set_task_priority = (id: string, priority: number) =>
  invoke_command<unknown>("set_task_priority", { id, priority });
export const open_task_file = (id: string) => invoke_command<unknown>("open_task_file", { id });
export const open_task_folder = (id: string) => invoke_command<unknown>("open_task_folder", { id });
export const export_queue = (path: string) => invoke_command<unknown>("export_queue", { path });
// Asked for its report, the core answers the tasks queued and the entries
// passed over; an older core answers the count alone.
export const import_queue = (path: string) =>
  invoke_command<{ added: number; skipped: number } | number>("import_queue", { path, report: true });
export const show_main_window = () => invoke_command<unknown>("show_main_window");
export const open_mini_panel = () => invoke_command<unknown>("open_mini_panel");
export const set_mini_pinned = (pinned: boolean) => invoke_command<unknown>("set_mini_pinned", { pinned });
export const mini_pinned = () => invoke_command<boolean>("mini_pinned");
export const glass_enabled = () => invoke_command<boolean>("glass_enabled");
export const bridge_status = () => invoke_command<BridgeStatus>("bridge_status");
export const open_extension_folder = () => invoke_command<unknown>("open_extension_folder");
export const take_pending_open = () => invoke_command<PendingOpen | null>("take_pending_open");
// The media's poster as a data: address, fetched by the core (https only).
export const fetch_poster = (url: string) => invoke_command<string>("fetch_poster", { url });

// The command names, in the order above (the stand-in host and tests use it).
export const COMMAND_NAMES = [
  "analyze_url",
  "analyze_page",
  "get_settings",
  "save_settings",
  "default_download_dir",
  "app_version",
  "tools_status",
  "install_tool",
  "check_ytdlp_update",
  "updates_enabled",
  "check_app_update",
  "install_app_update",
  "startup_error",
  "recover_database",
  "start_download",
  "list_tasks",
  "task_progress",
  "pause_task",
  "resume_task",
  "cancel_task",
  "remove_task",
  "remove_tasks",
  "set_task_priority",
  "open_task_file",
  "open_task_folder",
  "export_queue",
  "import_queue",
  "show_main_window",
  "open_mini_panel",
  "set_mini_pinned",
  "mini_pinned",
  "glass_enabled",
  "bridge_status",
  "open_extension_folder",
  "take_pending_open",
  "fetch_poster",
] as const;
