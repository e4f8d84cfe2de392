import { describe, expect, it } from "vitest";
import { DEFAULT_SETTINGS } from "../stand_in/demo";
import { deferred, fresh_host, settle } from "../lib/test_support";
import type { Settings, ToolProgress, ToolStatus } from "../lib/types";
import { create_settings_store, settings_dirty } from "./settings";
import {
  create_tools_store,
  find_tool_status,
  install_fraction,
  install_indeterminate,
  install_status_text,
  tool_group,
} from "./tools";

const status = (tool: ToolStatus["tool"], version: string | null): ToolStatus => ({
  tool,
  path: version ? `/usr/bin/${tool}` : null,
  source: version ? "system" : null,
  version,
  problem: null,
});

const progress = (fields: Partial<ToolProgress>): ToolProgress => ({
  tool: "ffmpeg",
  phase: "downloading",
  downloaded: 0,
  total: null,
  ...fields,
});

describe("tool helpers", () => {
  it.each<[ToolProgress | null, number, boolean, string]>([
    [null, 0, true, "Ожидание: идёт другая установка…"],
    [progress({ downloaded: 1024, total: 4096 }), 0.25, false, "Скачивание: 1.0 КБ из 4.0 КБ"],
    [progress({ downloaded: 1024, total: null }), 0, true, "Скачивание: 1.0 КБ"],
    [progress({ downloaded: 1024, total: 0 }), 0, false, "Скачивание: 1.0 КБ"],
    [progress({ phase: "verifying" }), 0, true, "Проверка контрольной суммы…"],
    [progress({ phase: "extracting" }), 0, true, "Распаковка…"],
    [progress({ phase: "done", total: 10, downloaded: 10 }), 1, true, "Готово"],
    [progress({ phase: "other" }), 0, true, ""],
  ])("%j", (p, fraction, indeterminate, text) => {
    expect(install_fraction(p)).toBe(fraction);
    expect(install_indeterminate(p)).toBe(indeterminate);
    expect(install_status_text(p)).toBe(text);
  });

  it("groups ffprobe with ffmpeg and finds statuses", () => {
    expect(tool_group("ffprobe")).toBe("ffmpeg");
    expect(tool_group("ytDlp")).toBe("ytDlp");
    const list = [status("ytDlp", "1"), status("ffmpeg", null)];
    expect(find_tool_status(list, "ffmpeg")).toBe(list[1]);
    expect(find_tool_status(list, "ffprobe")).toBeUndefined();
  });
});

describe("ToolsStore", () => {
  it("installs one kind at a time and follows only its group's progress", async () => {
    const host = fresh_host();
    const done = deferred<null>();
    host.on("install_tool", () => done.promise).answer("tools_status", [status("ffmpeg", "7")]);
    const store = create_tools_store();
    const first = store.getState().install("ffmpeg");
    await expect(store.getState().install("ffmpeg")).resolves.toBe(false);
    await settle();
    expect(host.calls_of("install_tool")).toHaveLength(1);

    host.emit("tools://progress", progress({ tool: "ffprobe", downloaded: 5 }));
    expect(store.getState().installing.ffmpeg!.progress!.downloaded).toBe(5);
    host.emit("tools://progress", progress({ tool: "ytDlp", downloaded: 9 }));
    expect(store.getState().installing.ffmpeg!.progress!.downloaded).toBe(5);

    done.resolve(null);
    await expect(first).resolves.toBe(true);
    expect(store.getState().installing).toEqual({});
    expect(store.getState().statuses).toEqual([status("ffmpeg", "7")]);
    expect(host.listener_count("tools://progress")).toBe(0);
    host.emit("tools://progress", progress({ downloaded: 77 }));
    expect(store.getState().installing).toEqual({});
  });

  it("a yt-dlp install clears a known update, an FFmpeg install does not", async () => {
    const host = fresh_host();
    host.answer("check_ytdlp_update", "2026.02.02").answer("install_tool", null).answer("tools_status", []);
    const store = create_tools_store();
    await store.getState().checkUpdate(false);
    expect(host.calls_of("check_ytdlp_update")[0]!.args).toEqual({ force: false });
    await store.getState().install("ffmpeg");
    expect(store.getState().update).toBe("2026.02.02");
    await store.getState().install("ytDlp");
    expect(store.getState().update).toBeNull();
  });

  it("a failed install keeps its text until the next install of that kind", async () => {
    const host = fresh_host();
    host.reject("install_tool", { kind: "noChecksum" });
    const store = create_tools_store();
    await expect(store.getState().install("ytDlp")).resolves.toBe(false);
    expect(store.getState().errors.ytDlp).toBe("Источник не опубликовал контрольную сумму - установка отменена");
    const again = deferred<null>();
    host.on("install_tool", () => again.promise).answer("tools_status", []);
    const second = store.getState().install("ytDlp");
    expect(store.getState().errors.ytDlp).toBeUndefined();
    again.resolve(null);
    await second;
  });

  it("installs without progress when the subscription is refused", async () => {
    const host = fresh_host();
    host.reject("plugin:event|listen", "not allowed").answer("install_tool", null).answer("tools_status", []);
    const store = create_tools_store();
    await expect(store.getState().install("ffmpeg")).resolves.toBe(true);
  });

  it("a failing load after a success keeps the statuses", async () => {
    const host = fresh_host();
    host.answer("tools_status", [status("ytDlp", "1")]);
    const store = create_tools_store();
    await store.getState().load();
    host.reject("tools_status", "boom");
    await store.getState().load();
    expect(store.getState()).toMatchObject({ status: "error", statuses: [status("ytDlp", "1")] });
  });

  it("a failed update check changes nothing", async () => {
    const host = fresh_host();
    host.answer("check_ytdlp_update", "1.0");
    const store = create_tools_store();
    await store.getState().checkUpdate(false);
    host.reject("check_ytdlp_update", { kind: "network", detail: "x" });
    await store.getState().checkUpdate(false);
    expect(store.getState().update).toBe("1.0");
  });
});

const SETTINGS: Settings = DEFAULT_SETTINGS;

describe("SettingsStore", () => {
  async function loaded() {
    const host = fresh_host();
    host.answer("get_settings", SETTINGS).answer("default_download_dir", "/home/u/Загрузки/RUROV");
    const store = create_settings_store();
    await store.getState().load();
    return { host, store };
  }

  it("edits before the first load do nothing; save without a draft is false", async () => {
    fresh_host();
    const store = create_settings_store();
    store.getState().edit({ maxConcurrent: 5 });
    expect(store.getState().draft).toBeUndefined();
    await expect(store.getState().save()).resolves.toBe(false);
  });

  it("a field set back to its saved value is clean again", async () => {
    const { store } = await loaded();
    const dirty = () => settings_dirty(store.getState().saved, store.getState().draft);
    expect(dirty()).toBe(false);
    store.getState().edit({ speedLimitKbps: 500 });
    expect(dirty()).toBe(true);
    store.getState().edit({ speedLimitKbps: null });
    expect(dirty()).toBe(false);
    expect(Object.keys(store.getState().draft!)).toEqual(Object.keys(SETTINGS));
  });

  it("a save whose answer differs leaves saved and draft both at the answer", async () => {
    const { host, store } = await loaded();
    host.on("save_settings", (args) => ({ ...(args.settings as Settings), maxConcurrent: 10 }));
    store.getState().edit({ maxConcurrent: 99 });
    await expect(store.getState().save()).resolves.toBe(true);
    expect(store.getState().saved!.maxConcurrent).toBe(10);
    expect(store.getState().draft).toEqual(store.getState().saved);
    expect(host.calls_of("save_settings")[0]!.args).toEqual({ settings: { ...SETTINGS, maxConcurrent: 99 } });
  });

  it("a failed save keeps the edits and words the error; a second save waits its turn", async () => {
    const { host, store } = await loaded();
    const answer = deferred<Settings>();
    host.on("save_settings", () => answer.promise);
    store.getState().edit({ autoResume: true });
    const first = store.getState().save();
    await expect(store.getState().save()).resolves.toBe(false);
    answer.reject({ kind: "store", error: "locked" });
    await expect(first).resolves.toBe(false);
    expect(store.getState()).toMatchObject({ saving: false, error: "Ошибка хранилища: locked" });
    expect(store.getState().draft!.autoResume).toBe(true);
  });

  it("a failing load keeps the earlier records and refuses a load in flight", async () => {
    const { host, store } = await loaded();
    const dir = deferred<string>();
    host.reject("get_settings", { kind: "store", error: "gone" }).on("default_download_dir", () => dir.promise);
    const load = store.getState().load();
    await store.getState().load();
    expect(host.calls_of("get_settings")).toHaveLength(2);
    dir.resolve("/x");
    await load;
    expect(store.getState()).toMatchObject({ status: "error", error: "Ошибка хранилища: gone", saved: SETTINGS });
  });
});
