// A host that answers the page's calls without the shell: for the unit
// tests, the browser tests and working on the page in a plain browser.
// Commands are answered by handlers; a handler's thrown value becomes the
// rejection, exactly as the shell passes an error value on.

import { deliver_event, set_host, shell_present, type Host } from "../lib/transport";
import type { StandInHandler } from "./core";
import { install_demo_core } from "./demo";

export interface StandInCall {
  cmd: string;
  args: Record<string, unknown>;
}

export class StandInHost implements Host {
  readonly calls: StandInCall[] = [];
  private readonly handlers = new Map<string, StandInHandler>();
  private readonly listeners = new Map<number, string>();
  private next_listener = 1;

  // Answers `cmd` with the handler's value (or its promise).
  on(cmd: string, handler: StandInHandler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  // Answers `cmd` with a fixed value.
  answer(cmd: string, value: unknown): this {
    return this.on(cmd, () => value);
  }

  // Rejects `cmd` with a fixed error value.
  reject(cmd: string, error: unknown): this {
    return this.on(cmd, () => {
      throw error;
    });
  }

  // The calls made of one command, in order.
  calls_of(cmd: string): StandInCall[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  listener_count(event: string): number {
    let n = 0;
    for (const name of this.listeners.values()) if (name === event) n += 1;
    return n;
  }

  // Sends an event as the shell would: only when a listener exists.
  emit(event: string, payload?: unknown): void {
    if (this.listener_count(event) > 0) deliver_event(event, payload ?? null);
  }

  async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    // Answer later, as the shell does.
    await Promise.resolve();
    const handler = this.handlers.get(cmd);
    if (handler) return await handler(args);
    if (cmd === "plugin:event|listen") {
      const id = this.next_listener++;
      this.listeners.set(id, String(args.event));
      return id;
    }
    if (cmd === "plugin:event|unlisten") {
      this.listeners.delete(Number(args.eventId));
      return null;
    }
    throw `Command ${cmd} not found`;
  }
}

declare global {
  interface Window {
    __RUROV_STAND_IN__?: StandInHost;
    // Set by a browser test before the page loads: called with the
    // stand-in host once the stand-in core is in place, before the page first renders.
    __RUROV_STAND_IN_SETUP__?: (host: StandInHost) => void;
  }
}

// Outside the shell, answers with a stand-in host that plays a small core, and
// leaves it at window.__RUROV_STAND_IN__ so browser tests can drive it.
export function install_stand_in_host_when_needed(): void {
  if (shell_present()) return;
  const host = new StandInHost();
  install_demo_core(host);
  if (typeof window !== "undefined") {
    window.__RUROV_STAND_IN__ = host;
    window.__RUROV_STAND_IN_SETUP__?.(host);
  }
  set_host(host);
}
