// The stand-in core: settings, tools, tasks and the answers to every command,
// as plausible records. Two hosts carry it: the stand-in host of the
// development server (demo.ts, working on the page in a plain browser) and
// the browser tests' stand-in shell (shell.ts, bundled into the script
// the tests inject). Its state is one plain object the tests steer directly.
//
// The module imports nothing at run time, so it bundles on its own.

import type { MediaInfo, Selection, Settings, Task, TaskProgress, ToolStatus } from "../lib/types";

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

export const DOWNLOAD_DIR = "/home/user/Загрузки/RUROV";

// What analysing one link gives: the record, an error, or (with `needs`)
// "tool missing" until that tool is installed.
export interface StandInAnalysis {
  ok?: MediaInfo;
  err?: unknown;
  needs?: string;
}

export type StandInHandler = (args: Record<string, any>) => unknown;

export interface StandInCore {
  calls: { cmd: string; args: Record<string, unknown> }[];
  startupError: unknown;
  recoverError: unknown;
  analyses: Record<string, StandInAnalysis>;
  // Any http(s) link not in `analyses` gives the sample record.
  anyLink: boolean;
  tasks: Map<string, Task>;
  running: Map<string, { speed: number; retryAt?: number | null }>;
  settings: Settings;
  saveError: unknown;
  tools: ToolStatus[];
  ytdlpUpdate: unknown;
  updatesEnabled: boolean;
  appUpdate: unknown;
  appUpdateRefusal: string;
  pinned: boolean;
  clipboard: string | null;
  pendingOpen: unknown;
  bridge: unknown;
  dialogAnswer?: unknown;
  maximized?: boolean;
  importCount?: number;
  // Queue files import_queue can read, by path.
  files?: Record<string, string>;
  // Holds a tool's install after this many progress steps until releaseInstall().
  installHoldAfter?: number | null;
  // The time between two progress steps of an install; at 0 it installs at once.
  installStepMs?: number;
  releaseInstall?: () => void;
  // How long the core takes to answer and to carry out a change.
  delayMs: number;
  // With a period (ms), started tasks download on their own until complete.
  autoRunMs: number | null;
  seq: number;
  taskList?: Partial<Task>[];
  // Sends an event to the page; the host fills it in.
  emit: (event: string, payload?: unknown) => void;
  // Ids of tasks stored in a form the core cannot read: shown as failed,
  // removable, never changed or retried.
  unreadable: Set<string>;
  put: (task: Task) => Task;
  addTask: (over?: Partial<Task>) => Task;
  // The scheduler's claim of a queued task: it starts downloading.
  start: (id: string) => void;
  progressList: () => TaskProgress[];
  advance: (id: string, bytesDone: number, speed?: number) => void;
  complete: (id: string) => void;
  autoProgress: (ms: number, step: number) => () => void;
  handlers: Record<string, StandInHandler>;
  [key: string]: unknown;
}

// The core's list order: priority descending, then creation, then id.
export function list_order(tasks: Task[]): Task[] {
  return [...tasks].sort(
    (a, b) => b.priority - a.priority || a.createdAt - b.createdAt || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0),
  );
}

// The record every link of the demo analyses to.
export function sample_info(url: string): MediaInfo {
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

const MIB = 1048576;

// The core's texts for a task stored in a form it cannot read, and for a
// retry of one.
export const UNREADABLE_TASK = "Задача сохранена в формате, который эта версия не может прочитать";
export const UNREADABLE_RETRY =
  "Задачу нельзя повторить: она сохранена в формате, который эта версия не может прочитать. " +
  "Уберите её из списка и добавьте ссылку заново";

// The shell's refusals of malformed arguments, worded as it words them.
const bad_arg = (cmd: string, key: string, why: string) => `invalid args \`${key}\` for command \`${cmd}\`: ${why}`;
const missing_key = (cmd: string, key: string) => bad_arg(cmd, key, `command ${cmd} missing required key ${key}`);
// A value as the shell names it when it is of the wrong type.
function value_kind(v: unknown): string {
  if (v === null) return "null";
  if (typeof v === "boolean") return `boolean \`${v}\``;
  if (typeof v === "number") return Number.isInteger(v) ? `integer \`${v}\`` : `floating point \`${v}\``;
  if (typeof v === "string") return `string ${JSON.stringify(v)}`;
  return Array.isArray(v) ? "sequence" : "map";
}
const wrong_type = (cmd: string, key: string, v: unknown, expected: string) =>
  bad_arg(cmd, key, `invalid type: ${value_kind(v)}, expected ${expected}`);
// The argument `key`, required, of the type `is` tells.
function typed_arg<T>(cmd: string, args: Record<string, any>, key: string, expected: string, is: (v: unknown) => v is T): T {
  const v = args[key];
  if (v === undefined) throw missing_key(cmd, key);
  if (!is(v)) throw wrong_type(cmd, key, v, expected);
  return v;
}
const is_string = (v: unknown): v is string => typeof v === "string";
const is_bool = (v: unknown): v is boolean => typeof v === "boolean";
const string_arg = (cmd: string, args: Record<string, any>, key: string) => typed_arg(cmd, args, key, "a string", is_string);
const bool_arg = (cmd: string, args: Record<string, any>, key: string) => typed_arg(cmd, args, key, "a boolean", is_bool);
// A text that may be left out or null.
function optional_string_arg(cmd: string, args: Record<string, any>, key: string): string | null {
  const v = args[key];
  if (v === undefined || v === null) return null;
  if (typeof v !== "string") throw wrong_type(cmd, key, v, "a string");
  return v;
}
function strings_arg(cmd: string, args: Record<string, any>, key: string): string[] {
  const v = args[key];
  if (v === undefined) throw missing_key(cmd, key);
  if (!Array.isArray(v)) throw wrong_type(cmd, key, v, "a sequence");
  const wrong = v.find((x) => typeof x !== "string");
  if (wrong !== undefined) throw wrong_type(cmd, key, wrong, "a string");
  return v as string[];
}
const TOOL_KINDS = ["ytDlp", "ffmpeg", "ffprobe"];
const PROVIDERS = ["http", "kinescope", "hls", "dash", "ytdlp"];
const LINK_EMPTY = "Вставьте ссылку на видео";
// A link an imported entry may bring: http(s), to a host that is not local.
function importable_link(link: unknown): boolean {
  if (typeof link !== "string") return false;
  let host: string;
  try {
    const u = new URL(link.trim());
    if (u.protocol !== "http:" && u.protocol !== "https:") return false;
    host = u.hostname;
  } catch {
    return false;
  }
  return !(host === "localhost" || host.endsWith(".localhost") || /^(127\.|10\.|192\.168\.|0\.)/.test(host) || host.startsWith("["));
}
// The settings in the order of their sequence form.
const SETTINGS_ORDER: (keyof Settings)[] = [
  "downloadDir",
  "maxConcurrent",
  "connectionsPerTask",
  "speedLimitKbps",
  "clipboardMonitor",
  "notifications",
  "ytdlpPath",
  "ffmpegPath",
  "autoUpdateTools",
  "autoUpdateApp",
  "autoResume",
  "openFolderWhenDone",
];
// The settings a call must name, in the order the shell checks them; the
// others may be left out and are then none.
const REQUIRED_SETTINGS: (keyof Settings)[] = [
  "maxConcurrent",
  "connectionsPerTask",
  "clipboardMonitor",
  "notifications",
  "autoUpdateTools",
  "autoUpdateApp",
  "autoResume",
  "openFolderWhenDone",
];

// The settings as the core stores them: limits clamped, a zero speed limit
// and blank paths dropped.
export function normalized_settings(s: Settings): Settings {
  const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
  const path = (p: string | null) => (p === null || p.trim() === "" ? null : p);
  return {
    ...s,
    downloadDir: path(s.downloadDir),
    ytdlpPath: path(s.ytdlpPath),
    ffmpegPath: path(s.ffmpegPath),
    maxConcurrent: clamp(s.maxConcurrent, 1, 10),
    connectionsPerTask: clamp(s.connectionsPerTask, 1, 32),
    speedLimitKbps: s.speedLimitKbps === 0 ? null : s.speedLimitKbps,
  };
}

// A core in its initial state with `preset` laid over it.
export function create_stand_in_core(preset: Partial<StandInCore> = {}): StandInCore {
  const now = () => Date.now();
  const core = {
    calls: [],
    startupError: null,
    recoverError: null,
    analyses: {},
    anyLink: false,
    tasks: new Map<string, Task>(),
    running: new Map<string, { speed: number; retryAt?: number | null }>(),
    settings: { ...DEFAULT_SETTINGS },
    saveError: null,
    tools: [
      { tool: "ytDlp", path: "/usr/bin/yt-dlp", source: "system", version: "2023.03.04", problem: null },
      { tool: "ffmpeg", path: "/usr/bin/ffmpeg", source: "system", version: "5.1.6", problem: null },
      { tool: "ffprobe", path: "/usr/bin/ffprobe", source: "system", version: "5.1.6", problem: null },
    ],
    ytdlpUpdate: null,
    updatesEnabled: false,
    appUpdate: null,
    appUpdateRefusal: "Обновление недоступно в тестах",
    pinned: false,
    clipboard: null,
    pendingOpen: null,
    bridge: {
      running: true,
      hostPath: "/opt/rurov/rurov-host",
      browsers: [
        { name: "Chrome", registered: true },
        { name: "Firefox", registered: false },
      ],
      extensionDir: "/opt/rurov/extension",
      error: null,
    },
    delayMs: 20,
    autoRunMs: null,
    seq: 0,
    emit: () => {},
    ...preset,
    unreadable: new Set(preset.unreadable ?? []),
  } as StandInCore;

  core.put = (task) => {
    const t = { ...task, updatedAt: Math.max(now(), (core.tasks.get(task.id)?.updatedAt ?? 0) + 1) };
    core.tasks.set(t.id, t);
    core.emit("downloads://changed", t);
    return t;
  };
  core.addTask = (over = {}) => {
    core.seq += 1;
    const t = {
      id: `t${core.seq}`,
      sourceUrl: `https://media.example/v${core.seq}.mp4`,
      pageUrl: null,
      provider: "http",
      title: `Задача ${core.seq}`,
      plan: { type: "http", supportsRange: true },
      status: "queued",
      outputPath: `${DOWNLOAD_DIR}/Задача ${core.seq}.mp4`,
      bytesDone: 0,
      bytesTotal: 50 * MIB,
      error: null,
      priority: 0,
      createdAt: now() - 1000 + core.seq,
      updatedAt: now(),
      completedAt: null,
      ...over,
    } as Task;
    core.tasks.set(t.id, t);
    return t;
  };
  core.start = (id) => {
    const t = core.tasks.get(id);
    if (t?.status === "queued") core.put({ ...t, status: "downloading" });
  };
  // Progress of the running tasks as the core's scheduler reports it.
  core.progressList = () =>
    [...core.tasks.values()]
      .filter((t) => t.status === "downloading" || t.status === "processing")
      .map((t) => ({
        id: t.id,
        bytesDone: t.bytesDone,
        bytesTotal: t.bytesTotal,
        totalEstimated: false,
        speed: core.running.get(t.id)?.speed ?? 0,
        etaSecs: t.bytesTotal ? Math.round((t.bytesTotal - t.bytesDone) / MIB) : null,
        partsDone: 0,
        partsTotal: 0,
        stage: "download",
        stageDone: 0,
        stageTotal: 0,
        retryAt: core.running.get(t.id)?.retryAt ?? null,
      }));
  core.advance = (id, bytesDone, speed = 2 * MIB) => {
    const t = core.tasks.get(id)!;
    t.bytesDone = bytesDone;
    core.running.set(id, { speed });
    core.emit("downloads://progress", core.progressList());
  };
  core.complete = (id) => {
    const t = core.tasks.get(id)!;
    core.running.delete(id);
    core.put({ ...t, status: "completed", bytesDone: t.bytesTotal as number, completedAt: now() });
  };
  // Emits progress for every running task every `ms` until stopped.
  core.autoProgress = (ms, step) => {
    const timer = setInterval(() => {
      for (const t of core.tasks.values()) {
        if (t.status !== "downloading") continue;
        t.bytesDone = Math.min(t.bytesTotal ?? 0, t.bytesDone + step);
        core.running.set(t.id, { speed: step * (1000 / ms) });
      }
      core.emit("downloads://progress", core.progressList());
    }, ms);
    return () => clearInterval(timer);
  };

  // With autoRunMs, the demo's scheduler: running tasks gain 2.5 MB a period
  // and complete at their size; it stops once nothing is left to run.
  let runner: ReturnType<typeof setInterval> | undefined;
  const run_step = () => {
    const step = 2_500_000;
    // The core's scheduler: queued tasks start, by priority and age, while
    // fewer than maxConcurrent run.
    const running = [...core.tasks.values()].filter((t) => t.status === "downloading").length;
    const waiting = [...core.tasks.values()].filter((t) => t.status === "queued" && !core.unreadable.has(t.id));
    for (const t of list_order(waiting).slice(0, Math.max(0, core.settings.maxConcurrent - running))) core.start(t.id);
    for (const t of core.tasks.values()) {
      if (t.status !== "downloading") continue;
      t.bytesTotal ??= 50_000_000;
      t.bytesDone = Math.min(t.bytesTotal, t.bytesDone + step);
      core.running.set(t.id, { speed: step * (1000 / core.autoRunMs!) });
    }
    const progress = core.progressList();
    if (progress.length > 0) core.emit("downloads://progress", progress);
    for (const t of [...core.tasks.values()])
      if (t.status === "downloading" && t.bytesDone >= (t.bytesTotal ?? 0)) core.complete(t.id);
    if (![...core.tasks.values()].some((t) => t.status === "downloading" || t.status === "queued")) {
      clearInterval(runner);
      runner = undefined;
    }
  };
  const wake = () => {
    if (core.autoRunMs !== null && !runner) runner = setInterval(run_step, core.autoRunMs);
  };

  for (const t of preset.taskList ?? []) core.addTask(t);

  const later = (fn: () => void, ms = core.delayMs) => setTimeout(fn, ms);
  // A removed task, gone from everything the core keeps of it.
  const forget = (id: string) => {
    core.tasks.delete(id);
    core.running.delete(id);
    core.unreadable.delete(id);
  };
  // An argument the shell requires, refused as the shell refuses it.
  const id_arg = (cmd: string, args: Record<string, any>): string => string_arg(cmd, args, "id");
  // Carries out a change of one task later, as the core does: an id it does
  // not hold, a task in a status the change does not apply to, and a task
  // it cannot read are answered null and left alone.
  const change = (
    cmd: string,
    args: Record<string, any>,
    applies: (t: Task) => boolean,
    update: (t: Task) => Task,
  ) => {
    const id = id_arg(cmd, args);
    const found = core.tasks.get(id);
    if (!found || core.unreadable.has(id) || !applies(found)) return null;
    later(() => {
      const t = core.tasks.get(id);
      if (t && applies(t)) core.put(update(t));
      wake();
    });
    return null;
  };
  const running = (t: Task) => t.status === "downloading" || t.status === "processing";

  const handlers: Record<string, StandInHandler> = {
    startup_error: () => core.startupError,
    recover_database: () => {
      if (core.recoverError) throw core.recoverError;
      core.startupError = null;
      return null;
    },
    app_version: () => "0.1.12",
    glass_enabled: () => false,
    // A one-pixel PNG for any https poster, as the core hands posters over.
    fetch_poster: ({ url }) => {
      if (!String(url).startsWith("https://")) throw "Превью загружается только по https";
      return "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
    },
    take_pending_open: () => {
      const p = core.pendingOpen;
      core.pendingOpen = null;
      return p;
    },
    analyze_url: (args) => {
      const link = string_arg("analyze_url", args, "input").trim();
      const found = core.analyses[link];
      if (!found && core.anyLink) {
        if (!link) throw { kind: "input", error: { reason: "empty" } };
        if (!/^https?:\/\//i.test(link)) throw { kind: "input", error: { reason: "invalid" } };
        return sample_info(link);
      }
      if (!found)
        throw {
          kind: "provider",
          error: {
            kind: "unsupported",
            reason: "Источник не поддерживается",
            diagnostics: { steps: ["http: не медиафайл"] },
          },
        };
      const tool = found.needs && core.tools.find((t) => t.tool === found.needs);
      if (tool && !tool.path) throw { kind: "provider", error: { kind: "toolMissing", tool: found.needs } };
      if (found.err) throw found.err;
      return found.ok;
    },
    analyze_page: (args) => {
      const url = string_arg("analyze_page", args, "url");
      optional_string_arg("analyze_page", args, "pageUrl");
      return handlers.analyze_url!({ input: url });
    },
    start_download: (args) => {
      const url = string_arg("start_download", args, "url");
      const pageUrl = optional_string_arg("start_download", args, "pageUrl");
      const { info, selection } = args;
      if (info === undefined) throw missing_key("start_download", "info");
      if (typeof info === "object" && info !== null && !("provider" in info))
        throw bad_arg("start_download", "info", "missing field `provider`");
      if (selection === undefined) throw missing_key("start_download", "selection");
      const media = info as MediaInfo;
      const chosen = selection as Selection;
      // As the core: the link first, then the provider that plans it.
      if (url.trim() === "") throw LINK_EMPTY;
      if (!PROVIDERS.includes(media.provider))
        throw `Источник не поддерживается: Источник «${media.provider}» больше не поддерживается`;
      const t = core.addTask({
        sourceUrl: url,
        pageUrl: pageUrl ?? null,
        provider: media.provider,
        title: media.title,
        outputPath: `${DOWNLOAD_DIR}/${media.title ?? "video"}.${chosen.output === "original" ? "mp4" : chosen.output}`,
        bytesTotal: media.variants.find((v) => v.id === chosen.variantId)?.sizeBytes ?? null,
        selection: chosen,
      });
      later(() => {
        core.put({ ...core.tasks.get(t.id)!, status: "downloading" });
        wake();
      }, 50);
      return t;
    },
    list_tasks: () => list_order([...core.tasks.values()]),
    task_progress: () => core.progressList(),
    // A running or queued task becomes paused.
    pause_task: (args) =>
      change("pause_task", args, (t) => running(t) || t.status === "queued", (t) => {
        core.running.delete(t.id);
        return { ...t, status: "paused" };
      }),
    // A paused or failed task is queued again, its error cleared; the
    // scheduler starts it when a place is free. A task the core cannot read
    // is refused with why.
    resume_task: (args) => {
      if (core.unreadable.has(id_arg("resume_task", args))) throw UNREADABLE_RETRY;
      return change(
        "resume_task",
        args,
        (t) => t.status === "paused" || t.status === "failed",
        (t) => ({ ...t, status: "queued", error: null }),
      );
    },
    // Anything not finished becomes canceled.
    cancel_task: (args) =>
      change(
        "cancel_task",
        args,
        (t) => running(t) || t.status === "queued" || t.status === "paused" || t.status === "failed",
        (t) => {
          core.running.delete(t.id);
          return { ...t, status: "canceled" };
        },
      ),
    // Also an id it does not hold is announced as removed.
    remove_task: (args) => {
      const id = id_arg("remove_task", args);
      forget(id);
      later(() => core.emit("downloads://removed", id));
      return null;
    },
    // All of them in one event, unknown ids too.
    remove_tasks: (args) => {
      const unique = [...new Set(strings_arg("remove_tasks", args, "ids"))];
      for (const id of unique) forget(id);
      if (unique.length > 0) later(() => core.emit("downloads://removed-many", unique));
      return null;
    },
    set_task_priority: (args) => {
      const { priority } = args;
      if (priority === undefined) throw missing_key("set_task_priority", "priority");
      if (!Number.isInteger(priority))
        throw wrong_type("set_task_priority", "priority", priority, "i64");
      return change("set_task_priority", args, () => true, (t) => ({ ...t, priority }));
    },
    open_task_file: () => null,
    open_task_folder: () => null,
    export_queue: (args) => {
      string_arg("export_queue", args, "path");
      return null;
    },
    // Reads the file from `files` when it is there: every entry with an
    // http(s) link to a host that is not local is queued, the others passed
    // over; otherwise `importCount` tasks are said to be queued. With
    // `report` the answer also counts the entries passed over.
    import_queue: (args) => {
      const path = string_arg("import_queue", args, "path");
      const report = args.report === undefined || args.report === null ? false : bool_arg("import_queue", args, "report");
      const text = core.files?.[path];
      let added = core.importCount ?? 0;
      let skipped = 0;
      if (text !== undefined) {
        const entries = JSON.parse(text) as { sourceUrl?: string; provider?: string; title?: string | null }[];
        added = 0;
        for (const entry of entries) {
          if (!importable_link(entry.sourceUrl)) {
            skipped += 1;
            continue;
          }
          core.addTask({ sourceUrl: entry.sourceUrl!, provider: entry.provider ?? "http", title: entry.title ?? null });
          added += 1;
        }
      }
      return report ? { added, skipped } : added;
    },
    get_settings: () => ({ ...core.settings }),
    save_settings: ({ settings: given }) => {
      if (given === undefined) throw missing_key("save_settings", "settings");
      let s = given;
      const refused = (why: string) => bad_arg("save_settings", "settings", why);
      if (s === null || typeof s !== "object") throw refused(`invalid type: ${value_kind(s)}, expected struct Settings`);
      if (Array.isArray(s)) {
        if (s.length !== SETTINGS_ORDER.length)
          throw refused(`invalid length ${s.length}, expected struct Settings with ${SETTINGS_ORDER.length} elements`);
        s = Object.fromEntries(SETTINGS_ORDER.map((k, i) => [k, s[i]]));
      }
      for (const k of ["maxConcurrent", "connectionsPerTask"] as const) {
        const v = s[k];
        if (typeof v === "number" && Number.isInteger(v) && (v < 0 || v > 0xffffffff))
          throw refused(`invalid value: integer \`${v}\`, expected u32`);
      }
      const absent = REQUIRED_SETTINGS.find((k) => !(k in s));
      if (absent)
        throw `invalid args \`settings\` for command \`save_settings\`: missing field \`${absent}\``;
      if (core.saveError) throw core.saveError;
      core.settings = normalized_settings({
        ...s,
        downloadDir: s.downloadDir ?? null,
        speedLimitKbps: s.speedLimitKbps ?? null,
        ytdlpPath: s.ytdlpPath ?? null,
        ffmpegPath: s.ffmpegPath ?? null,
      });
      return { ...core.settings };
    },
    default_download_dir: () => DOWNLOAD_DIR,
    tools_status: () => core.tools.map((t) => ({ ...t })),
    check_ytdlp_update: (args) => {
      bool_arg("check_ytdlp_update", args, "force");
      return core.ytdlpUpdate;
    },
    install_tool: ({ tool }) => {
      if (tool === undefined) throw missing_key("install_tool", "tool");
      if (!TOOL_KINDS.includes(tool))
        throw bad_arg(
          "install_tool",
          "tool",
          typeof tool === "string"
            ? `unknown variant \`${tool}\`, expected one of ${TOOL_KINDS.map((k) => `\`${k}\``).join(", ")}`
            : `invalid type: ${value_kind(tool)}, expected a string`,
        );
      return new Promise((resolve) => {
        const total = 4 * MIB;
        const steps = [
          { phase: "downloading", downloaded: 0, total },
          { phase: "downloading", downloaded: total / 2, total },
          { phase: "downloading", downloaded: total, total },
          { phase: "verifying", downloaded: total, total },
          { phase: "extracting", downloaded: total, total },
          { phase: "done", downloaded: total, total },
        ];
        let i = 0;
        const next = () => {
          // A test may hold the install after some steps and release it later.
          if (core.installHoldAfter === i) {
            core.releaseInstall = () => {
              core.installHoldAfter = null;
              next();
            };
            return;
          }
          if (i < steps.length) {
            core.emit("tools://progress", { tool: tool === "ffprobe" ? "ffmpeg" : tool, ...steps[i++] });
            const wait = core.installStepMs ?? 300;
            if (wait > 0) setTimeout(next, wait);
            else next();
            return;
          }
          for (const t of core.tools)
            if (t.tool === tool || (tool === "ffmpeg" && t.tool === "ffprobe"))
              Object.assign(t, {
                path: `/home/user/.local/share/rurov/tools/${t.tool}`,
                source: "rurov",
                version: "7.1",
              });
          resolve(null);
        };
        next();
      });
    },
    updates_enabled: () => core.updatesEnabled,
    check_app_update: () => core.appUpdate,
    install_app_update: () => {
      throw core.appUpdateRefusal;
    },
    bridge_status: () => core.bridge,
    open_extension_folder: () => null,
    open_mini_panel: () => null,
    show_main_window: () => null,
    mini_pinned: () => core.pinned,
    set_mini_pinned: (args) => {
      const pinned = bool_arg("set_mini_pinned", args, "pinned");
      // The event goes out before the answer, so a test that sees the flag
      // set knows the page has heard it.
      core.pinned = pinned;
      core.emit("mini://pinned", { pinned });
      return null;
    },
    "plugin:clipboard-manager|read_text": () => {
      if (core.clipboard === null) throw "Буфер обмена не содержит текста";
      return core.clipboard;
    },
    "plugin:dialog|open": () => core.dialogAnswer ?? null,
    "plugin:dialog|save": () => core.dialogAnswer ?? null,
    "plugin:window|is_maximized": () => !!core.maximized,
    "plugin:window|is_visible": () => true,
    "plugin:page|tasks_listed": () => null,
  };
  for (const op of ["minimize", "toggle_maximize", "close", "hide", "start_dragging", "internal_toggle_maximize"])
    handlers[`plugin:window|${op}`] = () => null;
  core.handlers = handlers;
  return core;
}
