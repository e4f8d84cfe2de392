// The rows every settings block is built from, and the one way they edit
// the draft.

import type { ReactNode } from "react";
import type { Settings } from "../../lib/types";
import { SettingsStore } from "../../stores/settings";
import { Switch, join_classes } from "../../ui";

export const edit = (patch: Partial<Settings>) => SettingsStore.getState().edit(patch);

interface SettingRowProps {
  title: string;
  hint?: ReactNode;
  first?: boolean;
  children: ReactNode;
}

export function SettingRow({ title, hint, first, children }: SettingRowProps) {
  return (
    <div className={join_classes("flex items-center gap-6 px-3.5 py-3", !first && "border-t border-line")}>
      <div className="min-w-0 flex-1">
        <div className="text-[14px]">{title}</div>
        {hint && <div className="mt-[3px] text-[12.5px] leading-[1.45] break-words text-text-3">{hint}</div>}
      </div>
      <div className="flex shrink-0 items-center gap-2">{children}</div>
    </div>
  );
}

export function SwitchRow({
  title,
  hint,
  field,
  first,
}: {
  title: string;
  hint: string;
  field: keyof Settings;
  first?: boolean;
}) {
  const checked = SettingsStore((s) => s.draft?.[field] === true);
  return (
    <SettingRow title={title} hint={hint} first={first}>
      <Switch label={title} checked={checked} onChange={(on) => edit({ [field]: on })} />
    </SettingRow>
  );
}
