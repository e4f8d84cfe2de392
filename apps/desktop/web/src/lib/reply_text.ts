// Reads the shell's long replies. A long list (tens of thousands of tasks,
// megabytes of JSON) comes in pieces, one message each (see transport.ts);
// the rows of each piece are parsed as it comes, so that the page answers a
// click or a key between two pieces rather than after the whole list.

const HEAD = '{"ok":[';
const TAIL = "]}";
// Where one task row ends and the next begins: every row is an object whose
// first key is its id. The same characters may stand inside a row (a nested
// object with an id first; inside a text the quotes are escaped); such a cut
// leaves an unclosed row, which does not parse, and the cut before it is
// tried instead.
const CUT = '},{"id":';
// How many cuts of one piece are tried, from its last back, before its text
// waits for the next piece.
const REACHES = 8;
// After this many pieces in a row whose cuts all failed, the list is taken
// to hold a row that does not parse, and is left to one parse at the end
// (which fails): a broken row would otherwise be parsed again with every
// piece after it.
const MISSES = 2;

/** The value of a reply text, or null when it is not JSON. */
export function parse_reply(text: string): unknown {
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return null;
  }
}

// The rows of "[" + text + "]", or null when that is not a list.
function rows_of(text: string): unknown[] | null {
  try {
    const rows = JSON.parse("[" + text + "]") as unknown;
    return Array.isArray(rows) ? rows : null;
  } catch {
    return null;
  }
}

/** A long reply read piece by piece: `push` each piece in order, then `end`
 *  gives the reply's value. A list of rows ({"ok":[…]}) is parsed as its
 *  pieces come, up to the last whole row of each; anything else is parsed
 *  whole at the end. */
export class ReplyReader {
  private readonly pieces: string[] = [];
  private readonly rows: unknown[] = [];
  // The text after the last row read.
  private tail = "";
  private started = false;
  // False once the text is known not to read as rows.
  private as_rows = true;
  private misses = 0;

  push(piece: string): void {
    this.pieces.push(piece);
    if (!this.as_rows) return;
    let text = this.tail + piece;
    if (!this.started) {
      if (text.length < HEAD.length) {
        this.as_rows = HEAD.startsWith(text);
        this.tail = text;
        return;
      }
      if (!text.startsWith(HEAD)) {
        this.as_rows = false;
        return;
      }
      this.started = true;
      text = text.slice(HEAD.length);
    }
    let cut = text.lastIndexOf(CUT);
    const tried = cut >= 0;
    for (let reaches = 0; cut >= 0 && reaches < REACHES; reaches += 1) {
      const rows = rows_of(text.slice(0, cut + 1));
      if (rows) {
        for (const row of rows) this.rows.push(row);
        this.tail = text.slice(cut + 2);
        this.misses = 0;
        return;
      }
      cut = cut > 0 ? text.lastIndexOf(CUT, cut - 1) : -1;
    }
    // No cut in the piece (a row longer than a piece), or none that parses.
    if (tried && ++this.misses >= MISSES) this.as_rows = false;
    this.tail = text;
  }

  /** The reply's value, or null when it is not JSON. */
  end(): unknown {
    if (this.as_rows && this.started && this.tail.endsWith(TAIL)) {
      const rows = rows_of(this.tail.slice(0, -TAIL.length));
      if (rows) {
        for (const row of rows) this.rows.push(row);
        return { ok: this.rows };
      }
    }
    return parse_reply(this.pieces.join(""));
  }
}
