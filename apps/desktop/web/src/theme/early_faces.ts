// The faces the window's first frame is drawn in, asked for as the page's
// script starts. The stylesheet's @font-face rules fetch a face only when
// layout first meets one of its characters: the first frame was then laid
// out in the fallback font, and laid out and painted again when the face
// came (a tenth of a second of the start, and text that changed its look).
// Asked for here, the two faces are in before React's first frame. They are
// the same files and descriptors as the stylesheet's rules, so a face that
// cannot be had here leaves those rules to fetch it as before.

import latin_url from "@fontsource-variable/onest/files/onest-latin-wght-normal.woff2?url";
import cyrillic_url from "@fontsource-variable/onest/files/onest-cyrillic-wght-normal.woff2?url";

export const EARLY_FAMILY = "Onest Variable";

export type EarlyFace = { url: string; unicodeRange: string };

// Latin (digits, punctuation, the Latin names) and Cyrillic (every Russian
// text): the ranges of the stylesheet's two rules for these files.
export const EARLY_FACES: readonly EarlyFace[] = [
  {
    url: latin_url,
    unicodeRange:
      "U+0000-00FF,U+0131,U+0152-0153,U+02BB-02BC,U+02C6,U+02DA,U+02DC,U+0304,U+0308,U+0329,U+2000-206F,U+20AC,U+2122,U+2191,U+2193,U+2212,U+2215,U+FEFF,U+FFFD",
  },
  { url: cyrillic_url, unicodeRange: "U+0301,U+0400-045F,U+0490-0491,U+04B0-04B1,U+2116" },
];

type FaceMaker = new (family: string, source: string, descriptors: FontFaceDescriptors) => FontFace;

/** Adds the early faces to `fonts` and starts their loads; a load that
 *  fails is left to the stylesheet's own rule. */
export function load_early_faces(
  fonts: Pick<FontFaceSet, "add"> = document.fonts,
  Face: FaceMaker = FontFace,
): void {
  for (const { url, unicodeRange } of EARLY_FACES) {
    const face = new Face(EARLY_FAMILY, `url(${JSON.stringify(url)}) format("woff2")`, {
      style: "normal",
      weight: "100 900",
      display: "swap",
      unicodeRange,
    });
    fonts.add(face);
    face.load().catch(() => {});
  }
}
