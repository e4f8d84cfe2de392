// The downloads block: folder, parallel downloads, connections, speed limit.

import { FolderOpen } from "lucide-react";
import { useEffect, useState } from "react";
import { pick_folder } from "../../lib/dialogs";
import type { Settings } from "../../lib/types";
import { UiText } from "../../text/ui_text";
import { Button, Panel, SectionTitle, Select, Switch, TextField } from "../../ui";
import { SettingRow, edit } from "./rows";
import { MAX_CONCURRENT_OPTIONS, connection_options, parse_speed_limit } from "./speed_limit";

const t = UiText.settings;

function SpeedLimitField({ limit }: { limit: number }) {
  const [text, setText] = useState(String(limit));
  useEffect(() => setText(String(limit)), [limit]);
  const commit = () => {
    const value = parse_speed_limit(text);
    if (value === null) {
      setText(String(limit));
      return;
    }
    setText(String(value));
    if (value !== limit) edit({ speedLimitKbps: value });
  };
  return (
    <TextField
      type="number"
      min={1}
      max={10_000_000}
      aria-label={t.speedLimit}
      value={text}
      onChange={(e) => setText(e.target.value)}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === "Enter") commit();
      }}
      boxClassName="w-36 px-2.5"
      className="h-8 text-right text-[12.5px]"
      trailing={<span className="text-[11.5px] text-text-3">{t.kbps}</span>}
    />
  );
}

export function DownloadsBlock({ draft, defaultDir }: { draft: Settings; defaultDir: string | undefined }) {
  const limitOn = draft.speedLimitKbps !== null;
  const pick = async () => {
    const folder = await pick_folder(draft.downloadDir ?? defaultDir ?? null).catch(() => null);
    if (folder) edit({ downloadDir: folder });
  };
  return (
    <>
      <SectionTitle className="mb-2">{t.downloads}</SectionTitle>
      <Panel>
        <SettingRow first title={t.folder} hint={draft.downloadDir ?? `${t.folderDefault}: ${defaultDir ?? ""}`}>
          {draft.downloadDir !== null && (
            <Button size="sm" variant="ghost" onClick={() => edit({ downloadDir: null })}>
              {t.reset}
            </Button>
          )}
          <Button size="sm" variant="secondary" icon={<FolderOpen size={14} />} onClick={() => void pick()}>
            {t.change}
          </Button>
        </SettingRow>
        <SettingRow title={t.maxConcurrent}>
          <Select
            aria-label={t.maxConcurrent}
            className="w-20"
            value={String(draft.maxConcurrent)}
            onChange={(v) => edit({ maxConcurrent: Number(v) })}
            options={MAX_CONCURRENT_OPTIONS.map((v) => ({ value: v, label: v }))}
          />
        </SettingRow>
        <SettingRow title={t.connections}>
          <Select
            aria-label={t.connections}
            className="w-20"
            value={String(draft.connectionsPerTask)}
            onChange={(v) => edit({ connectionsPerTask: Number(v) })}
            options={connection_options(draft.connectionsPerTask).map((v) => ({ value: v, label: v }))}
          />
        </SettingRow>
        <SettingRow title={t.speedLimit} hint={limitOn ? t.speedLimitYtdlp : t.speedLimitOff}>
          {limitOn && <SpeedLimitField limit={draft.speedLimitKbps as number} />}
          <Switch
            label={t.speedLimit}
            checked={limitOn}
            onChange={(on) => edit({ speedLimitKbps: on ? 2048 : null })}
          />
        </SettingRow>
      </Panel>
    </>
  );
}
