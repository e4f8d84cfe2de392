import { describe, expect, it, vi } from "vitest";
import { make_task } from "./test_support";
import { ReplyReader, parse_reply } from "./reply_text";

// The text cut into pieces of `size` characters, read by a ReplyReader.
function read_in_pieces(text: string, size: number): unknown {
  const reader = new ReplyReader();
  for (let at = 0; at < text.length; at += size) reader.push(text.slice(at, at + size));
  return reader.end();
}

describe("ReplyReader", () => {
  // Each text read piece by piece gives what one JSON.parse gives, however
  // the pieces cut it (inside a row, a text, an escape, the list's head).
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
  ])("%s", (_name, text) => {
    for (const size of [1, 2, 3, 7, 16, text.length])
      expect(read_in_pieces(text, size), `pieces of ${size}`).toEqual(JSON.parse(text));
  });

  it.each<[string, string]>([
    ["a broken row", '{"ok":[{"id":"a"},{"id":},{"id":"c"}]}'],
    ["a cut-off list", '{"ok":[{"id":"a"},{"id":"b"'],
    ["not JSON", "{ok"],
  ])("%s reads as nothing", (_name, text) => {
    for (const size of [1, 5, text.length]) expect(read_in_pieces(text, size)).toBeNull();
  });

  // The rows of a piece are read as it comes, not all at the end.
  it("reads the whole rows of each piece as it comes", () => {
    const rows = Array.from({ length: 300 }, (_, i) => make_task(`task-${i}`, { title: `Видео ${i}` }));
    const text = JSON.stringify({ ok: rows });
    const parse = vi.spyOn(JSON, "parse");
    try {
      const reader = new ReplyReader();
      const size = Math.ceil(text.length / 10);
      for (let at = 0; at < text.length; at += size) {
        const before = parse.mock.calls.length;
        reader.push(text.slice(at, at + size));
        if (at + size < text.length) expect(parse.mock.calls.length).toBe(before + 1);
      }
      expect(reader.end()).toEqual({ ok: rows });
    } finally {
      parse.mockRestore();
    }
  });

  // A row that does not parse is not parsed again with every piece after
  // it: that would parse the rest of a long list once per piece.
  it("gives up reading rows of a list with a broken row after a few pieces", () => {
    const rows = Array.from({ length: 2000 }, (_, i) => `{"id":"t${i}","title":"Видео ${i}"}`);
    rows[1] = '{"id":}';
    const text = `{"ok":[${rows.join(",")}]}`;
    const parse = vi.spyOn(JSON, "parse");
    try {
      expect(read_in_pieces(text, 500)).toBeNull();
      expect(parse.mock.calls.length).toBeLessThan(30);
    } finally {
      parse.mockRestore();
    }
  });
});

describe("parse_reply", () => {
  it("gives the value of a reply text, or null when it is not JSON", () => {
    expect(parse_reply('{"ok":[{"id":"a"}]}')).toEqual({ ok: [{ id: "a" }] });
    expect(parse_reply("{ok")).toBeNull();
  });
});
