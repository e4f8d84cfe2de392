// Reads the shell's reply texts. A long list (tens of thousands of tasks,
// megabytes of JSON) is parsed a slice of rows at a time, with a turn of the
// event loop between slices, so that a click or a key that comes meanwhile
// is answered within one slice rather than after the whole list.

// Replies shorter than this are parsed at once.
export const SLICED_FROM = 512 * 1024;
// About how many characters of rows each slice parses.
export const SLICE_CHARS = 256 * 1024;

const HEAD = '{"ok":[';
const TAIL = "]}";
// Where one task row ends and the next begins: every row is an object whose
// first key is its id. The same characters may stand inside a row (a nested
// object with an id first); such a cut leaves an unclosed piece, which does
// not parse, and the slice then reaches on to the next cut.
const CUT = '},{"id":';
// How many times a slice reaches on before the text is left to one parse:
// a row that does not parse at all would otherwise be parsed again with
// every row after it.
const REACHES = 8;

export interface Slicing {
  from?: number;
  slice_chars?: number;
  // Waits for the next turn of the event loop.
  next_turn?: () => Promise<void>;
}

// A message to itself: the next task of the event loop, without the
// minimum delay that nested timers get (a list makes dozens of slices).
function next_task(): Promise<void> {
  if (typeof MessageChannel !== "function") return new Promise((resolve) => setTimeout(resolve, 0));
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

/** The value of a reply text, or null when it is not JSON. */
export async function parse_reply(text: string, slicing: Slicing = {}): Promise<unknown> {
  const { from = SLICED_FROM, slice_chars = SLICE_CHARS, next_turn = next_task } = slicing;
  if (text.length >= from && text.startsWith(HEAD) && text.endsWith(TAIL)) {
    const rows = await parse_rows(text, HEAD.length, text.length - TAIL.length, slice_chars, next_turn);
    if (rows) return { ok: rows };
  }
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return null;
  }
}

// The rows between `from` and `to` (an array's inside), or null when the
// text is not such a list or will not come apart in slices (the caller then
// parses it whole).
async function parse_rows(
  text: string,
  from: number,
  to: number,
  slice_chars: number,
  next_turn: () => Promise<void>,
): Promise<unknown[] | null> {
  const rows: unknown[] = [];
  let start = from;
  while (start < to) {
    let end = start + slice_chars;
    let piece: unknown = undefined;
    for (let reaches = 0; ; reaches += 1) {
      const cut = end >= to ? -1 : text.indexOf(CUT, end);
      const stop = cut < 0 || cut >= to ? to : cut + 1;
      try {
        piece = JSON.parse("[" + text.slice(start, stop) + "]");
      } catch {
        if (stop === to || reaches === REACHES) return null;
        end = cut + 1;
        continue;
      }
      start = stop === to ? to : stop + 1;
      break;
    }
    if (!Array.isArray(piece)) return null;
    for (const row of piece) rows.push(row);
    if (start < to) await next_turn();
  }
  return rows;
}
