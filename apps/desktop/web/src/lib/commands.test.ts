import { describe, expect, it } from "vitest";
import * as commands from "./commands";
import { pick_folder, pick_program, pick_queue_export_path, pick_queue_import_file } from "./dialogs";
import {
  on_bridge_open,
  on_mini_pinned,
  on_task_changed,
  on_task_removed,
  on_tasks_progress,
  on_tasks_removed,
  on_tools_progress,
  on_update_progress,
} from "./events";
import { fresh_host, settle } from "./test_support";
import { shell_present } from "./transport";
import type { MediaInfo, Selection, Settings } from "./types";

const info = { provider: "http" } as MediaInfo;
const selection: Selection = { variantId: "v", audioTrackId: null, output: "mp4" };
const settings = { maxConcurrent: 3 } as Settings;

// [function call, command name, argument object]
const CALLS: [() => Promise<unknown>, string, Record<string, unknown>][] = [
  [() => commands.analyze_url(" https://a.example/x "), "analyze_url", { input: " https://a.example/x " }],
  [() => commands.analyze_page("u", "p"), "analyze_page", { url: "u", pageUrl: "p" }],
  [() => commands.get_settings(), "get_settings", {}],
  [() => commands.save_settings(settings), "save_settings", { settings }],
  [() => commands.default_download_dir(), "default_download_dir", {}],
  [() => commands.app_version(), "app_version", {}],
  [() => commands.tools_status(), "tools_status", {}],
  [() => commands.install_tool("ffmpeg"), "install_tool", { tool: "ffmpeg" }],
  [() => commands.check_ytdlp_update(false), "check_ytdlp_update", { force: false }],
  [() => commands.updates_enabled(), "updates_enabled", {}],
  [() => commands.check_app_update(), "check_app_update", {}],
  [() => commands.install_app_update(), "install_app_update", {}],
  [() => commands.startup_error(), "startup_error", {}],
  [() => commands.recover_database(), "recover_database", {}],
  [
    () => commands.start_download("u", null, info, selection),
    "start_download",
    { url: "u", pageUrl: null, info, selection },
  ],
  [() => commands.list_tasks(), "list_tasks", {}],
  [() => commands.task_progress(), "task_progress", {}],
  [() => commands.pause_task("t"), "pause_task", { id: "t" }],
  [() => commands.resume_task("t"), "resume_task", { id: "t" }],
  [() => commands.cancel_task("t"), "cancel_task", { id: "t" }],
  [() => commands.remove_task("t"), "remove_task", { id: "t" }],
  [() => commands.remove_tasks(["a", "b"]), "remove_tasks", { ids: ["a", "b"] }],
  [() => commands.set_task_priority("t", -3), "set_task_priority", { id: "t", priority: -3 }],
  [() => commands.open_task_file("t"), "open_task_file", { id: "t" }],
  [() => commands.open_task_folder("t"), "open_task_folder", { id: "t" }],
  [() => commands.export_queue("/q.json"), "export_queue", { path: "/q.json" }],
  [() => commands.import_queue("/q.json"), "import_queue", { path: "/q.json", report: true }],
  [() => commands.show_main_window(), "show_main_window", {}],
  [() => commands.open_mini_panel(), "open_mini_panel", {}],
  [() => commands.set_mini_pinned(true), "set_mini_pinned", { pinned: true }],
  [() => commands.mini_pinned(), "mini_pinned", {}],
  [() => commands.glass_enabled(), "glass_enabled", {}],
  [() => commands.bridge_status(), "bridge_status", {}],
  [() => commands.open_extension_folder(), "open_extension_folder", {}],
  [() => commands.take_pending_open(), "take_pending_open", {}],
  [() => commands.fetch_poster("https://cdn.example/p.jpg"), "fetch_poster", { url: "https://cdn.example/p.jpg" }],
];

describe("command functions", () => {
  it("cover the 36 commands", () => {
    expect(new Set(CALLS.map((c) => c[1]))).toEqual(new Set(commands.COMMAND_NAMES));
    expect(commands.COMMAND_NAMES).toHaveLength(36);
  });

  it.each(CALLS)("%#: sends %s with exactly its arguments", async (call, name, args) => {
    const host = fresh_host();
    host.answer(name, "result");
    await expect(call()).resolves.toBe("result");
    expect(host.calls).toEqual([{ cmd: name, args }]);
  });
});

describe("dialogs", () => {
  it.each<[string, () => Promise<string | null>, string, Record<string, unknown>]>([
    ["folder without start", () => pick_folder(), "plugin:dialog|open", { directory: true, multiple: false }],
    ["folder with empty start", () => pick_folder(""), "plugin:dialog|open", { directory: true, multiple: false, defaultPath: "" }],
    ["program without filter", () => pick_program("/usr/bin/yt-dlp"), "plugin:dialog|open", { directory: false, multiple: false, defaultPath: "/usr/bin/yt-dlp" }],
    [
      "queue export",
      () => pick_queue_export_path(),
      "plugin:dialog|save",
      { defaultPath: "rurov-queue.json", filters: [{ name: "Очередь RUROV", extensions: ["json"] }] },
    ],
    [
      "queue import",
      () => pick_queue_import_file(),
      "plugin:dialog|open",
      { directory: false, multiple: false, filters: [{ name: "Очередь RUROV", extensions: ["json"] }] },
    ],
  ])("%s", async (_name, call, cmd, args) => {
    const host = fresh_host();
    host.answer(cmd, "/chosen");
    await expect(call()).resolves.toBe("/chosen");
    expect(host.calls).toEqual([{ cmd, args }]);
  });

  it("gives null when cancelled and passes a shell failure on", async () => {
    const host = fresh_host();
    host.answer("plugin:dialog|open", null);
    await expect(pick_folder()).resolves.toBeNull();
    host.reject("plugin:dialog|save", "Command plugin:dialog|save not allowed by ACL");
    await expect(pick_queue_export_path()).rejects.toBe("Command plugin:dialog|save not allowed by ACL");
  });
});

describe("subscriptions", () => {
  it.each<[string, (h: (v: unknown) => void) => Promise<() => void>, unknown, unknown]>([
    ["downloads://changed", on_task_changed, { id: "t" }, { id: "t" }],
    ["downloads://removed", on_task_removed, "t", "t"],
    ["downloads://removed-many", on_tasks_removed, ["a", "b"], ["a", "b"]],
    ["downloads://removed-many", on_tasks_removed, null, []],
    ["downloads://progress", on_tasks_progress, [{ id: "t" }], [{ id: "t" }]],
    ["tools://progress", on_tools_progress, { tool: "ffmpeg" }, { tool: "ffmpeg" }],
    ["update://progress", on_update_progress, { done: 1, total: null }, { done: 1, total: null }],
    ["mini://pinned", on_mini_pinned, { pinned: true }, true],
    ["bridge://open", (h) => on_bridge_open(() => h(undefined)), null, undefined],
  ])("%s gives the handler the payload only", async (event, subscribe, payload, received) => {
    const host = fresh_host();
    const seen: unknown[] = [];
    const unlisten = await subscribe((v) => seen.push(v));
    expect(host.calls_of("plugin:event|listen")[0]!.args).toEqual({ event });
    host.emit(event, payload);
    expect(seen).toEqual([received]);
    unlisten();
  });

  it("drops the handler at once on unsubscribe, before the shell answers", async () => {
    const host = fresh_host();
    const seen: unknown[] = [];
    const unlisten = await on_task_removed((id) => seen.push(id));
    const id = host.calls_of("plugin:event|listen").length;
    unlisten();
    // The shell has not yet handled the unlisten: it still delivers.
    host.emit("downloads://removed", "late");
    expect(seen).toEqual([]);
    await settle();
    expect(host.calls_of("plugin:event|unlisten")[0]!.args).toEqual({ event: "downloads://removed", eventId: id });
    expect(host.listener_count("downloads://removed")).toBe(0);
  });

  it("keeps two subscriptions of one event independent", async () => {
    const host = fresh_host();
    const a: unknown[] = [];
    const b: unknown[] = [];
    const stop_a = await on_task_removed((id) => a.push(id));
    const stop_b = await on_task_removed((id) => b.push(id));
    host.emit("downloads://removed", "1");
    stop_a();
    host.emit("downloads://removed", "2");
    expect(a).toEqual(["1"]);
    expect(b).toEqual(["1", "2"]);
    stop_b();
  });

  it("rejects with the shell's value when the subscription is refused", async () => {
    const host = fresh_host();
    host.reject("plugin:event|listen", "Command plugin:event|listen not allowed by ACL");
    await expect(on_task_changed(() => {})).rejects.toBe("Command plugin:event|listen not allowed by ACL");
  });

  it("is outside the shell in the tests", () => {
    expect(shell_present()).toBe(false);
  });
});
