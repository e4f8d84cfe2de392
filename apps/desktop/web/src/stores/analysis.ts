// The one analysis of a link the page knows about.

import { create } from "zustand";
import { analyze_page, analyze_url } from "../lib/commands";
import { RurovError, error_text } from "../lib/errors";
import type { MediaInfo, ToolKind } from "../lib/types";

export type AnalysisStatus = "idle" | "loading" | "done" | "error";

export interface AnalysisState {
  status: AnalysisStatus;
  input?: string;
  pageUrl?: string | null;
  info?: MediaInfo;
  // The link and page address `info` came from: a download of the shown
  // result goes to them, whatever was asked after it.
  infoInput?: string;
  infoPageUrl?: string | null;
  error?: string;
  diagnostics: string[];
  missingTool?: ToolKind;
  analyze: (input: string, pageUrl?: string | null, title?: string | null) => Promise<void>;
}

function provider_error(failure: unknown): Record<string, unknown> | undefined {
  if (!(failure instanceof RurovError) || failure.engine.kind !== "provider") return undefined;
  const error: unknown = failure.engine.error;
  return typeof error === "object" && error !== null ? (error as Record<string, unknown>) : undefined;
}

// The tool a provider reported missing.
export function missing_tool_of(failure: unknown): ToolKind | undefined {
  const error = provider_error(failure);
  return error?.kind === "toolMissing" ? (error.tool as ToolKind) : undefined;
}

// The steps a provider reported with an unsupported link.
export function diagnostics_of(failure: unknown): string[] {
  const error = provider_error(failure);
  if (error?.kind !== "unsupported") return [];
  const steps = (error.diagnostics as { steps?: unknown } | undefined)?.steps;
  return Array.isArray(steps) ? steps.map(String) : [];
}

export function create_analysis_store() {
  return create<AnalysisState>()((set, get) => ({
    status: "idle",
    diagnostics: [],
    analyze: async (input, pageUrl = null, title = null) => {
      if (get().status === "loading") return;
      set({ status: "loading", error: undefined, diagnostics: [], missingTool: undefined, input, pageUrl: pageUrl ?? null });
      try {
        const info = pageUrl ? await analyze_page(input, pageUrl) : await analyze_url(input);
        const given = title?.trim() ?? "";
        const result = !info.title && given.length > 0 ? { ...info, title: given } : info;
        set({ status: "done", info: result, infoInput: input, infoPageUrl: pageUrl ?? null });
      } catch (failure) {
        set({
          status: "error",
          error: error_text(failure),
          diagnostics: diagnostics_of(failure),
          missingTool: missing_tool_of(failure),
        });
      }
    },
  }));
}

export const AnalysisStore = create_analysis_store();
