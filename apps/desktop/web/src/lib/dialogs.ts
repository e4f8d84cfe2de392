// The four file dialogs. They call the shell directly with the options as
// the argument object; a cancelled dialog
// gives null, a shell failure rejects with the shell's value unchanged.

import { shell_invoke } from "./transport";

export interface DialogFilter {
  name: string;
  extensions: string[];
}

// Linux programs carry no extension, so the program dialog has no filter:
// any file can be picked and the tool check reports one that does not run.
export const PROGRAM_FILTERS: DialogFilter[] = [];
export const QUEUE_FILTERS: DialogFilter[] = [{ name: "Очередь RUROV", extensions: ["json"] }];
export const QUEUE_FILE_NAME = "rurov-queue.json";

async function open_dialog(options: Record<string, unknown>): Promise<string | null> {
  const answer = await shell_invoke("plugin:dialog|open", options);
  return typeof answer === "string" ? answer : null;
}

async function save_dialog(options: Record<string, unknown>): Promise<string | null> {
  const answer = await shell_invoke("plugin:dialog|save", options);
  return typeof answer === "string" ? answer : null;
}

export function pick_folder(start?: string | null): Promise<string | null> {
  const options: Record<string, unknown> = { directory: true, multiple: false };
  if (start !== undefined && start !== null) options.defaultPath = start;
  return open_dialog(options);
}

export function pick_program(start?: string | null): Promise<string | null> {
  const options: Record<string, unknown> = { directory: false, multiple: false };
  if (start !== undefined && start !== null) options.defaultPath = start;
  if (PROGRAM_FILTERS.length > 0) options.filters = PROGRAM_FILTERS;
  return open_dialog(options);
}

export function pick_queue_export_path(): Promise<string | null> {
  return save_dialog({ defaultPath: QUEUE_FILE_NAME, filters: QUEUE_FILTERS });
}

export function pick_queue_import_file(): Promise<string | null> {
  return open_dialog({ directory: false, multiple: false, filters: QUEUE_FILTERS });
}
