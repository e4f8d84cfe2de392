// The offer to install a missing tool, with its install progress and error.

import { Download, Wrench } from "lucide-react";
import { tool_display_name } from "../../lib/errors";
import type { ToolKind } from "../../lib/types";
import { ToolsStore, install_fraction, install_indeterminate, install_status_text } from "../../stores/tools";
import { UiText } from "../../text/ui_text";
import { Button, LinearProgress } from "../../ui";

interface ToolCardProps {
  tool: ToolKind;
  title?: string;
  onInstalled?: () => void;
}

export function ToolCard({ tool, title, onInstalled }: ToolCardProps) {
  const record = ToolsStore((s) => s.installing[tool]);
  const error = ToolsStore((s) => s.errors[tool]);
  const name = tool_display_name(tool);
  const t = UiText.tools;

  const install = async () => {
    if (await ToolsStore.getState().install(tool)) onInstalled?.();
  };

  const progress = record?.progress ?? null;
  const status = install_status_text(progress);
  return (
    <div className="animate-rise mt-3 flex gap-3 rounded-[11px] border border-accent/25 bg-accent/6 p-3.5">
      <Wrench size={16} className="mt-0.5 shrink-0 text-accent-light" aria-hidden />
      <div className="min-w-0 flex-1">
        <div className="text-[13px] font-medium">{title ?? t.neededTitle(name)}</div>
        <p className="mt-1 text-[12px] text-text-2">{t.neededText(tool)}</p>
        {record && (
          <div className="mt-2.5">
            <LinearProgress
              value={install_fraction(progress)}
              indeterminate={install_indeterminate(progress)}
              label={status}
            />
            <div className="mt-1 text-[11.5px] text-text-2">{status}</div>
          </div>
        )}
        {error && <p className="mt-2 text-[12px] text-alert">{error}</p>}
      </div>
      <Button
        size="sm"
        icon={<Download size={14} />}
        loading={record !== undefined}
        onClick={() => void install()}
        className="shrink-0 self-start"
      >
        {t.download(name, tool)}
      </Button>
    </div>
  );
}
