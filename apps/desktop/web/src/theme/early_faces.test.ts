import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { EARLY_FACES, EARLY_FAMILY, load_early_faces } from "./early_faces";

// The stylesheet's @font-face rules of the Onest package, by file name.
function stylesheet_rules(): Map<string, { family: string; weight: string; range: string }> {
  const require = createRequire(import.meta.url);
  const css = readFileSync(require.resolve("@fontsource-variable/onest/index.css"), "utf8");
  const rules = new Map<string, { family: string; weight: string; range: string }>();
  for (const [, body] of css.matchAll(/@font-face\s*{([^}]*)}/g)) {
    const field = (name: string) => body!.match(new RegExp(`${name}:\\s*([^;]+);`))?.[1]?.trim() ?? "";
    const file = field("src").match(/files\/([^)]+\.woff2)/)?.[1] ?? "";
    rules.set(file, {
      family: field("font-family").replace(/'/g, ""),
      weight: field("font-weight"),
      range: field("unicode-range"),
    });
  }
  return rules;
}

describe("the faces asked for at the script's start", () => {
  it("are the stylesheet's own faces, with its descriptors, in the family the theme draws with", () => {
    const rules = stylesheet_rules();
    expect(EARLY_FACES).toHaveLength(2);
    for (const face of EARLY_FACES) {
      const file = face.url.match(/(onest-[a-z]+-wght-normal)/)?.[1];
      const rule = rules.get(`${file}.woff2`);
      expect(rule, face.url).toBeDefined();
      expect(face.unicodeRange).toBe(rule!.range);
      expect(rule!.family).toBe(EARLY_FAMILY);
      expect(rule!.weight).toBe("100 900");
    }
    const theme = readFileSync(join(__dirname, "theme.css"), "utf8");
    expect(theme).toMatch(new RegExp(`--font-sans:\\s*"${EARLY_FAMILY}"`));
  });

  it("cover every character of the Russian and Latin texts the first frame draws", () => {
    const covered = (ch: string) =>
      EARLY_FACES.some(({ unicodeRange }) =>
        unicodeRange.split(",").some((part) => {
          const [from, to = from] = part.replace(/U\+/g, "").split("-");
          const code = ch.codePointAt(0)!;
          return code >= parseInt(from!, 16) && code <= parseInt(to!, 16);
        }),
      );
    const sample = "Обзор Загрузки История Настройки ёЁ Rurov 0123456789 · — «» №";
    expect([...sample].filter((ch) => !covered(ch))).toEqual([]);
  });

  it("are added and loaded, and a failed load is left to the stylesheet", async () => {
    const added: { family: string; source: string; descriptors: FontFaceDescriptors }[] = [];
    const loads: Promise<unknown>[] = [];
    class Face {
      constructor(
        readonly family: string,
        readonly source: string,
        readonly descriptors: FontFaceDescriptors,
      ) {}
      load() {
        const p = Promise.reject(new Error("no such face"));
        loads.push(p.catch(() => "caught"));
        return p;
      }
    }
    const fonts = { add: (f: FontFace) => void added.push(f as unknown as (typeof added)[number]) };
    load_early_faces(fonts as unknown as Pick<FontFaceSet, "add">, Face as unknown as typeof FontFace);
    expect(added.map((f) => [f.family, f.descriptors.unicodeRange, f.descriptors.weight])).toEqual(
      EARLY_FACES.map((f) => [EARLY_FAMILY, f.unicodeRange, "100 900"]),
    );
    expect(added.every((f, i) => f.source.includes(EARLY_FACES[i]!.url))).toBe(true);
    // No rejection escapes: the page's unhandled-rejection handler never sees one.
    await Promise.all(loads);
  });
});
