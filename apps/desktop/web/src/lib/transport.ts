// The one road between the page and the desktop shell (see TRANSPORT.md).
//
// Inside the shell, calls go through the WebKit script-message handler
// `rurov`, whose reply is the JSON text of {ok: value} or {err: value}, or,
// for a long one, of {held, pieces}, which the page reads a piece at a time;
// events arrive through `window.__RUROV_EVENT__(name, payload)`. In a plain browser and in the
// tests a `Host` object answers instead (the stand-in host, src/stand_in/host.ts).

import { ReplyReader, parse_reply } from "./reply_text";

export type ShellReply = { ok: unknown } | { err: unknown };

// Whatever answers the page's calls. `invoke` resolves with the command's
// value or rejects with the error value exactly as the shell sent it.
export interface Host {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
}

interface RurovMessageHandler {
  // The shell answers with the reply as JSON text; a reply object is read as well.
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<string | ShellReply>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { rurov?: RurovMessageHandler } };
    __RUROV_LABEL__?: string;
    __RUROV_EVENT__?: (name: string, payload: unknown) => void;
  }
}

function shell_handler(): RurovMessageHandler | undefined {
  if (typeof window === "undefined") return undefined;
  return window.webkit?.messageHandlers?.rurov;
}

// True when the page runs inside the desktop shell.
export function shell_present(): boolean {
  return shell_handler() !== undefined;
}

// The label of the window the page runs in: "main" or "mini".
export function window_label(): string {
  if (typeof window === "undefined") return "main";
  return window.__RUROV_LABEL__ ?? "main";
}

// A long reply (the task list of a long history) is kept by the shell, which
// answers the message with its number and its count of pieces; the page asks
// for the pieces one after another, each answered by a message holding the
// piece's text alone ("" when there is none). The next piece is on its way
// while one is read, and the window's input waits behind at most those two.
const HELD_HEAD = '{"held":';
const PIECE = "plugin:page|reply_piece";

// The reply the shell kept, read piece by piece; null when it cannot be had.
async function held_reply(handler: RurovMessageHandler, sent: string): Promise<unknown> {
  let held: { held?: unknown; pieces?: unknown };
  try {
    held = JSON.parse(sent) as typeof held;
  } catch {
    return null;
  }
  const { held: reply, pieces } = held;
  if (typeof reply !== "number" || typeof pieces !== "number") return null;
  if (!Number.isSafeInteger(reply) || !Number.isSafeInteger(pieces) || pieces < 1) return null;
  const ask = (piece: number) =>
    handler.postMessage({ cmd: PIECE, args: { reply, piece } }).then(
      (text) => (typeof text === "string" ? text : ""),
      () => "",
    );
  const reader = new ReplyReader();
  let failed = false;
  let next = ask(0);
  for (let piece = 0; piece < pieces; piece += 1) {
    const text = await next;
    // Every piece is asked for, also after a failure: the shell lets the
    // reply go with its last piece.
    if (piece + 1 < pieces) next = ask(piece + 1);
    if (text === "") failed = true;
    if (!failed) reader.push(text);
  }
  return failed ? null : reader.end();
}

class ShellHost implements Host {
  constructor(private readonly handler: RurovMessageHandler) {}

  async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const sent = await this.handler.postMessage({ cmd, args });
    let reply: unknown = sent;
    if (typeof sent === "string")
      reply = sent.startsWith(HELD_HEAD) ? await held_reply(this.handler, sent) : parse_reply(sent);
    if (reply !== null && typeof reply === "object" && "ok" in reply) return reply.ok;
    if (reply !== null && typeof reply === "object" && "err" in reply) throw reply.err;
    throw `Неверный ответ оболочки на ${cmd}`;
  }
}

let host: Host | undefined;

// Replaces the host (tests, the plain-browser mock). Passing undefined goes
// back to the shell on the next call.
export function set_host(next: Host | undefined): void {
  host = next;
}

// The host that answers: the one set, else the shell. Outside the shell
// without a host set, every call fails.
export function current_host(): Host {
  if (host) return host;
  const handler = shell_handler();
  if (!handler) throw new Error("Нет связи с оболочкой RUROV");
  host = new ShellHost(handler);
  return host;
}

// Sends one call; an empty argument object when none is given.
export function shell_invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
  try {
    return current_host().invoke(cmd, args ?? {});
  } catch (e) {
    return Promise.reject(e);
  }
}

// ---- events -------------------------------------------------------------

export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

type Handler = (event: ShellEvent) => void;

// Local handlers by event name, then by the shell's listener id.
const listeners = new Map<string, Map<number, Handler>>();

// Hands an event the shell delivered to every local handler of its name.
export function deliver_event(name: string, payload: unknown): void {
  const handlers = listeners.get(name);
  if (!handlers) return;
  for (const [id, handler] of [...handlers]) {
    if (!handlers.has(id)) continue;
    try {
      handler({ event: name, id, payload });
    } catch (e) {
      console.error(`event handler of ${name} failed`, e);
    }
  }
}

// True when the page has at least one handler for the event.
export function has_listeners(name: string): boolean {
  return (listeners.get(name)?.size ?? 0) > 0;
}

if (typeof window !== "undefined") {
  window.__RUROV_EVENT__ = deliver_event;
}

export type Unlisten = () => void;

// Subscribes to one event. Resolves, once the shell confirmed it, with the
// operation that ends the subscription: the handler is dropped at once, then
// the shell is told. Rejects with the shell's value when it refuses.
export async function listen<T = unknown>(
  event: string,
  handler: (event: ShellEvent<T>) => void,
): Promise<Unlisten> {
  const answer = await shell_invoke("plugin:event|listen", { event });
  const id = typeof answer === "number" ? answer : Number(answer);
  let handlers = listeners.get(event);
  if (!handlers) {
    handlers = new Map();
    listeners.set(event, handlers);
  }
  handlers.set(id, handler as Handler);
  let done = false;
  return () => {
    if (done) return;
    done = true;
    const current = listeners.get(event);
    current?.delete(id);
    if (current && current.size === 0) listeners.delete(event);
    shell_invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => {});
  };
}
