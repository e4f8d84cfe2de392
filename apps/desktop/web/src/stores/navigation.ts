// Which view the main window shows.

import { create } from "zustand";

export type PageId = "overview" | "downloads" | "inspector" | "history" | "browser" | "settings";

export const PAGE_IDS: readonly PageId[] = ["overview", "downloads", "inspector", "history", "browser", "settings"];

export interface NavigationState {
  page: PageId;
  go: (page: PageId) => void;
}

export function create_navigation_store() {
  return create<NavigationState>()((set) => ({
    page: "overview",
    go: (page) => set({ page }),
  }));
}

export const NavigationStore = create_navigation_store();
