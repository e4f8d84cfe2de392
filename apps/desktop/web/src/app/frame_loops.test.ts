import { afterEach, describe, expect, it, vi } from "vitest";
import type { Settings } from "../lib/types";

afterEach(() => {
  vi.unstubAllGlobals();
  vi.resetModules();
});

// The shell as the page sees it: each call's name goes to `posted`, and
// `answer` gives its reply text.
function stub_shell(posted: string[], answer: (cmd: string) => Promise<string>) {
  vi.stubGlobal("window", {
    webkit: {
      messageHandlers: {
        rurov: {
          postMessage: ({ cmd }: { cmd: string }) => {
            posted.push(cmd);
            return answer(cmd);
          },
        },
      },
    },
  });
}

// One clipboard tick in a visible window of the shell, whose clipboard holds
// a link; returns the shell calls it made and the suggestion it left.
async function tick(monitor: boolean | undefined, shown?: string) {
  const posted: string[] = [];
  const answers: Record<string, unknown> = {
    "plugin:window|is_visible": true,
    "plugin:clipboard-manager|read_text": "https://media.example/new",
  };
  stub_shell(posted, (cmd) => Promise.resolve(JSON.stringify({ ok: answers[cmd] ?? null })));
  vi.stubGlobal("document", { visibilityState: "visible" });
  const { clipboard_tick } = await import("./frame_loops");
  const { SettingsStore } = await import("../stores/settings");
  const { ClipboardStore } = await import("../stores/clipboard");
  if (monitor !== undefined) SettingsStore.setState({ saved: { clipboardMonitor: monitor } as Settings });
  if (shown !== undefined) ClipboardStore.setState({ seen: shown, suggestion: shown });
  await clipboard_tick();
  return { posted, suggestion: ClipboardStore.getState().suggestion };
}

describe("clipboard_tick", () => {
  const visible = "plugin:window|is_visible";
  const read = "plugin:clipboard-manager|read_text";
  it.each<[string, boolean | undefined, string | undefined, string[], string | undefined]>([
    ["watch on: asks the window, then reads", true, undefined, [visible, read], "https://media.example/new"],
    ["watch off, nothing shown: asks the shell nothing", false, undefined, [], undefined],
    ["settings not loaded, nothing shown: asks the shell nothing", undefined, undefined, [], undefined],
    ["watch off, a suggestion shown: asks the window, drops it", false, "https://media.example/old", [visible], undefined],
  ])("%s", async (_name, monitor, shown, calls, suggestion) => {
    const result = await tick(monitor, shown);
    expect(result.posted).toEqual(calls);
    expect(result.suggestion).toBe(suggestion);
  });
});

describe("start_app_loads", () => {
  it("asks for the tools' statuses after the first task list, and keeps what they say", async () => {
    vi.useFakeTimers();
    try {
      const posted: string[] = [];
      let list: (text: string) => void = () => {};
      const statuses = [{ tool: "ytDlp", path: "/usr/bin/yt-dlp", source: "system", version: "2025.01.15", problem: null }];
      const answers: Record<string, unknown> = { tools_status: statuses, task_progress: [], "plugin:event|listen": 1 };
      stub_shell(posted, (cmd) =>
        cmd === "list_tasks"
          ? new Promise<string>((resolve) => (list = resolve))
          : Promise.resolve(JSON.stringify({ ok: answers[cmd] ?? null })),
      );
      const { start_app_loads, TOOLS_AFTER_LIST_MS } = await import("./frame_loops");
      const { TaskStore } = await import("../stores/tasks");
      const { ToolsStore } = await import("../stores/tools");
      start_app_loads();
      await vi.advanceTimersByTimeAsync(5000);
      expect(posted).toContain("list_tasks");
      expect(posted).not.toContain("tools_status");

      list(JSON.stringify({ ok: [] }));
      for (let turn = 0; turn < 20 && TaskStore.getState().status !== "ready"; turn += 1) {
        await vi.advanceTimersByTimeAsync(0);
      }
      expect(TaskStore.getState().status).toBe("ready");
      await vi.advanceTimersByTimeAsync(TOOLS_AFTER_LIST_MS - 1);
      expect(posted).not.toContain("tools_status");
      await vi.advanceTimersByTimeAsync(1);
      await vi.waitFor(() => expect(ToolsStore.getState().status).toBe("ready"));
      expect(ToolsStore.getState().statuses).toEqual(statuses);
      expect(posted.filter((cmd) => cmd === "tools_status")).toHaveLength(1);
      await vi.waitFor(() => expect(posted).toContain("check_ytdlp_update"));
    } finally {
      vi.useRealTimers();
    }
  });
});
