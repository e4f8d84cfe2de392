// Helpers for the unit tests: a fresh stand-in host per test and a way to let
// pending promise chains run.

import { StandInHost } from "../stand_in/host";
import { set_host } from "./transport";
import type { Task, TaskProgress } from "./types";
import { PAGE_STEP_MS } from "./page_clock";

export function fresh_host(): StandInHost {
  const host = new StandInHost();
  set_host(host);
  return host;
}

// Lets every queued promise continuation run (the stand-in host answers later).
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i += 1) await Promise.resolve();
}

// A promise with its resolve and reject at hand.
/** Waits past the page clock's next step, where the task store applies a
 *  progress report or removals (real timers). */
export function after_page_step(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, PAGE_STEP_MS + 2));
}

export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A queued task with every field filled; `fields` replaces any of them.
export function make_task(id: string, fields: Partial<Task> = {}): Task {
  return {
    id,
    sourceUrl: `https://example.com/${id}`,
    pageUrl: null,
    provider: "http",
    title: null,
    selection: { variantId: "v", audioTrackId: null, output: "original" },
    plan: null,
    status: "queued",
    outputPath: "",
    bytesDone: 0,
    bytesTotal: null,
    error: null,
    priority: 0,
    createdAt: 1,
    updatedAt: 1,
    completedAt: null,
    ...fields,
  };
}

// A progress record in the download stage with nothing known yet.
export function make_progress(id: string, fields: Partial<TaskProgress> = {}): TaskProgress {
  return {
    id,
    bytesDone: 0,
    bytesTotal: null,
    totalEstimated: false,
    speed: null,
    etaSecs: null,
    partsDone: 0,
    partsTotal: 0,
    stage: "download",
    stageDone: 0,
    stageTotal: 0,
    retryAt: null,
    ...fields,
  };
}
