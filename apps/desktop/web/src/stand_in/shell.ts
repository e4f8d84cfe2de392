// The browser tests' stand-in for the desktop shell, bundled into the script
// they inject into the page before its scripts run. It answers through the
// same script-message road the real shell uses
// (window.webkit.messageHandlers.rurov), so the page's real transport is
// exercised. Tests lay plain data over the core's initial state through
// window.__CORE_PRESET__ and steer it through window.__core.

import { create_stand_in_core, type StandInCore, type StandInHandler } from "./core";

declare global {
  interface Window {
    __CORE_PRESET__?: Partial<StandInCore>;
    __core?: StandInCore;
  }
}

const w = window as unknown as Record<string, any>;
const label = new URLSearchParams(location.search).get("view") === "mini" ? "mini" : "main";
w.__RUROV_LABEL__ = label;

const core = create_stand_in_core(window.__CORE_PRESET__ ?? {});
const listeners = new Map<string, Set<number>>();
let next_listener = 1;
core.listeners = listeners;
window.__core = core;

// Events reach the page only while it listens, as from the shell.
core.emit = (event, payload) => {
  if ((listeners.get(event) ?? new Set()).size && w.__RUROV_EVENT__) w.__RUROV_EVENT__(event, payload);
};

const handlers: Record<string, StandInHandler> = {
  ...core.handlers,
  "plugin:event|listen": ({ event }) => {
    const id = next_listener++;
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event)!.add(id);
    return id;
  },
  "plugin:event|unlisten": ({ event, eventId }) => {
    listeners.get(event)?.delete(eventId);
    return null;
  },
};

w.webkit = {
  messageHandlers: {
    rurov: {
      postMessage({ cmd, args }: { cmd: string; args?: Record<string, unknown> }) {
        core.calls.push({ cmd, args: args as Record<string, unknown> });
        return new Promise((resolve) => {
          setTimeout(async () => {
            const handler = handlers[cmd] ?? (cmd.startsWith("plugin:window|") ? () => null : undefined);
            if (!handler) return resolve({ err: `Command ${cmd} not found` });
            try {
              resolve({ ok: (await handler(args ?? {})) ?? null });
            } catch (e) {
              resolve({ err: e });
            }
          }, core.delayMs);
        });
      },
    },
  },
};
