import { describe, expect, it, vi } from "vitest";
import { make_task } from "./test_support";
import { SLICED_FROM, parse_reply } from "./reply_text";

const now = { from: 0, slice_chars: 1, next_turn: () => Promise.resolve() };

describe("parse_reply", () => {
  // Each text read a row at a time gives what one JSON.parse gives.
  it.each<[string, string]>([
    ["one row", '{"ok":[{"id":"a","title":"Кино"}]}'],
    ["rows", '{"ok":[{"id":"a"},{"id":"b"},{"id":"c","n":3}]}'],
    [
      "nested objects with an id first",
      '{"ok":[{"id":"a","plan":{"parts":[{"id":"p1"},{"id":"p2"}]}},{"id":"b","x":[{"id":1},{"id":2}]}]}',
    ],
    [
      "the cut's characters inside texts",
      '{"ok":[{"id":"},{\\"id\\":","title":"a},{\\"id\\":\\"b"},{"id":"b","t":"]}"}]}',
    ],
    ["escapes", '{"ok":[{"id":"\\u041a\\\\","t":"\\"\\n"},{"id":"\\ud83d\\ude00"}]}'],
    ["spaces between rows", '{"ok":[{"id":"a"}, {"id":"b"},\n{"id":"c"}]}'],
    ["an empty list", '{"ok":[]}'],
    ["a list of numbers", '{"ok":[1,2,3]}'],
    ["not a list", '{"ok":{"id":"a"}}'],
    ["an error", '{"err":{"kind":"store","error":"x"}}'],
  ])("%s", async (_name, text) => {
    expect(await parse_reply(text, now)).toEqual(JSON.parse(text));
  });

  it.each<[string, string]>([
    ["a broken row", '{"ok":[{"id":"a"},{"id":},{"id":"c"}]}'],
    ["a cut-off list", '{"ok":[{"id":"a"},{"id":"b"'],
    ["not JSON", "{ok"],
  ])("%s reads as nothing", async (_name, text) => {
    expect(await parse_reply(text, now)).toBeNull();
  });

  // A row that does not parse is not retried with one row more at a time
  // to the end of the list: that would parse the rest of a long list once
  // per row after it.
  it("gives up slicing a list with a broken row after a few tries", async () => {
    const rows = Array.from({ length: 2000 }, (_, i) => `{"id":"t${i}","title":"Видео ${i}"}`);
    rows[1] = '{"id":}';
    const text = `{"ok":[${rows.join(",")}]}`;
    const parse = vi.spyOn(JSON, "parse");
    try {
      expect(await parse_reply(text, now)).toBeNull();
      expect(parse.mock.calls.length).toBeLessThan(20);
    } finally {
      parse.mockRestore();
    }
  });

  it("takes a turn of the event loop between slices", async () => {
    const text = JSON.stringify({ ok: ["a", "b", "c", "d"].map((id) => make_task(id)) });
    let turns = 0;
    const value = await parse_reply(text, { from: 0, slice_chars: 1, next_turn: async () => void (turns += 1) });
    expect(value).toEqual(JSON.parse(text));
    expect(turns).toBe(3);
  });

  it("a long list lets a waiting timer run before it is read; a short reply is read at once", async () => {
    const rows = Array.from({ length: 4000 }, (_, i) => make_task(`task-${i}`, { title: `Видео ${i}` }));
    const long = JSON.stringify({ ok: rows });
    expect(long.length).toBeGreaterThan(SLICED_FROM);
    const read = async (text: string) => {
      let timer_first = false;
      let read_done = false;
      setTimeout(() => (timer_first = !read_done), 0);
      const value = await parse_reply(text);
      read_done = true;
      await new Promise((resolve) => setTimeout(resolve, 0));
      return { value, timer_first };
    };
    expect(await read(long)).toEqual({ value: { ok: rows }, timer_first: true });
    expect(await read('{"ok":[{"id":"a"}]}')).toEqual({ value: { ok: [{ id: "a" }] }, timer_first: false });
  });
});
