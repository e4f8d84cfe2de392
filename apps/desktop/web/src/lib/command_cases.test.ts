// The stand-in core answers the task and settings commands as the core does:
// every case of command_cases.json, which ctest also runs through
// `rurov-dev commands` against a real data folder.
import { describe, expect, it } from "vitest";
import table from "./command_cases.json";
import { UNREADABLE_TASK, create_stand_in_core } from "../stand_in/core";
import type { Task } from "./types";

interface StoredTask {
  id: string;
  status: Task["status"];
  priority?: number;
  createdAt?: number;
  error?: string | null;
  unreadable?: boolean;
}

interface Case {
  name: string;
  tasks: StoredTask[];
  cmd: string;
  args: Record<string, unknown>;
  answer?: { ok?: unknown; err?: unknown };
  answerIds?: string[];
  after: Record<string, Record<string, unknown> | null>;
  settingsAfter?: Record<string, unknown>;
  files?: Record<string, string>;
}

const cases = table.cases as unknown as Case[];

// Lets the stand-in carry out what it does after answering.
const settle = () => new Promise((resolve) => setTimeout(resolve, 5));

describe("the stand-in core answers as the core does", () => {
  it("covers every task command and the settings", () => {
    const commands = new Set(cases.map((c) => c.cmd));
    for (const cmd of [
      "pause_task",
      "resume_task",
      "cancel_task",
      "remove_task",
      "remove_tasks",
      "set_task_priority",
      "list_tasks",
      "get_settings",
      "save_settings",
      "start_download",
      "import_queue",
    ])
      expect(commands).toContain(cmd);
  });

  it.each(cases.map((c) => [c.name, c] as const))("%s", async (_, c) => {
    const core = create_stand_in_core({
      delayMs: 0,
      taskList: c.tasks.map((t, i) => ({
        id: t.id,
        status: t.unreadable ? "failed" : t.status,
        priority: t.priority ?? 0,
        createdAt: t.createdAt ?? 1000 + i,
        error: t.unreadable ? UNREADABLE_TASK : (t.error ?? null),
      })),
      unreadable: new Set(c.tasks.filter((t) => t.unreadable).map((t) => t.id)),
      files: c.files,
    });
    let answer: { ok?: unknown; err?: unknown };
    try {
      answer = { ok: (await core.handlers[c.cmd]!(c.args)) ?? null };
    } catch (e) {
      answer = { err: e };
    }
    await settle();
    if (c.answerIds) expect((answer.ok as Task[]).map((t) => t.id)).toEqual(c.answerIds);
    else expect(answer).toEqual(c.answer);
    for (const [id, want] of Object.entries(c.after)) {
      const task = core.tasks.get(id) as Record<string, unknown> | undefined;
      if (want === null) {
        expect(task, id).toBeUndefined();
        continue;
      }
      expect(task, id).toBeDefined();
      expect(Object.fromEntries(Object.keys(want).map((k) => [k, task![k]])), id).toEqual(want);
    }
    if (c.settingsAfter) expect(core.handlers.get_settings!({})).toEqual(c.settingsAfter);
  });
});
