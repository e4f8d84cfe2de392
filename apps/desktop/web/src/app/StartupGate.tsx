// Asks the core whether the database opened; shows the recovery card when it
// did not, the main window frame otherwise.

import { DatabaseZap } from "lucide-react";
import { useState } from "react";
import { use_answer } from "../lib/answer";
import { recover_database, startup_error } from "../lib/commands";
import { error_text } from "../lib/errors";
import type { StartupError } from "../lib/types";
import { Button, LogoMark } from "../ui";
import { AppShell } from "./AppShell";

const DB_TITLE = "Не удалось открыть базу данных RUROV";
const DB_TEXT =
  "Файл повреждён или создан несовместимой версией. RUROV может создать новую базу - старый файл будет сохранён рядом, ничего не удаляется. Настройки и история из старой базы не перенесутся.";
const DB_RECOVER = "Создать новую базу";

// The answer mount_page asked for before the first render, taken by the
// first gate that mounts; a later gate asks again.
let early: Promise<StartupError | null> | null = null;

/** Asks the core now, so that the answer is on its way while the page's
 *  code still builds the first frame; the answer is also returned. */
export function ask_startup_error_early(): Promise<StartupError | null> {
  early = startup_error();
  early.catch(() => {});
  return early;
}

type GateState =
  | { kind: "checking" }
  | { kind: "ok" }
  | { kind: "broken"; error: StartupError; recovering: boolean; recoverError?: string };

export function StartupGate() {
  const [state, setState] = useState<GateState>({ kind: "checking" });

  use_answer(
    () => {
      const asked = early ?? startup_error();
      early = null;
      return asked;
    },
    (err) => setState(err ? { kind: "broken", error: err, recovering: false } : { kind: "ok" }),
    () => setState({ kind: "ok" }),
  );

  if (state.kind === "checking") return <div className="fixed inset-0 bg-bg" />;
  if (state.kind === "ok") return <AppShell />;

  const recover = async () => {
    setState({ ...state, recovering: true, recoverError: undefined });
    try {
      await recover_database();
      setState({ kind: "ok" });
    } catch (e) {
      setState({ ...state, recovering: false, recoverError: error_text(e) });
    }
  };

  return (
    <div className="fixed inset-0 flex items-center justify-center bg-bg px-6">
      <section className="glass-panel animate-rise w-full max-w-[448px] rounded-[14px] border p-6">
        <div className="mb-4 flex items-center gap-2.5">
          <LogoMark />
          <span className="text-[13px] font-bold tracking-[0.14em]">RUROV</span>
        </div>
        <div className="flex gap-3">
          <DatabaseZap size={20} strokeWidth={1.7} className="mt-0.5 shrink-0 text-warn" aria-hidden />
          <div className="min-w-0 flex-1">
            <h1 className="text-[15px] font-semibold">{DB_TITLE}</h1>
            <p className="mt-1.5 text-[12.5px] leading-relaxed text-text-2">{DB_TEXT}</p>
            <div className="mt-3 break-all rounded-lg border border-line bg-bg px-2.5 py-2 font-mono text-[11px] text-text-3">
              <div>{state.error.dbPath}</div>
              <div className="mt-1 text-text-2">{state.error.message}</div>
            </div>
            {state.recoverError && (
              <p role="alert" className="mt-3 text-[12.5px] text-alert">
                {state.recoverError}
              </p>
            )}
            <div className="mt-5 flex justify-end">
              <Button loading={state.recovering} onClick={recover}>
                {DB_RECOVER}
              </Button>
            </div>
          </div>
        </div>
      </section>
    </div>
  );
}
