// Whether the link to the browser extension works, and how to install it.

import { Check, FolderOpen, Globe, X } from "lucide-react";
import { useState } from "react";
import { use_answer } from "../../lib/answer";
import { bridge_status, open_extension_folder } from "../../lib/commands";
import { error_text } from "../../lib/errors";
import type { BridgeStatus } from "../../lib/types";
import { UiText } from "../../text/ui_text";
import { Button, EmptyState, PageHeader, Panel, SectionTitle, join_classes } from "../../ui";

const t = UiText.browser;

export function BridgeCheckRow({
  ok,
  label,
  hint,
  first,
}: {
  ok: boolean;
  label: string;
  hint?: string | null;
  first?: boolean;
}) {
  const Icon = ok ? Check : X;
  return (
    <div className={join_classes("flex gap-3 px-3.5 py-3", !first && "border-t border-line")}>
      <Icon
        size={15}
        strokeWidth={2.4}
        aria-hidden
        className={join_classes("mt-0.5 shrink-0", ok ? "text-ok" : "text-err")}
      />
      <div className="min-w-0 flex-1">
        <div>{label}</div>
        {hint && <div className="mt-[3px] font-mono text-[11.5px] break-all text-text-3">{hint}</div>}
      </div>
    </div>
  );
}

export function BrowserPage() {
  const [status, setStatus] = useState<BridgeStatus | null>(null);
  const [error, setError] = useState<string | null>(null);

  use_answer(bridge_status, setStatus, (e) => setError(error_text(e)));

  if (error !== null || status === null) {
    return (
      <>
        <PageHeader title={UiText.nav.browser} />
        {error !== null && <EmptyState icon={<Globe strokeWidth={1.6} />} title={t.unavailable} text={error} />}
      </>
    );
  }

  const openFolder = () => {
    open_extension_folder().catch((e) => setError(error_text(e)));
  };
  return (
    <>
      <PageHeader title={UiText.nav.browser} />
      <SectionTitle className="mb-2">{t.status}</SectionTitle>
      <Panel>
        <BridgeCheckRow first ok={status.running} label={t.bridge} hint={status.error} />
        <BridgeCheckRow ok={!!status.hostPath} label={t.host} hint={status.hostPath || t.hostMissing} />
        {status.browsers.map((b) => (
          <BridgeCheckRow key={b.name} ok={b.registered} label={t.registered(b.name)} />
        ))}
      </Panel>
      <SectionTitle className="mt-8 mb-2">{t.install}</SectionTitle>
      <ol>
        {t.steps.map((step, i) => (
          <li key={i} className="flex gap-3.5 py-[9px]">
            <span aria-hidden className="w-4 shrink-0 text-text-3 tabular-nums">
              {i + 1}.
            </span>
            <span className="leading-relaxed text-pretty text-soft">{step}</span>
          </li>
        ))}
      </ol>
      <div className="mt-3.5 flex items-center gap-3.5">
        <Button
          variant="secondary"
          icon={<FolderOpen size={14} />}
          disabled={status.extensionDir === null}
          onClick={openFolder}
          className="shrink-0"
        >
          {t.openFolder}
        </Button>
        {status.extensionDir !== null ? (
          <span data-tip={status.extensionDir} className="min-w-0 truncate font-mono text-[11.5px] text-text-3">
            {status.extensionDir}
          </span>
        ) : (
          <span className="min-w-0 font-mono text-[11.5px] text-warn">{t.noFolder}</span>
        )}
      </div>
      <p className="mt-7 text-[12.5px] leading-relaxed text-pretty text-text-3">{t.privacy}</p>
    </>
  );
}
