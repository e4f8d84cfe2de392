// The stand-in core on the stand-in host of the development server: any http(s)
// link analyses to a sample, and started downloads run to completion.

import type { StandInHost } from "./host";
import { create_stand_in_core, type StandInCore } from "./core";
import type { ToolStatus } from "../lib/types";

export { DEFAULT_SETTINGS } from "./core";

// Installs handlers for every command of `COMMAND_NAMES` and the shell's
// built-ins; returns the core's state.
export function install_demo_core(host: StandInHost): StandInCore {
  const core = create_stand_in_core({
    anyLink: true,
    autoRunMs: 500,
    delayMs: 0,
    installStepMs: 0,
    updatesEnabled: true,
    appUpdateRefusal: "Установлена последняя версия",
    tools: [
      { tool: "ytDlp", path: "/usr/bin/yt-dlp", source: "system", version: "2026.03.17", problem: null },
      { tool: "ffmpeg", path: "/usr/bin/ffmpeg", source: "system", version: "5.1.6", problem: null },
      { tool: "ffprobe", path: "/usr/bin/ffprobe", source: "system", version: "5.1.6", problem: null },
    ] satisfies ToolStatus[],
    bridge: {
      running: true,
      hostPath: "/usr/lib/rurov/rurov-host",
      browsers: [
        { name: "Chrome", registered: true },
        { name: "Edge", registered: false },
        { name: "Firefox", registered: true },
      ],
      extensionDir: "/usr/share/rurov/extension",
      error: null,
    },
  });
  core.emit = (event, payload) => host.emit(event, payload);
  for (const [cmd, handler] of Object.entries(core.handlers)) host.on(cmd, handler);
  return core;
}
