// One question to the core asked when a component mounts, its answer or
// refusal delivered only while the component is still there.

import { useEffect, useState } from "react";
import { app_version } from "./commands";

// Asks `ask` once, when the component mounts: the answer goes to `take`, a
// refusal to `refused` (dropped without one); neither arrives after the
// component has gone.
//   use_answer(bridge_status, setStatus, (e) => setError(error_text(e)));
export function use_answer<T>(ask: () => Promise<T>, take: (answer: T) => void, refused?: (error: unknown) => void): void {
  useEffect(() => {
    let alive = true;
    ask().then(
      (answer) => {
        if (alive) take(answer);
      },
      (error: unknown) => {
        if (alive) refused?.(error);
      },
    );
    return () => {
      alive = false;
    };
    // Asked once per mount, with the callbacks of the first render.
  }, []);
}

let version: Promise<string> | null = null;

// The program's version, asked of the core once for the whole page; after a
// refusal the next caller asks again.
export function program_version(): Promise<string> {
  if (version === null) {
    const asked = app_version();
    version = asked;
    asked.catch(() => {
      if (version === asked) version = null;
    });
  }
  return version;
}

// The program's version once the core has told it; null until then and when
// it cannot.
export function use_program_version(): string | null {
  const [known, setKnown] = useState<string | null>(null);
  use_answer(program_version, setKnown);
  return known;
}
