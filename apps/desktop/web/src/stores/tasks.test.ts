import { describe, expect, it, vi } from "vitest";
import { deferred, fresh_host, make_progress, make_task, settle } from "../lib/test_support";
import { PAGE_STEP_MS } from "../lib/page_clock";
import type { Task, TaskProgress } from "../lib/types";
import { create_navigation_store } from "./navigation";
import { UiText } from "../text/ui_text";
import {
  CLEARING_APPLY_MS,
  CLEARING_CHUNK,
  CLEARING_IN_FLIGHT,
  active_count,
  create_task_store,
  drop_action_error_on_view_change,
  file_name,
  finished_tasks,
  has_pending_work,
  is_active,
  merge_task,
  merge_tasks,
  ordered_tasks,
  prepare_lists_when_idle,
  progress_tone,
  progress_view,
  restarts_on_resume,
  status_group,
  task_name,
  task_order,
  when_first_listed,
  without_tasks,
} from "./tasks";

const task = make_task;
const record = make_progress;

// A started store over a stand-in host that lists the given tasks and progress.
async function started(tasks: Task[] = [], progress: TaskProgress[] = []) {
  const host = fresh_host();
  host.answer("list_tasks", tasks).answer("task_progress", progress);
  const store = create_task_store();
  await store.getState().init();
  return { host, store };
}

describe("task helpers", () => {
  it.each<[Task["status"], string, boolean]>([
    ["queued", "queued", false],
    ["downloading", "active", true],
    ["processing", "active", true],
    ["paused", "paused", false],
    ["completed", "completed", false],
    ["failed", "failed", false],
    ["canceled", "failed", false],
  ])("%s is in group %s, active %s", (status, group, active) => {
    expect(status_group(status)).toBe(group);
    expect(is_active(status)).toBe(active);
  });

  it("merge_task keeps a newer stored copy and lets an equal one be replaced", () => {
    const map = { a: task("a", { updatedAt: 10, title: "stored" }) };
    expect(merge_task(map, task("a", { updatedAt: 9 }))).toBe(map);
    const equal = merge_task(map, task("a", { updatedAt: 10, title: "new" }));
    expect(equal).not.toBe(map);
    expect(equal.a!.title).toBe("new");
    expect(merge_task(map, task("b"))).toEqual({ ...map, b: task("b") });
    expect(map).toEqual({ a: task("a", { updatedAt: 10, title: "stored" }) });
  });

  it("merge_tasks gives what merge_task of each task in list order gives", () => {
    const map = { a: task("a", { updatedAt: 10, title: "stored" }), b: task("b", { updatedAt: 5 }) };
    const list = [
      task("a", { updatedAt: 9, title: "older" }),
      task("b", { updatedAt: 5, title: "equal" }),
      task("c", { updatedAt: 1, title: "new" }),
      task("c", { updatedAt: 3, title: "newer in the list" }),
      task("c", { updatedAt: 2, title: "older in the list" }),
    ];
    const one_by_one = list.reduce(merge_task, map);
    expect(merge_tasks(map, list)).toEqual(one_by_one);
    expect(one_by_one.c!.title).toBe("newer in the list");
    expect(map.b!.title).toBeNull();
  });

  it("task_order: completion latest first, else priority then creation", () => {
    const list = [
      task("q-old-low", { priority: 0, createdAt: 1 }),
      task("done-early", { status: "completed", completedAt: 100 }),
      task("q-new-high", { priority: 5, createdAt: 9 }),
      task("done-late-no-time", { status: "completed", completedAt: null, updatedAt: 300 }),
      task("q-new-low", { priority: 0, createdAt: 2 }),
      task("done-mid", { status: "completed", completedAt: 200 }),
    ];
    expect(task_order(list).map((t) => t.id)).toEqual([
      "q-new-high",
      "q-old-low",
      "q-new-low",
      "done-late-no-time",
      "done-mid",
      "done-early",
    ]);
    expect(list[0]!.id).toBe("q-old-low");
  });

  it("task_order keeps input order for equal keys", () => {
    const list = [task("b"), task("a"), task("c")];
    expect(task_order(list).map((t) => t.id)).toEqual(["b", "a", "c"]);
  });

  it("finished_tasks: finished only, latest first by completion or else last change, ties in map order", () => {
    const map = merge_tasks({}, [
      task("queued", { updatedAt: 900 }),
      task("done-early", { status: "completed", completedAt: 100, updatedAt: 500 }),
      task("canceled", { status: "canceled", completedAt: null, updatedAt: 300 }),
      task("failed-a", { status: "failed", completedAt: 200 }),
      task("running", { status: "downloading", updatedAt: 800 }),
      task("failed-b", { status: "failed", completedAt: 200 }),
    ]);
    expect(finished_tasks(map).map((t) => t.id)).toEqual(["canceled", "failed-a", "failed-b", "done-early"]);
  });

  it.each<[string, Task["status"][], number, boolean]>([
    ["nothing", [], 0, false],
    ["only finished", ["completed", "failed", "canceled", "paused"], 0, false],
    ["one queued", ["completed", "queued"], 0, true],
    ["running and processing", ["downloading", "processing", "completed"], 2, true],
  ])("active_count and has_pending_work: %s", (_name, statuses, active, pending) => {
    const map = merge_tasks({}, statuses.map((status, i) => task(`t${i}`, { status })));
    expect(active_count(map)).toBe(active);
    expect(has_pending_work(map)).toBe(pending);
    const next = merge_task(map, task("new", { status: "downloading" }));
    expect([active_count(next), has_pending_work(next)]).toEqual([active + 1, true]);
  });

  it("the lists of one version of the map are made once; a changed map gets its own", () => {
    const map = merge_tasks({}, [task("a", { status: "completed", completedAt: 5 }), task("b")]);
    expect(ordered_tasks(map)).toBe(ordered_tasks(map));
    expect(finished_tasks(map)).toBe(finished_tasks(map));
    const next = merge_task(map, task("c", { status: "failed", completedAt: 9, updatedAt: 2 }));
    expect(ordered_tasks(next).map((t) => t.id)).toEqual(["b", "c", "a"]);
    expect(finished_tasks(next).map((t) => t.id)).toEqual(["c", "a"]);
    expect(ordered_tasks(map).map((t) => t.id)).toEqual(["b", "a"]);
  });

  it.each([
    ["/home/u/Видео/clip.mp4", "clip.mp4"],
    ["C:\\Users\\u\\clip.mp4", "clip.mp4"],
    ["/home/u/dir/", "dir"],
    ["", ""],
    ["///", "///"],
  ])("file_name(%j) = %j", (path, name) => {
    expect(file_name(path)).toBe(name);
  });

  it("task_name trims the title and falls back to the file name", () => {
    expect(task_name(task("a", { title: "  Клип  ", outputPath: "/x/y.mp4" }))).toBe("Клип");
    expect(task_name(task("a", { title: "   ", outputPath: "/x\\y.mp4" }))).toBe("y.mp4");
    expect(task_name(task("a", { title: null, outputPath: "" }))).toBe("");
  });

  it("restarts_on_resume only for an http plan without ranges", () => {
    const http = (supportsRange: boolean) =>
      task("a", { plan: { type: "http", url: "u", headers: {}, sizeBytes: null, supportsRange } });
    expect(restarts_on_resume(http(false))).toBe(true);
    expect(restarts_on_resume(http(true))).toBe(false);
    expect(restarts_on_resume(task("a", { plan: { type: "hls" } }))).toBe(false);
    expect(restarts_on_resume(task("a"))).toBe(false);
  });
});

describe("progress_view", () => {
  // 09:05:03 on the clock of the machine the test runs on.
  const RETRY_AT = new Date(2026, 11, 15, 9, 5, 3).getTime();
  const none = { speed: null, eta: null, parts: null, retry: null };
  it.each<[string, Task, TaskProgress | undefined, object]>([
    [
      "completed task",
      task("a", { status: "completed", bytesDone: 2048, bytesTotal: 2048 }),
      undefined,
      { fraction: 1, percent: null, size: "2.0 КБ из 2.0 КБ", ...none },
    ],
    [
      "paused task without a record",
      task("a", { status: "paused", bytesDone: 29, bytesTotal: 100 }),
      undefined,
      { fraction: 0.29, percent: "29%", size: "29 Б из 100 Б", ...none },
    ],
    [
      "paused stream whose row keeps no estimate: its bytes alone, no share",
      task("a", { status: "paused", bytesDone: 73728, bytesTotal: null }),
      undefined,
      { fraction: null, percent: null, size: "72.0 КБ", ...none },
    ],
    [
      "running stream: the estimate is marked, the share is of it",
      task("a", { status: "downloading", bytesDone: 73728, bytesTotal: null }),
      record("a", { bytesDone: 3435973, bytesTotal: 7516193, totalEstimated: true, partsDone: 12, partsTotal: 20 }),
      {
        fraction: 3435973 / 7516193,
        percent: "45%",
        size: "3.3 МБ из ~7.2 МБ",
        speed: null,
        eta: null,
        parts: "части 12 из 20",
        retry: null,
      },
    ],
    [
      "downloading with unknown total and no parts",
      task("a", { status: "downloading" }),
      record("a", { bytesDone: 1536, speed: 1536 }),
      { fraction: null, percent: null, size: "1.5 КБ", speed: "1.5 КБ/с", eta: null, parts: null, retry: null },
    ],
    [
      "downloading with estimated total from parts",
      task("a", { status: "downloading" }),
      record("a", { bytesDone: 1024, bytesTotal: 4096, totalEstimated: true, partsDone: 1, partsTotal: 4, etaSecs: 65 }),
      {
        fraction: 0.25,
        percent: "25%",
        size: "1.0 КБ из ~4.0 КБ",
        speed: null,
        eta: "осталось 1:05",
        parts: "части 1 из 4",
        retry: null,
      },
    ],
    [
      "estimated total with parts in flight: bytes tell the share",
      task("a", { status: "downloading" }),
      record("a", { bytesDone: 3700, bytesTotal: 4720, totalEstimated: true, partsDone: 42, partsTotal: 100 }),
      { fraction: 3700 / 4720, percent: "78%", size: "3.6 КБ из ~4.6 КБ", speed: null, eta: null, parts: "части 42 из 100", retry: null },
    ],
    [
      "record total wins over the task's, and the fraction stops at 1",
      task("a", { status: "downloading", bytesTotal: 10 }),
      record("a", { bytesDone: 300, bytesTotal: 200 }),
      { fraction: 1, percent: "100%", size: "300 Б из 200 Б", ...none },
    ],
    [
      "join stage without a total",
      task("a", { status: "processing", bytesDone: 5 }),
      record("a", { stage: "join", bytesDone: 5, stageTotal: 0 }),
      { fraction: null, percent: "склейка частей…", size: "5 Б", ...none },
    ],
    [
      "convert stage half way",
      task("a", { status: "processing" }),
      record("a", { stage: "convert", bytesDone: 0, bytesTotal: 1024, stageDone: 1, stageTotal: 2 }),
      { fraction: 0.5, percent: "сборка видео 50%", size: "1.0 КБ", ...none },
    ],
    [
      "waiting to reconnect: when it tries next, not a speed of nothing",
      task("a", { status: "downloading", bytesTotal: 4096 }),
      record("a", { bytesDone: 1024, bytesTotal: 4096, speed: 0.4, etaSecs: 7680, retryAt: RETRY_AT }),
      { fraction: 0.25, percent: "25%", size: "1.0 КБ из 4.0 КБ", speed: null, eta: null, parts: null, retry: "переподключение в 09:05:03" },
    ],
    [
      "a record of an older core without retryAt",
      task("a", { status: "downloading" }),
      { ...record("a", { bytesDone: 1536, speed: 1536 }), retryAt: undefined },
      { fraction: null, percent: null, size: "1.5 КБ", speed: "1.5 КБ/с", eta: null, parts: null, retry: null },
    ],
    [
      "queued task with nothing known",
      task("a"),
      undefined,
      { fraction: null, percent: null, size: null, ...none },
    ],
  ])("%s", (_name, t, r, view) => {
    expect(progress_view(t, r)).toEqual(view);
  });

  it.each<[Task["status"], TaskProgress | undefined, string]>([
    ["paused", undefined, "paused"],
    ["processing", undefined, "process"],
    ["downloading", record("a", { stage: "convert" }), "process"],
    ["downloading", record("a"), "download"],
    ["queued", undefined, "download"],
  ])("progress_tone of %s", (status, r, tone) => {
    expect(progress_tone(task("a", { status }), r)).toBe(tone);
  });
});

describe("TaskStore", () => {
  it("starts once: two inits subscribe once and fetch once", async () => {
    const host = fresh_host();
    host.answer("list_tasks", [task("a")]).answer("task_progress", []);
    const store = create_task_store();
    const first = store.getState().init();
    await store.getState().init();
    await first;
    expect(host.calls_of("plugin:event|listen").map((c) => c.args.event)).toEqual([
      "downloads://changed",
      "downloads://removed",
      "downloads://progress",
      "downloads://removed-many",
    ]);
    expect(host.calls_of("list_tasks")).toHaveLength(1);
    expect(store.getState().status).toBe("ready");
    expect(Object.keys(store.getState().tasks)).toEqual(["a"]);
  });

  it("asks for the list in the same turn as its subscriptions, after them", async () => {
    const host = fresh_host();
    host.answer("list_tasks", [task("a")]).answer("task_progress", []);
    const store = create_task_store();
    const init = store.getState().init();
    // No answer has come back yet: the list does not wait for the four
    // subscriptions' round trips, and the shell takes the calls in order.
    expect(host.calls.map((c) => c.cmd)).toEqual([
      "plugin:event|listen",
      "plugin:event|listen",
      "plugin:event|listen",
      "plugin:event|listen",
      "list_tasks",
      "task_progress",
    ]);
    await init;
    expect(store.getState().status).toBe("ready");
  });

  it("a failing task_progress leaves no subscription and lets a later init start again", async () => {
    const host = fresh_host();
    host.answer("list_tasks", [task("a")]).reject("task_progress", "Ошибка хранилища: x");
    const store = create_task_store();
    await store.getState().init();
    await settle();
    expect(store.getState()).toMatchObject({ status: "error", error: "Ошибка хранилища: x" });
    expect(host.listener_count("downloads://changed")).toBe(0);
    expect(host.listener_count("downloads://progress")).toBe(0);
    host.answer("task_progress", []);
    await store.getState().init();
    expect(store.getState().status).toBe("ready");
    expect(host.calls_of("plugin:event|listen")).toHaveLength(8);
    expect(host.listener_count("downloads://changed")).toBe(1);
  });

  // The shell's mini panel waits for a list that came; the tools' statuses
  // wait for a list that came or failed. Each runs once.
  it.each<[string, boolean, boolean, boolean]>([
    ["the list came", false, true, true],
    ["the list came, or_failed", true, true, true],
    ["the list failed", false, false, false],
    ["the list failed, or_failed", true, false, true],
  ])("when_first_listed: %s", async (_case, or_failed, lists, runs) => {
    const host = fresh_host();
    host.answer("task_progress", []);
    if (lists) host.answer("list_tasks", [task("a")]);
    else host.reject("list_tasks", "Ошибка хранилища: x");
    const store = create_task_store();
    const run = vi.fn();
    when_first_listed(store, run, { or_failed });
    await store.getState().init();
    await settle();
    expect(run).toHaveBeenCalledTimes(runs ? 1 : 0);
    // Already listed (or failed): at once, once more and no more.
    when_first_listed(store, run, { or_failed });
    expect(run).toHaveBeenCalledTimes(runs ? 2 : 0);
    host.emit("downloads://changed", task("b"));
    expect(run).toHaveBeenCalledTimes(runs ? 2 : 0);
  });

  it("events during start-up win over the fetched list and progress", async () => {
    const host = fresh_host();
    const list = deferred<Task[]>();
    host.on("list_tasks", () => list.promise).answer("task_progress", [record("a", { bytesDone: 1 })]);
    const store = create_task_store();
    const init = store.getState().init();
    await settle();
    host.emit("downloads://changed", task("a", { status: "downloading", updatedAt: 5, title: "event" }));
    host.emit("downloads://progress", [record("a", { bytesDone: 99 })]);
    list.resolve([task("a", { updatedAt: 4, title: "list" }), task("b")]);
    await init;
    const state = store.getState();
    expect(state.tasks.a!.title).toBe("event");
    expect(state.tasks.b).toBeDefined();
    expect(state.progress.a!.bytesDone).toBe(99);
  });

  it("follows change, remove and progress events", async () => {
    const { host, store } = await started(
      [task("run", { status: "downloading" }), task("other", { status: "downloading" })],
      [record("run"), record("other")],
    );
    // An older copy changes no task but its non-active status still drops the progress.
    host.emit("downloads://changed", task("run", { status: "paused", updatedAt: 0 }));
    expect(store.getState().tasks.run!.status).toBe("downloading");
    expect(store.getState().progress.run).toBeUndefined();
    // An equal updatedAt replaces the stored copy.
    host.emit("downloads://changed", task("other", { status: "downloading", updatedAt: 1, title: "same time" }));
    expect(store.getState().tasks.other!.title).toBe("same time");
    expect(store.getState().progress.other).toBeDefined();

    host.emit("downloads://changed", task("paused", { status: "paused" }));
    host.emit("downloads://progress", [record("unknown"), record("paused"), record("other")]);
    expect(Object.keys(store.getState().progress).sort()).toEqual(["other", "unknown"]);
    host.emit("downloads://progress", [record("unknown")]);
    expect(Object.keys(store.getState().progress)).toEqual(["unknown"]);

    host.emit("downloads://removed", "other");
    expect(store.getState().tasks.other).toBeUndefined();
  });

  it("progress events replace only the progress map", async () => {
    const { host, store } = await started([task("a", { status: "downloading" })]);
    const tasks = store.getState().tasks;
    host.emit("downloads://progress", [record("a", { bytesDone: 5 })]);
    expect(store.getState().tasks).toBe(tasks);
  });

  it.each<[string, number[], string, number]>([
    ["all priorities 0 or below", [-5, 0, -1], "t0", 1],
    ["0, 3 and 7", [0, 3, 7], "t0", 8],
    ["raising the highest itself", [0, 3, 7], "t2", 8],
  ])("raise with %s", async (_name, priorities, id, expected) => {
    const { host, store } = await started(priorities.map((priority, i) => task(`t${i}`, { priority })));
    host.answer("set_task_priority", null);
    await store.getState().raise(id);
    expect(host.calls_of("set_task_priority")[0]!.args).toEqual({ id, priority: expected });
  });

  it("actions keep the failure text and clear it on the next action", async () => {
    const { host, store } = await started([task("a")]);
    host.reject("pause_task", "Не удалось сохранить задачу: её состояние постоянно меняется");
    await store.getState().pause("a");
    expect(store.getState().actionError).toBe("Не удалось сохранить задачу: её состояние постоянно меняется");
    host.answer("resume_task", null);
    const tasks = store.getState().tasks;
    await store.getState().resume("a");
    expect(store.getState().actionError).toBeUndefined();
    expect(store.getState().tasks).toBe(tasks);
  });

  it("an opener failure is dropped when the user moves to another view, also one still on its way", async () => {
    const { host, store } = await started([task("a", { status: "completed" })]);
    const navigation = create_navigation_store();
    navigation.getState().go("downloads");
    const unlink = drop_action_error_on_view_change(store, navigation);
    const text = "Не удалось открыть папку. Подробности: No application is registered as handling this file";
    host.reject("open_task_folder", text);
    await store.getState().openFolder("a");
    expect(store.getState().actionError).toBe(text);
    navigation.getState().go("downloads");
    expect(store.getState().actionError).toBe(text);
    navigation.getState().go("history");
    expect(store.getState().actionError).toBeUndefined();

    const late = deferred();
    host.on("open_task_file", () => late.promise);
    const opening = store.getState().openFile("a");
    await settle();
    navigation.getState().go("downloads");
    late.reject("Не удалось открыть файл. Подробности: x");
    await opening;
    expect(store.getState().actionError).toBeUndefined();
    unlink();
  });

  it("importQueue: cancelled dialog gives null and calls nothing; an empty import gives 0", async () => {
    const { host, store } = await started();
    host.answer("plugin:dialog|open", null);
    await expect(store.getState().importQueue()).resolves.toBeNull();
    expect(host.calls_of("import_queue")).toHaveLength(0);
    expect(store.getState().actionError).toBeUndefined();

    host.answer("plugin:dialog|open", "/q.json").answer("import_queue", { added: 0, skipped: 0 });
    await expect(store.getState().importQueue()).resolves.toEqual({ added: 0, skipped: 0 });
    expect(host.calls_of("import_queue")[0]!.args).toEqual({ path: "/q.json", report: true });
    // The report tells what was passed over; a bare count passed over nothing it could tell.
    host.answer("import_queue", { added: 3, skipped: 2 });
    await expect(store.getState().importQueue()).resolves.toEqual({ added: 3, skipped: 2 });
    host.answer("import_queue", 4);
    await expect(store.getState().importQueue()).resolves.toEqual({ added: 4, skipped: 0 });

    host.reject("import_queue", "Файл очереди повреждён или от другой программы: x");
    await expect(store.getState().importQueue()).resolves.toBeNull();
    expect(store.getState().actionError).toBe("Файл очереди повреждён или от другой программы: x");
  });

  it("exportQueue writes only when a path was chosen", async () => {
    const { host, store } = await started();
    host.answer("plugin:dialog|save", null).answer("export_queue", null);
    await store.getState().exportQueue();
    expect(host.calls_of("export_queue")).toHaveLength(0);
    host.answer("plugin:dialog|save", "/out.json");
    await store.getState().exportQueue();
    expect(host.calls_of("export_queue")[0]!.args).toEqual({ path: "/out.json" });
  });

  it("start stores the new task; its failure reaches the caller and leaves actionError", async () => {
    const { host, store } = await started();
    const info = { provider: "http" } as never;
    const selection = { variantId: "v", audioTrackId: null, output: "mp4" } as const;
    host.answer("start_download", task("new", { updatedAt: 3 }));
    await expect(store.getState().start("u", null, info, selection)).resolves.toMatchObject({ id: "new" });
    expect(store.getState().tasks.new).toBeDefined();
    host.reject("start_download", "Источник «x» больше не поддерживается");
    await expect(store.getState().start("u", null, info, selection)).rejects.toBe("Источник «x» больше не поддерживается");
    expect(store.getState().actionError).toBeUndefined();
  });
});

// A store whose steps run only when the test says so.
async function stepped(tasks: Task[]) {
  const host = fresh_host();
  host.answer("list_tasks", tasks).answer("task_progress", []);
  const pending: (() => void)[] = [];
  const store = create_task_store({ step: (run) => void pending.push(run) });
  await store.getState().init();
  let updates = 0;
  store.subscribe(() => (updates += 1));
  const next_step = () => {
    for (const run of pending.splice(0)) run();
  };
  return { host, store, next_step, updates: () => updates };
}

describe("TaskStore progress per step", () => {
  it("folds every progress event of one step into one update with the last list", async () => {
    const { host, store, next_step, updates } = await stepped([
      task("a", { status: "downloading" }),
      task("b", { status: "downloading" }),
    ]);
    for (let i = 1; i <= 10; i += 1) host.emit("downloads://progress", [record("a", { bytesDone: i }), record("b")]);
    expect(updates()).toBe(0);
    expect(store.getState().progress).toEqual({});
    next_step();
    expect(updates()).toBe(1);
    expect(store.getState().progress.a!.bytesDone).toBe(10);
    next_step();
    expect(updates()).toBe(1);
  });

  it("keeps the record object of a task whose figures did not change, and skips an update that changes nothing", async () => {
    const { host, store, next_step, updates } = await stepped([
      task("a", { status: "downloading" }),
      task("b", { status: "downloading" }),
    ]);
    host.emit("downloads://progress", [record("a", { bytesDone: 5 }), record("b", { bytesDone: 7 })]);
    next_step();
    const before = store.getState().progress;
    host.emit("downloads://progress", [record("a", { bytesDone: 5 }), record("b", { bytesDone: 8 })]);
    next_step();
    const after = store.getState().progress;
    expect(after.a).toBe(before.a);
    expect(after.b).not.toBe(before.b);
    expect(updates()).toBe(2);
    host.emit("downloads://progress", [record("a", { bytesDone: 5 }), record("b", { bytesDone: 8 })]);
    next_step();
    expect(updates()).toBe(2);
    expect(store.getState().progress).toBe(after);
  });

  it("a task removed or stopped before the step does not get its record back", async () => {
    const { host, store, next_step } = await stepped([
      task("gone", { status: "downloading" }),
      task("stopped", { status: "downloading" }),
      task("runs", { status: "downloading" }),
    ]);
    host.emit("downloads://progress", [record("gone"), record("stopped"), record("runs")]);
    host.emit("downloads://removed", "gone");
    host.emit("downloads://changed", task("stopped", { status: "paused", updatedAt: 2 }));
    next_step();
    expect(Object.keys(store.getState().progress)).toEqual(["runs"]);
  });
});

describe("TaskStore removals per step", () => {
  it("the removals of one step leave the map in one update, with their progress", async () => {
    const tasks = Array.from({ length: 1000 }, (_, i) =>
      task(`t${i}`, { status: i === 0 ? "downloading" : "completed", completedAt: i }),
    );
    const { host, store, next_step, updates } = await stepped(tasks);
    host.emit("downloads://progress", [record("t0")]);
    next_step();
    const before = updates();
    for (let i = 0; i < 600; i += 1) host.emit("downloads://removed", `t${i}`);
    host.emit("downloads://removed", "unknown");
    expect(updates()).toBe(before);
    expect(Object.keys(store.getState().tasks)).toHaveLength(1000);
    next_step();
    expect(updates()).toBe(before + 1);
    expect(Object.keys(store.getState().tasks)).toHaveLength(400);
    expect(store.getState().tasks.t599).toBeUndefined();
    expect(store.getState().progress).toEqual({});
  });

  it("a change keeps its place after the removals that came before it", async () => {
    const { host, store } = await stepped([task("a"), task("b")]);
    host.emit("downloads://removed", "a");
    host.emit("downloads://changed", task("b", { status: "paused", updatedAt: 2 }));
    expect(store.getState().tasks.a).toBeUndefined();
    expect(store.getState().tasks.b!.status).toBe("paused");
  });
});

describe("derived lists after removals and changes", () => {
  // The lists made afresh from a copy of the map that has no history.
  const fresh = (map: Readonly<Record<string, Task>>) => ({
    all: ordered_tasks({ ...map }).map((t) => t.id),
    finished: finished_tasks({ ...map }).map((t) => t.id),
  });

  it.each([
    ["many ties", 20, 400],
    ["few ties", 1_000_000, 10],
  ])("follow every step as a fresh sort orders them, sorting again only for a tie (%s)", (_name, spread, most) => {
    const statuses: Task["status"][] = ["completed", "failed", "canceled", "queued", "paused", "downloading"];
    let seed = 7;
    const random = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    const make = (i: number, updatedAt: number) =>
      task(`t${i}`, {
        status: statuses[random(statuses.length)]!,
        completedAt: random(3) === 0 ? null : random(spread),
        priority: random(3),
        createdAt: random(spread),
        updatedAt,
      });
    let map: Readonly<Record<string, Task>> = {};
    for (let i = 0; i < 300; i += 1) map = merge_task(map, make(i, -1 - i));
    finished_tasks(map);
    ordered_tasks(map);
    const sort = Array.prototype.sort;
    let sorts = 0;
    for (let step = 1; step < 250; step += 1) {
      if (random(3) === 0) {
        const ids = new Set(Array.from({ length: 1 + random(5) }, () => `t${random(320)}`));
        map = without_tasks(map, ids);
      } else {
        map = merge_task(map, make(random(320), step));
      }
      Array.prototype.sort = function (this: unknown[], ...args) {
        sorts += 1;
        return sort.apply(this, args as never) as never;
      };
      let made;
      try {
        made = { all: ordered_tasks(map).map((t) => t.id), finished: finished_tasks(map).map((t) => t.id) };
      } finally {
        Array.prototype.sort = sort;
      }
      expect(made).toEqual(fresh(map));
    }
    // Only a change tied with another task at its place sorts again.
    expect(sorts).toBeLessThanOrEqual(most);
  }, 30_000);

  it("a removal without any of the map's tasks keeps the map", () => {
    const map = { a: task("a") };
    expect(without_tasks(map, new Set(["b"]))).toBe(map);
    expect(without_tasks(map, new Set(["a"]))).toEqual({});
  });
});

describe("TaskStore clearHistory", () => {
  it("removes every task asked in calls of many, past a failed call, and refuses a second clearing", async () => {
    const ids = Array.from({ length: CLEARING_CHUNK * 3 + 7 }, (_, i) => `t${i}`);
    const { host, store } = await started(ids.map((id) => task(id, { status: "completed" })));
    let running = 0;
    let most = 0;
    const asked: string[][] = [];
    const answers: (() => void)[] = [];
    host.on("remove_tasks", (args) => {
      const chunk = (args as { ids: string[] }).ids;
      asked.push(chunk);
      running += 1;
      most = Math.max(most, running);
      return new Promise((resolve, reject) => {
        answers.push(() => {
          running -= 1;
          // The core takes a call's tasks together or not at all.
          if (chunk.includes("t3")) reject("Ошибка базы данных: database is locked");
          else {
            host.emit("downloads://removed-many", chunk);
            resolve(null);
          }
        });
      });
    });
    const clearing = store.getState().clearHistory(ids);
    await settle();
    expect(store.getState().clearing).toEqual({ done: 0, total: ids.length });
    await expect(store.getState().clearHistory(ids)).resolves.toBe(false);
    while (answers.length > 0) {
      for (const answer of answers.splice(0)) answer();
      await settle();
      if (store.getState().clearing) expect(store.getState().clearing!.total).toBe(ids.length);
    }
    await expect(clearing).resolves.toBe(true);
    expect(most).toBe(CLEARING_IN_FLIGHT);
    // In the order given, each call as long as the chunk allows.
    expect(asked.flat()).toEqual(ids);
    expect(asked.map((chunk) => chunk.length)).toEqual([CLEARING_CHUNK, CLEARING_CHUNK, CLEARING_CHUNK, 7]);
    expect(store.getState().clearing).toBeNull();
    expect(Object.keys(store.getState().tasks).sort()).toEqual(ids.slice(0, CLEARING_CHUNK).sort());
    expect(store.getState().actionError).toBe(
      UiText.history.clearFailed(CLEARING_CHUNK, "Ошибка базы данных: database is locked"),
    );
    // Once over, another clearing may start.
    host.answer("remove_tasks", null);
    await expect(store.getState().clearHistory(["t3"])).resolves.toBe(true);
    expect(store.getState().actionError).toBeUndefined();
  });

  it("shows how far it got, and takes the removals in, a few times a second", async () => {
    const first = Array.from({ length: CLEARING_CHUNK }, (_, i) => `a${i}`);
    const { host, store } = await started([
      ...first.map((id) => task(id, { status: "completed" })),
      task("b", { status: "failed" }),
    ]);
    const seen: (number | null)[] = [];
    store.subscribe((s, before) => s.clearing !== before.clearing && seen.push(s.clearing?.done ?? null));
    const answers: (() => void)[] = [];
    host.on("remove_tasks", (args) => {
      const chunk = (args as { ids: string[] }).ids;
      return new Promise((resolve) =>
        answers.push(() => {
          host.emit("downloads://removed-many", chunk);
          resolve(null);
        }),
      );
    });
    vi.useFakeTimers();
    try {
      const clearing = store.getState().clearHistory([...first, "b"]);
      await settle();
      answers[0]!();
      await settle();
      // Until the beat, neither the figure nor the map changes.
      expect(seen).toEqual([0]);
      expect(store.getState().tasks.a0).toBeDefined();
      // The beat is the page clock's first step after CLEARING_APPLY_MS.
      vi.advanceTimersByTime(CLEARING_APPLY_MS);
      expect(seen).toEqual([0]);
      vi.advanceTimersByTime(PAGE_STEP_MS + 1);
      expect(seen).toEqual([0, CLEARING_CHUNK]);
      expect(store.getState().tasks.a0).toBeUndefined();
      expect(Object.keys(store.getState().tasks)).toEqual(["b"]);
      answers[1]!();
      await clearing;
      // The end takes the last removals in at once.
      expect(seen).toEqual([0, CLEARING_CHUNK, null]);
      expect(store.getState().tasks).toEqual({});
    } finally {
      vi.useRealTimers();
    }
  });

  it("a removal of many outside a clearing leaves the map in one update, progress with it", async () => {
    const { host, store } = await started([
      task("a", { status: "completed" }),
      task("b", { status: "downloading" }),
      task("c", { status: "completed" }),
    ]);
    let updates = 0;
    store.subscribe((s, before) => s.tasks !== before.tasks && (updates += 1));
    host.emit("downloads://progress", [record("b")]);
    host.emit("downloads://removed-many", ["a", "b", "nope"]);
    await settle();
    expect(Object.keys(store.getState().tasks)).toEqual(["c"]);
    expect(store.getState().progress).toEqual({});
    expect(updates).toBe(1);
  });
});

describe("prepare_lists_when_idle", () => {
  it("a burst of task changes prepares the lists once, a later change again", async () => {
    const { host, store } = await started([task("a", { status: "completed", completedAt: 1 })]);
    const waiting: (() => void)[] = [];
    const stop = prepare_lists_when_idle(store, (run) => waiting.push(run));
    host.emit("downloads://changed", task("b", { updatedAt: 2 }));
    host.emit("downloads://changed", task("c", { updatedAt: 3 }));
    host.emit("downloads://progress", []);
    expect(waiting).toHaveLength(1);
    waiting.shift()!();
    host.emit("downloads://removed", "b");
    expect(waiting).toHaveLength(1);
    stop();
    waiting.shift()!();
    host.emit("downloads://removed", "c");
    expect(waiting).toHaveLength(0);
  });
});
