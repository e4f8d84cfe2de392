// The downloads view's tabs and the tasks of each.

import type { Task } from "../../lib/types";
import { status_group, task_order } from "../../stores/tasks";

export const TAB_IDS = ["active", "queued", "completed", "failed", "paused"] as const;
export type TabId = (typeof TAB_IDS)[number];

/** The tasks of each tab, in task order. */
export function group_tasks(tasks: Iterable<Task>): Record<TabId, Task[]> {
  return group_ordered(task_order([...tasks]));
}

/** The tasks of each tab, from tasks already in task order. */
export function group_ordered(ordered: readonly Task[]): Record<TabId, Task[]> {
  const groups: Record<TabId, Task[]> = { active: [], queued: [], completed: [], failed: [], paused: [] };
  for (const task of ordered) groups[status_group(task.status) as TabId].push(task);
  return groups;
}
