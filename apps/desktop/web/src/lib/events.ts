// One subscription function per core event. Each resolves with the
// operation that ends the subscription; the handler gets the payload only.

import { listen, type Unlisten } from "./transport";
import type { Task, TaskProgress, ToolProgress, UpdateProgress } from "./types";

export type { Unlisten } from "./transport";

export const on_task_changed = (handler: (task: Task) => void): Promise<Unlisten> =>
  listen<Task>("downloads://changed", (e) => handler(e.payload));

export const on_task_removed = (handler: (id: string) => void): Promise<Unlisten> =>
  listen<string>("downloads://removed", (e) => handler(e.payload));

// Tasks removed together (a cleared history): the ids in one list.
export const on_tasks_removed = (handler: (ids: string[]) => void): Promise<Unlisten> =>
  listen<string[]>("downloads://removed-many", (e) => handler(Array.isArray(e.payload) ? e.payload : []));

export const on_tasks_progress = (handler: (progress: TaskProgress[]) => void): Promise<Unlisten> =>
  listen<TaskProgress[]>("downloads://progress", (e) => handler(e.payload));

export const on_tools_progress = (handler: (progress: ToolProgress) => void): Promise<Unlisten> =>
  listen<ToolProgress>("tools://progress", (e) => handler(e.payload));

export const on_update_progress = (handler: (progress: UpdateProgress) => void): Promise<Unlisten> =>
  listen<UpdateProgress>("update://progress", (e) => handler(e.payload));

export const on_mini_pinned = (handler: (pinned: boolean) => void): Promise<Unlisten> =>
  listen<{ pinned: boolean }>("mini://pinned", (e) => handler(e.payload?.pinned === true));

export const on_bridge_open = (handler: () => void): Promise<Unlisten> => listen("bridge://open", () => handler());
