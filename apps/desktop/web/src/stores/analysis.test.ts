import { describe, expect, it } from "vitest";
import { deferred, fresh_host, settle } from "../lib/test_support";
import type { MediaInfo } from "../lib/types";
import { create_analysis_store } from "./analysis";
import { create_clipboard_store } from "./clipboard";

const media = (title: string | null): MediaInfo => ({
  provider: "http",
  sourceUrl: "https://example.com/v.mp4",
  title,
  durationSecs: null,
  thumbnailUrl: null,
  protection: { type: "clear" },
  variants: [],
  audioTracks: [],
});

describe("AnalysisStore", () => {
  it("refuses a second analysis while one runs", async () => {
    const host = fresh_host();
    const answer = deferred<MediaInfo>();
    host.on("analyze_url", () => answer.promise);
    const store = create_analysis_store();
    const first = store.getState().analyze("https://a.example/1");
    await store.getState().analyze("https://b.example/2");
    expect(store.getState()).toMatchObject({ status: "loading", input: "https://a.example/1" });
    expect(host.calls_of("analyze_url")).toHaveLength(1);
    answer.resolve(media("A"));
    await first;
    expect(store.getState()).toMatchObject({ status: "done", info: { title: "A" } });
  });

  it.each<[string, string | null, string | null, string | null]>([
    ["fills an untitled result with the trimmed title", null, "  Из браузера  ", "Из браузера"],
    ["keeps the result's own title", "Своё", "Из браузера", "Своё"],
    ["ignores a title of spaces", null, "   ", null],
    ["fills an empty title", "", "T", "T"],
  ])("%s", async (_name, own, given, expected) => {
    const host = fresh_host();
    host.answer("analyze_page", media(own));
    const store = create_analysis_store();
    await store.getState().analyze("https://a.example/v", "https://a.example/page", given);
    expect(store.getState().info!.title).toBe(expected);
  });

  it("uses analyze_page only for a non-empty page address", async () => {
    const host = fresh_host();
    host.answer("analyze_url", media("x")).answer("analyze_page", media("y"));
    const store = create_analysis_store();
    await store.getState().analyze(" https://a.example/v ", "");
    expect(host.calls.map((c) => c.cmd)).toEqual(["analyze_url"]);
    expect(host.calls[0]!.args).toEqual({ input: " https://a.example/v " });
    await store.getState().analyze("https://a.example/v", "https://a.example/p");
    expect(host.calls[1]).toEqual({ cmd: "analyze_page", args: { url: "https://a.example/v", pageUrl: "https://a.example/p" } });
  });

  it("a failure after a success keeps the earlier info and holds the failed request", async () => {
    const host = fresh_host();
    host.answer("analyze_url", media("first"));
    const store = create_analysis_store();
    await store.getState().analyze("https://a.example/1");
    host.reject("analyze_url", { kind: "input", error: { reason: "invalid" } });
    await store.getState().analyze("nonsense");
    expect(store.getState()).toMatchObject({
      status: "error",
      input: "nonsense",
      pageUrl: null,
      error: "Это не похоже на ссылку",
      info: { title: "first" },
      diagnostics: [],
      missingTool: undefined,
    });
  });

  it("keeps with the result the link and page it came from, through a later failure and a run", async () => {
    const host = fresh_host();
    host.answer("analyze_page", media("first"));
    const store = create_analysis_store();
    await store.getState().analyze(" https://a.example/1 ", "https://a.example/page");
    expect(store.getState()).toMatchObject({ infoInput: " https://a.example/1 ", infoPageUrl: "https://a.example/page" });
    host.reject("analyze_url", { kind: "input", error: { reason: "invalid" } });
    await store.getState().analyze("https://b.example/404");
    expect(store.getState()).toMatchObject({
      status: "error",
      input: "https://b.example/404",
      info: { title: "first" },
      infoInput: " https://a.example/1 ",
      infoPageUrl: "https://a.example/page",
    });
    const answer = deferred<MediaInfo>();
    host.on("analyze_url", () => answer.promise);
    const running = store.getState().analyze("https://c.example/2");
    expect(store.getState()).toMatchObject({ status: "loading", infoInput: " https://a.example/1 " });
    answer.resolve(media("second"));
    await running;
    expect(store.getState()).toMatchObject({ info: { title: "second" }, infoInput: "https://c.example/2", infoPageUrl: null });
  });

  it.each<[string, unknown, string[], string | undefined]>([
    [
      "unsupported gives the steps in order",
      { kind: "provider", error: { kind: "unsupported", reason: "Источник не поддерживается", diagnostics: { steps: ["a", "b"] } } },
      ["a", "b"],
      undefined,
    ],
    ["toolMissing names the tool", { kind: "provider", error: { kind: "toolMissing", tool: "ytDlp" } }, [], "ytDlp"],
    ["an input error sets neither", { kind: "input", error: { reason: "empty" } }, [], undefined],
    ["a store error sets neither", { kind: "store", error: "x" }, [], undefined],
    ["a text sets neither", "Command analyze_url not found", [], undefined],
  ])("%s", async (_name, failure, diagnostics, tool) => {
    const host = fresh_host();
    host.reject("analyze_url", failure);
    const store = create_analysis_store();
    await store.getState().analyze("x");
    expect(store.getState().diagnostics).toEqual(diagnostics);
    expect(store.getState().missingTool).toBe(tool);
  });
});

describe("ClipboardStore", () => {
  function clipboard() {
    const host = fresh_host();
    let text: unknown = "";
    host.on("plugin:clipboard-manager|read_text", () => text);
    const store = create_clipboard_store();
    return {
      store,
      host,
      copy: (value: unknown) => {
        text = value;
      },
    };
  }

  it("offers a link once: dismissed A is not offered again until B was seen", async () => {
    const { store, copy } = clipboard();
    copy("https://a.example/");
    await store.getState().check(true);
    expect(store.getState().suggestion).toBe("https://a.example/");
    store.getState().dismiss();
    await store.getState().check(true);
    expect(store.getState().suggestion).toBeUndefined();
    copy("https://b.example/");
    await store.getState().check(true);
    expect(store.getState().take()).toBe("https://b.example/");
    expect(store.getState().suggestion).toBeUndefined();
    copy("https://a.example/");
    await store.getState().check(true);
    expect(store.getState().suggestion).toBe("https://a.example/");
  });

  it("keeps a shown suggestion when the clipboard changes to something else", async () => {
    const { store, copy } = clipboard();
    copy(" https://a.example/ ");
    await store.getState().check(true);
    copy("просто текст");
    await store.getState().check(true);
    copy(42);
    await store.getState().check(true);
    expect(store.getState().suggestion).toBe("https://a.example/");
  });

  it("with the monitor off clears the suggestion without reading, and back on offers nothing seen", async () => {
    const { store, copy, host } = clipboard();
    copy("https://a.example/");
    await store.getState().check(true);
    await store.getState().check(false);
    expect(store.getState().suggestion).toBeUndefined();
    expect(host.calls_of("plugin:clipboard-manager|read_text")).toHaveLength(1);
    await store.getState().check(true);
    expect(store.getState().suggestion).toBeUndefined();
  });

  it("ignores a failing read", async () => {
    const { store, host } = clipboard();
    host.reject("plugin:clipboard-manager|read_text", "no text");
    await expect(store.getState().check(true)).resolves.toBeUndefined();
    expect(store.getState().suggestion).toBeUndefined();
  });

  it("two overlapping reads of one link give one suggestion", async () => {
    const { store, copy } = clipboard();
    copy("https://a.example/");
    let notified = 0;
    store.subscribe(() => {
      notified += 1;
    });
    await Promise.all([store.getState().check(true), store.getState().check(true)]);
    await settle();
    expect(notified).toBe(1);
  });
});
