// A small pretend core for the mock host: tasks that download over time,
// settings, tools and the other commands, answered with plausible records.

import type { MockHost } from "./mock_host";
import type { MediaInfo, Selection, Settings, Task, TaskProgress, ToolStatus } from "./types";

// The settings a new installation starts with.
export const DEFAULT_SETTINGS: Settings = {
  downloadDir: null,
  maxConcurrent: 3,
  connectionsPerTask: 16,
  speedLimitKbps: null,
  clipboardMonitor: true,
  notifications: true,
  ytdlpPath: null,
  ffmpegPath: null,
  autoUpdateTools: true,
  autoUpdateApp: true,
  autoResume: false,
  openFolderWhenDone: false,
};

function sample_info(url: string): MediaInfo {
  return {
    provider: "http",
    sourceUrl: url,
    title: "Пример видео",
    durationSecs: 125,
    thumbnailUrl: null,
    protection: { type: "clear" },
    variants: [
      {
        id: "v1080",
        kind: "videoAudio",
        container: "mp4",
        resolution: { width: 1920, height: 1080 },
        bitrate: 5_000_000,
        sizeBytes: 78_643_200,
        codecs: "avc1.640028, mp4a.40.2",
      },
      {
        id: "v720",
        kind: "videoAudio",
        container: "mp4",
        resolution: { width: 1280, height: 720 },
        bitrate: 2_500_000,
        sizeBytes: 39_321_600,
        codecs: "avc1.64001f, mp4a.40.2",
      },
    ],
    audioTracks: [],
  };
}

// Installs handlers for all 35 commands and the shell's built-ins.
export function install_demo_core(host: MockHost): void {
  let settings: Settings = { ...DEFAULT_SETTINGS };
  const tasks = new Map<string, Task>();
  const progress = new Map<string, TaskProgress>();
  let counter = 0;
  let pinned = false;
  let timer: ReturnType<typeof setInterval> | undefined;

  const store = (task: Task) => {
    const next = { ...task, updatedAt: Math.max(Date.now(), task.updatedAt + 1) };
    tasks.set(next.id, next);
    host.emit("downloads://changed", next);
    return next;
  };

  const tick = () => {
    let running = 0;
    for (const task of tasks.values()) {
      if (task.status === "queued" && running < settings.maxConcurrent) {
        store({ ...task, status: "downloading" });
      }
    }
    for (const task of tasks.values()) {
      if (task.status !== "downloading") continue;
      running += 1;
      const total = task.bytesTotal ?? 50_000_000;
      const done = Math.min(total, task.bytesDone + 2_500_000);
      const record: TaskProgress = {
        id: task.id,
        bytesDone: done,
        bytesTotal: total,
        totalEstimated: false,
        speed: 5_000_000,
        etaSecs: Math.ceil((total - done) / 5_000_000),
        partsDone: 0,
        partsTotal: 0,
        stage: "download",
        stageDone: 0,
        stageTotal: 0,
      };
      progress.set(task.id, record);
      tasks.set(task.id, { ...task, bytesDone: done, bytesTotal: total });
      if (done >= total) {
        progress.delete(task.id);
        const now = Date.now();
        store({ ...task, bytesDone: done, status: "completed", completedAt: now, outputPath: `/home/user/Загрузки/RUROV/${task.title ?? task.id}.mp4` });
      }
    }
    if (progress.size > 0) host.emit("downloads://progress", [...progress.values()]);
    if (![...tasks.values()].some((t) => t.status === "downloading" || t.status === "queued") && timer) {
      clearInterval(timer);
      timer = undefined;
    }
  };
  const wake = () => {
    if (!timer) timer = setInterval(tick, 500);
  };

  const change = (id: unknown, update: (t: Task) => Task | undefined) => {
    const task = tasks.get(String(id));
    if (!task) throw "Задача не найдена";
    const next = update(task);
    if (next) store(next);
    if (next && next.status !== "downloading") progress.delete(task.id);
    wake();
    return null;
  };

  host
    .on("analyze_url", (a) => {
      const input = String(a.input ?? "").trim();
      if (!input) throw { kind: "input", error: { reason: "empty" } };
      if (!/^https?:\/\//i.test(input)) throw { kind: "input", error: { reason: "invalid" } };
      return sample_info(input);
    })
    .on("analyze_page", (a) => sample_info(String(a.url)))
    .on("get_settings", () => settings)
    .on("save_settings", (a) => {
      settings = { ...(a.settings as Settings) };
      return settings;
    })
    .answer("default_download_dir", "/home/user/Загрузки/RUROV")
    .answer("app_version", "0.1.12")
    .answer("tools_status", [
      { tool: "ytDlp", path: "/usr/bin/yt-dlp", source: "system", version: "2026.03.17", problem: null },
      { tool: "ffmpeg", path: "/usr/bin/ffmpeg", source: "system", version: "5.1.6", problem: null },
      { tool: "ffprobe", path: "/usr/bin/ffprobe", source: "system", version: "5.1.6", problem: null },
    ] satisfies ToolStatus[])
    .answer("install_tool", null)
    .answer("check_ytdlp_update", null)
    .answer("updates_enabled", true)
    .answer("check_app_update", null)
    .reject("install_app_update", "Установлена последняя версия")
    .answer("startup_error", null)
    .answer("recover_database", null)
    .on("start_download", (a) => {
      const info = a.info as MediaInfo;
      const now = Date.now();
      counter += 1;
      const task: Task = {
        id: `${now.toString(16)}${counter.toString(16).padStart(4, "0")}`,
        sourceUrl: String(a.url),
        pageUrl: (a.pageUrl as string | null) ?? null,
        provider: info.provider,
        title: info.title,
        selection: a.selection as Selection,
        plan: { type: "http", url: String(a.url), headers: {}, sizeBytes: null, supportsRange: true },
        status: "queued",
        outputPath: "",
        bytesDone: 0,
        bytesTotal: info.variants.find((v) => v.id === (a.selection as Selection).variantId)?.sizeBytes ?? null,
        error: null,
        priority: 0,
        createdAt: now,
        updatedAt: now,
        completedAt: null,
      };
      const stored = store(task);
      wake();
      return stored;
    })
    .on("list_tasks", () =>
      [...tasks.values()].sort((a, b) => b.priority - a.priority || a.createdAt - b.createdAt || (a.id < b.id ? -1 : 1)),
    )
    .on("task_progress", () => [...progress.values()])
    .on("pause_task", (a) =>
      change(a.id, (t) => (t.status === "downloading" || t.status === "queued" ? { ...t, status: "paused" } : undefined)),
    )
    .on("resume_task", (a) =>
      change(a.id, (t) => (t.status === "paused" || t.status === "failed" ? { ...t, status: "queued", error: null } : undefined)),
    )
    .on("cancel_task", (a) =>
      change(a.id, (t) => (t.status === "completed" || t.status === "canceled" ? undefined : { ...t, status: "canceled" })),
    )
    .on("remove_task", (a) => {
      const id = String(a.id);
      tasks.delete(id);
      progress.delete(id);
      host.emit("downloads://removed", id);
      return null;
    })
    .on("set_task_priority", (a) => change(a.id, (t) => ({ ...t, priority: Number(a.priority) })))
    .on("open_task_file", (a) => {
      if (!tasks.has(String(a.id))) throw "Задача не найдена";
      return null;
    })
    .on("open_task_folder", (a) => {
      if (!tasks.has(String(a.id))) throw "Задача не найдена";
      return null;
    })
    .answer("export_queue", null)
    .answer("import_queue", 0)
    .answer("show_main_window", null)
    .answer("open_mini_panel", null)
    .on("set_mini_pinned", (a) => {
      pinned = a.pinned === true;
      host.emit("mini://pinned", { pinned });
      return null;
    })
    .on("mini_pinned", () => pinned)
    .answer("glass_enabled", false)
    .answer("bridge_status", {
      running: true,
      hostPath: "/usr/lib/rurov/rurov-host",
      browsers: [
        { name: "Chrome", registered: true },
        { name: "Edge", registered: false },
        { name: "Firefox", registered: true },
      ],
      extensionDir: "/usr/share/rurov/extension",
      error: null,
    })
    .answer("open_extension_folder", null)
    .answer("take_pending_open", null)
    .reject("fetch_poster", "Превью недоступно в этом режиме")
    .answer("plugin:dialog|open", null)
    .answer("plugin:dialog|save", null)
    .reject("plugin:clipboard-manager|read_text", "Буфер обмена не содержит текста")
    .answer("plugin:window|is_maximized", false)
    .answer("plugin:window|is_visible", true);
  for (const op of ["minimize", "toggle_maximize", "close", "hide", "start_dragging", "internal_toggle_maximize"]) {
    host.answer(`plugin:window|${op}`, null);
  }
}
