// A stand-in for the desktop shell and the core, injected into the page
// before its scripts run. It answers through the same script-message road
// the real shell uses (window.webkit.messageHandlers.rurov), so the page's
// real transport is exercised. Tests steer it through window.__core.
(() => {
  const label = new URLSearchParams(location.search).get("view") === "mini" ? "mini" : "main";
  window.__RUROV_LABEL__ = label;
  const preset = window.__CORE_PRESET__ || {};

  const settings = {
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

  const core = {
    calls: [],
    startupError: null,
    recoverError: null,
    analyses: {},
    tasks: new Map(),
    running: new Map(),
    settings,
    saveError: null,
    tools: [
      { tool: "ytDlp", path: "/usr/bin/yt-dlp", source: "system", version: "2023.03.04", problem: null },
      { tool: "ffmpeg", path: "/usr/bin/ffmpeg", source: "system", version: "5.1.6", problem: null },
      { tool: "ffprobe", path: "/usr/bin/ffprobe", source: "system", version: "5.1.6", problem: null },
    ],
    ytdlpUpdate: null,
    installSteps: null,
    updatesEnabled: false,
    appUpdate: null,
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
    listeners: new Map(),
    nextListener: 1,
    seq: 0,
    ...preset,
  };
  window.__core = core;

  const now = () => Date.now();
  core.emit = (event, payload) => {
    if ((core.listeners.get(event) || new Set()).size && window.__RUROV_EVENT__) window.__RUROV_EVENT__(event, payload);
  };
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
      outputPath: `/home/user/Загрузки/RUROV/Задача ${core.seq}.mp4`,
      bytesDone: 0,
      bytesTotal: 50 * 1048576,
      error: null,
      priority: 0,
      createdAt: now() - 1000 + core.seq,
      updatedAt: now(),
      completedAt: null,
      ...over,
    };
    core.tasks.set(t.id, t);
    return t;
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
        etaSecs: t.bytesTotal ? Math.round((t.bytesTotal - t.bytesDone) / 1048576) : null,
        partsDone: 0,
        partsTotal: 0,
        stage: "download",
        stageDone: 0,
        stageTotal: 0,
      }));
  core.advance = (id, bytesDone, speed = 2 * 1048576) => {
    const t = core.tasks.get(id);
    t.bytesDone = bytesDone;
    core.running.set(id, { speed });
    core.emit("downloads://progress", core.progressList());
  };
  core.complete = (id) => {
    const t = core.tasks.get(id);
    core.running.delete(id);
    core.put({ ...t, status: "completed", bytesDone: t.bytesTotal, completedAt: now() });
  };
  // Emits progress for every running task every `ms` until stopped.
  core.autoProgress = (ms, step) => {
    const timer = setInterval(() => {
      for (const t of core.tasks.values()) {
        if (t.status !== "downloading") continue;
        t.bytesDone = Math.min(t.bytesTotal, t.bytesDone + step);
        core.running.set(t.id, { speed: step * (1000 / ms) });
      }
      core.emit("downloads://progress", core.progressList());
    }, ms);
    return () => clearInterval(timer);
  };

  for (const t of preset.taskList ?? []) core.addTask(t);

  const later = (fn, ms = core.delayMs) => setTimeout(fn, ms);

  const handlers = {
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
    analyze_url: ({ input }) => {
      const found = core.analyses[String(input).trim()];
      if (!found)
        throw {
          kind: "provider",
          error: {
            kind: "unsupported",
            reason: "Источник не поддерживается",
            diagnostics: { steps: ["http: не медиафайл"] },
          },
        };
      // {needs: tool, ok}: fails as "tool missing" until the tool is installed.
      const tool = found.needs && core.tools.find((t) => t.tool === found.needs);
      if (tool && !tool.path) throw { kind: "provider", error: { kind: "toolMissing", tool: found.needs } };
      if (found.err) throw found.err;
      return found.ok;
    },
    analyze_page: ({ url }) => handlers.analyze_url({ input: url }),
    start_download: ({ url, pageUrl, info, selection }) => {
      const t = core.addTask({
        sourceUrl: url,
        pageUrl,
        provider: info.provider,
        title: info.title,
        outputPath: `/home/user/Загрузки/RUROV/${info.title ?? "video"}.${selection.output === "original" ? "mp4" : selection.output}`,
        bytesTotal: info.variants.find((v) => v.id === selection.variantId)?.sizeBytes ?? null,
        selection,
      });
      later(() => core.put({ ...core.tasks.get(t.id), status: "downloading" }), 50);
      return t;
    },
    list_tasks: () => [...core.tasks.values()],
    task_progress: () => core.progressList(),
    pause_task: ({ id }) => {
      core.running.delete(id);
      later(() => core.put({ ...core.tasks.get(id), status: "paused" }));
      return null;
    },
    resume_task: ({ id }) => {
      later(() => core.put({ ...core.tasks.get(id), status: "downloading", error: null }));
      return null;
    },
    cancel_task: ({ id }) => {
      core.running.delete(id);
      later(() => core.put({ ...core.tasks.get(id), status: "canceled" }));
      return null;
    },
    remove_task: ({ id }) => {
      core.tasks.delete(id);
      later(() => core.emit("downloads://removed", id));
      return null;
    },
    set_task_priority: ({ id, priority }) => {
      later(() => core.put({ ...core.tasks.get(id), priority }));
      return null;
    },
    open_task_file: () => null,
    open_task_folder: () => null,
    export_queue: () => null,
    import_queue: () => core.importCount ?? 0,
    get_settings: () => ({ ...core.settings }),
    save_settings: ({ settings: s }) => {
      if (core.saveError) throw core.saveError;
      // The core normalises what it stores: a limit is clamped, connections kept.
      core.settings = { ...s, maxConcurrent: Math.min(10, Math.max(1, s.maxConcurrent)) };
      return { ...core.settings };
    },
    default_download_dir: () => "/home/user/Загрузки/RUROV",
    tools_status: () => core.tools.map((t) => ({ ...t })),
    check_ytdlp_update: () => core.ytdlpUpdate,
    install_tool: ({ tool }) =>
      new Promise((resolve) => {
        const total = 4 * 1048576;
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
            setTimeout(next, core.installStepMs ?? 300);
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
      }),
    updates_enabled: () => core.updatesEnabled,
    check_app_update: () => core.appUpdate,
    install_app_update: () => {
      throw "Обновление недоступно в тестах";
    },
    bridge_status: () => core.bridge,
    open_extension_folder: () => null,
    open_mini_panel: () => null,
    show_main_window: () => null,
    mini_pinned: () => core.pinned,
    set_mini_pinned: ({ pinned }) => {
      // The event goes out before the answer, so a test that sees the flag
      // set knows the page has heard it.
      core.pinned = pinned;
      core.emit("mini://pinned", { pinned });
      return null;
    },
    "plugin:event|listen": ({ event }) => {
      const id = core.nextListener++;
      if (!core.listeners.has(event)) core.listeners.set(event, new Set());
      core.listeners.get(event).add(id);
      return id;
    },
    "plugin:event|unlisten": ({ event, eventId }) => {
      core.listeners.get(event)?.delete(eventId);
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
  };

  window.webkit = {
    messageHandlers: {
      rurov: {
        postMessage({ cmd, args }) {
          core.calls.push({ cmd, args });
          return new Promise((resolve) => {
            later(async () => {
              const handler = handlers[cmd] ?? (cmd.startsWith("plugin:window|") ? () => null : undefined);
              if (!handler) return resolve({ err: `Command ${cmd} not found` });
              try {
                resolve({ ok: (await handler(args ?? {})) ?? null });
              } catch (e) {
                resolve({ err: e });
              }
            });
          });
        },
      },
    },
  };
})();
