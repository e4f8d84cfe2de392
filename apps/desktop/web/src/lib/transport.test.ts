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

  // A list of tens of thousands of tasks is megabytes of text: the page
  // reads it a slice at a time, and a click that comes meanwhile (here a
  // timer set when the reply arrived) is taken between two slices.
  it("reads a long list reply in slices that let the page answer meanwhile", async () => {
    const rows = Array.from({ length: 20_000 }, (_, i) => ({
      id: `task-${i}`,
      title: `Видео номер ${i}`,
      bytesDone: i,
    }));
    const text = JSON.stringify({ ok: rows });
    let timer_ran_first: boolean | undefined;
    let read = false;
    fake_shell(() => {
      setTimeout(() => (timer_ran_first ??= !read), 0);
      return text;
    });
    const transport = await import("./transport");
    const value = await transport.shell_invoke("list_tasks");
    read = true;
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(value).toEqual(rows);
    expect(timer_ran_first).toBe(true);
  });

  // A long reply is kept by the shell, and the message answers with where
  // to fetch it: the page fetches it and reads it as any reply, the whole
  // list in its order.
  it("fetches a reply the shell kept, and reads the whole list in order", async () => {
    const rows = Array.from({ length: 20_000 }, (_, i) => ({ id: `task-${i}`, title: `Видео номер ${i}` }));
    const body = JSON.stringify({ ok: rows });
    const fetched: [string, RequestInit | undefined][] = [];
    vi.stubGlobal("fetch", (at: string, init?: RequestInit) => {
      fetched.push([at, init]);
      return Promise.resolve(new Response(body, { status: 200 }));
    });
    fake_shell(() => '{"fetch":"rurov://app/.reply/1"}');
    const transport = await import("./transport");
    const value = (await transport.shell_invoke("list_tasks")) as { id: string }[];
    expect(fetched).toEqual([["rurov://app/.reply/1", { cache: "no-store" }]]);
    expect(value).toHaveLength(20_000);
    expect(value.every((row, i) => row.id === `task-${i}`)).toBe(true);
    expect(value).toEqual(rows);
  });

  it.each<[string, () => Promise<Response>]>([
    ["not found", () => Promise.resolve(new Response("", { status: 404 }))],
    ["a failed fetch", () => Promise.reject(new TypeError("Load failed"))],
    ["an unreadable body", () => Promise.resolve(new Response("{ok", { status: 200 }))],
  ])("a kept reply that cannot be had rejects with the shell's wording (%s)", async (_case, answer) => {
    vi.stubGlobal("fetch", answer);
    fake_shell(() => '{"fetch":"rurov://app/.reply/2"}');
    const transport = await import("./transport");
    await expect(transport.shell_invoke("list_tasks")).rejects.toBe("Неверный ответ оболочки на list_tasks");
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
