import { afterEach, describe, expect, it, vi } from "vitest";

// The shell side as WebKit shows it to the page: a message handler whose
// postMessage resolves with {ok} or {err}, and __RUROV_EVENT__ for events.
function fake_shell(reply: (message: { cmd: string; args: Record<string, unknown> }) => unknown) {
  const posted: { cmd: string; args: Record<string, unknown> }[] = [];
  const win = {
    webkit: {
      messageHandlers: {
        rurov: {
          postMessage: (message: { cmd: string; args: Record<string, unknown> }) => {
            posted.push(message);
            return Promise.resolve(reply(message));
          },
        },
      },
    },
  } as unknown as Window;
  vi.stubGlobal("window", win);
  return { posted, win };
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.resetModules();
});

describe("shell transport", () => {
  it("resolves {ok} and rejects {err} exactly as sent", async () => {
    const { posted } = fake_shell(({ cmd }) =>
      cmd === "app_version" ? { ok: "0.1.12" } : { err: { kind: "store", error: "x" } },
    );
    const transport = await import("./transport");
    const { invoke_command } = await import("./commands");
    const { RurovError } = await import("./errors");
    expect(transport.shell_present()).toBe(true);
    await expect(transport.shell_invoke("app_version")).resolves.toBe("0.1.12");
    const failure = await invoke_command("get_settings").catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(RurovError);
    expect(posted).toEqual([
      { cmd: "app_version", args: {} },
      { cmd: "get_settings", args: {} },
    ]);
  });

  // The shell sends each reply as one JSON text: the page's own parser reads
  // a list of thousands of tasks at once, where WebKit would build it object
  // by object.
  it.each<[string, string, unknown]>([
    ["ok", '{"ok":[{"id":"a","title":"Кино"}]}', [{ id: "a", title: "Кино" }]],
    ["ok null", '{"ok":null}', null],
    ["err", '{"err":{"kind":"store","error":"x"}}', { kind: "store", error: "x" }],
    ["unreadable", "{ok", "Неверный ответ оболочки на list_tasks"],
  ])("reads a reply sent as JSON text (%s)", async (kind, text, value) => {
    fake_shell(() => text);
    const transport = await import("./transport");
    const call = transport.shell_invoke("list_tasks");
    if (kind.startsWith("ok")) await expect(call).resolves.toEqual(value);
    else await expect(call).rejects.toEqual(value);
  });

  // A long reply is kept by the shell, and the message answers with its
  // number and count of pieces; the page asks for the pieces in turn (the
  // next one while it reads the last), each answered by its text alone, and
  // reads the whole list in its order.
  it("reads a reply the shell kept piece by piece, the whole list in order", async () => {
    const rows = Array.from({ length: 20_000 }, (_, i) => ({ id: `task-${i}`, title: `Видео номер ${i}` }));
    const text = JSON.stringify({ ok: rows });
    const size = 64 * 1024;
    const pieces = Math.ceil(text.length / size);
    const asked: unknown[] = [];
    let waiting = 0;
    let most_waiting = 0;
    const { posted } = fake_shell(({ cmd, args }) => {
      if (cmd === "list_tasks") return `{"held":7,"pieces":${pieces}}`;
      asked.push(args);
      const at = args.piece as number;
      most_waiting = Math.max(most_waiting, ++waiting);
      // Each answer comes in a task of its own, as the shell's messages do.
      return new Promise((resolve) =>
        setTimeout(() => {
          waiting -= 1;
          resolve(args.reply === 7 ? text.slice(at * size, (at + 1) * size) : "");
        }, 0),
      );
    });
    const transport = await import("./transport");
    let read = false;
    let timer_ran_first: boolean | undefined;
    const call = transport.shell_invoke("list_tasks").finally(() => (read = true));
    // A click that comes while the list is read is answered meanwhile.
    setTimeout(() => (timer_ran_first = !read), 0);
    const value = (await call) as { id: string }[];
    expect(timer_ran_first).toBe(true);
    expect(value).toHaveLength(20_000);
    expect(value.every((row, i) => row.id === `task-${i}`)).toBe(true);
    expect(value).toEqual(rows);
    expect(asked).toEqual(Array.from({ length: pieces }, (_, piece) => ({ reply: 7, piece })));
    expect(posted.filter((m) => m.cmd === "plugin:page|reply_piece")).toHaveLength(pieces);
    expect(most_waiting).toBeLessThanOrEqual(2);
  });

  it.each<[string, string, (piece: number, text: string) => unknown]>([
    ["a piece the shell does not have", '{"held":1,"pieces":3}', (piece, text) => (piece === 1 ? "" : text)],
    ["a piece that is not text", '{"held":1,"pieces":3}', (piece, text) => (piece === 2 ? { ok: null } : text)],
    ["a refused piece", '{"held":1,"pieces":3}', (piece, text) => (piece === 0 ? Promise.reject(new Error("x")) : text)],
    ["a broken list", '{"held":1,"pieces":3}', (piece, text) => (piece === 1 ? "}{" + text : text)],
    ["a held answer without its count", '{"held":1}', (_piece, text) => text],
    ["a held answer that is not JSON", '{"held":1,', (_piece, text) => text],
  ])("a kept reply that cannot be had rejects with the shell's wording (%s)", async (_case, held, piece) => {
    const text = JSON.stringify({ ok: Array.from({ length: 300 }, (_, i) => ({ id: `t${i}` })) });
    const size = Math.ceil(text.length / 3);
    const { posted } = fake_shell(({ cmd, args }) => {
      if (cmd === "list_tasks") return held;
      const at = args.piece as number;
      return piece(at, text.slice(at * size, (at + 1) * size));
    });
    const transport = await import("./transport");
    await expect(transport.shell_invoke("list_tasks")).rejects.toBe("Неверный ответ оболочки на list_tasks");
    // Every piece is asked for all the same, so that the shell lets the reply go.
    const asked = posted.filter((m) => m.cmd === "plugin:page|reply_piece").length;
    expect(asked).toBe(held.includes('"pieces":3') ? 3 : 0);
  });

  it("rejects a reply that is neither ok nor err", async () => {
    fake_shell(() => ({}));
    const transport = await import("./transport");
    await expect(transport.shell_invoke("app_version")).rejects.toBe("Неверный ответ оболочки на app_version");
  });

  it("fans an event the shell delivers out to every handler of its name", async () => {
    let next = 10;
    const { win, posted } = fake_shell(({ cmd }) => (cmd === "plugin:event|listen" ? { ok: next++ } : { ok: null }));
    const transport = await import("./transport");
    const seen: unknown[] = [];
    const stop_a = await transport.listen("downloads://removed", (e) => seen.push(["a", e.payload, e.id]));
    await transport.listen("downloads://removed", (e) => seen.push(["b", e.payload, e.id]));
    win.__RUROV_EVENT__!("downloads://removed", "t1");
    win.__RUROV_EVENT__!("downloads://changed", { id: "other" });
    stop_a();
    win.__RUROV_EVENT__!("downloads://removed", "t2");
    expect(seen).toEqual([
      ["a", "t1", 10],
      ["b", "t1", 11],
      ["b", "t2", 11],
    ]);
    expect(posted.at(-1)).toEqual({ cmd: "plugin:event|unlisten", args: { event: "downloads://removed", eventId: 10 } });
  });

  it("reads the window label the shell injected", async () => {
    const { win } = fake_shell(() => ({ ok: null }));
    win.__RUROV_LABEL__ = "mini";
    const transport = await import("./transport");
    expect(transport.window_label()).toBe("mini");
  });
});
