import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { COMMAND_NAMES } from "../lib/commands";
import { install_demo_core } from "./demo";
import { StandInHost } from "./host";
import { set_host } from "../lib/transport";
import { create_task_store } from "../stores/tasks";
import type { MediaInfo, Task } from "../lib/types";

describe("the stand-in core of the plain-browser page", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("answers every command", async () => {
    const host = new StandInHost();
    install_demo_core(host);
    for (const name of COMMAND_NAMES) {
      const outcome = await host.invoke(name, { id: "none", input: "https://example.com/v.mp4", url: "u" }).catch((e: unknown) => e);
      expect(String(outcome)).not.toMatch(/not found$/);
    }
  });

  it("runs a started download to completion through the task events", async () => {
    const host = new StandInHost();
    install_demo_core(host);
    set_host(host);
    const store = create_task_store();
    await store.getState().init();
    const info = (await host.invoke("analyze_url", { input: "https://example.com/v.mp4" })) as MediaInfo;
    const task = await store.getState().start(info.sourceUrl, null, info, {
      variantId: info.variants[1]!.id,
      audioTrackId: null,
      output: "original",
    });
    await vi.advanceTimersByTimeAsync(60_000);
    const done = store.getState().tasks[task.id] as Task;
    expect(done.status).toBe("completed");
    expect(done.outputPath).not.toBe("");
    expect(store.getState().progress).toEqual({});
  });
});
