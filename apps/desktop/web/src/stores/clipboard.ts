// A link found on the clipboard and offered to the user.

import { create } from "zustand";
import { read_clipboard_text } from "../lib/window";
import { check_link } from "./links";

export interface ClipboardState {
  seen?: string;
  suggestion?: string;
  check: (enabled: boolean) => Promise<void>;
  dismiss: () => void;
  take: () => string | undefined;
}

export function create_clipboard_store() {
  return create<ClipboardState>()((set, get) => ({
    check: async (enabled) => {
      if (!enabled) {
        if (get().suggestion !== undefined) set({ suggestion: undefined });
        return;
      }
      let text: unknown;
      try {
        text = await read_clipboard_text();
      } catch {
        return;
      }
      if (typeof text !== "string") return;
      const link = check_link(text);
      if (link !== undefined && link !== get().seen) set({ seen: link, suggestion: link });
    },
    dismiss: () => set({ suggestion: undefined }),
    take: () => {
      const suggestion = get().suggestion;
      set({ suggestion: undefined });
      return suggestion;
    },
  }));
}

export const ClipboardStore = create_clipboard_store();
