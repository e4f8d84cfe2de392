// Checks a production build of the page: it loads from relative paths under
// the shell's scheme, reaches nothing outside its own files, and carries the
// thirteen font faces of the theme with every font file they name, and
// nothing of the plain browser's stand-in core.
//   node scripts/check_dist.mjs <dist folder>
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";

const dist = resolve(process.argv[2] ?? "dist");
const failures = [];
const fail = (text) => failures.push(text);

const html = readFileSync(join(dist, "index.html"), "utf8");
const refs = [...html.matchAll(/(?:src|href)="([^"]+)"/g)].map((m) => m[1]);
if (refs.length === 0) fail("index.html names no script or stylesheet");
for (const ref of refs) {
  if (!ref.startsWith("./")) fail(`index.html: ${ref} is not relative to the page`);
  else if (!existsSync(join(dist, ref))) fail(`index.html: ${ref} is missing`);
}

const assets = join(dist, "assets");
const css_files = readdirSync(assets).filter((f) => f.endsWith(".css"));
if (css_files.length !== 1) fail(`expected one stylesheet, found ${css_files.length}`);
for (const file of css_files) {
  const css = readFileSync(join(assets, file), "utf8");
  const faces = css.match(/@font-face\s*\{[^}]*\}/g) ?? [];
  const families = (name) => faces.filter((f) => f.includes(name)).length;
  if (families("Onest Variable") !== 7) fail(`${file}: ${families("Onest Variable")} Onest faces, expected 7`);
  if (families("JetBrains Mono") !== 6) fail(`${file}: ${families("JetBrains Mono")} JetBrains Mono faces, expected 6`);
  for (const [, url] of css.matchAll(/url\(\s*["']?([^"')]+)["']?\s*\)/g)) {
    if (url.startsWith("data:")) continue;
    if (/^[a-z]+:/i.test(url) || url.startsWith("//")) fail(`${file}: reaches outside the page: ${url}`);
    else if (!existsSync(join(dirname(join(assets, file)), url))) fail(`${file}: ${url} is missing`);
  }
  if (!/prefers-reduced-motion:\s*reduce/.test(css)) fail(`${file}: no reduced-motion rule`);
}

for (const file of readdirSync(assets).filter((f) => f.endsWith(".js"))) {
  const js = readFileSync(join(assets, file), "utf8");
  if (/fonts\.googleapis|fonts\.gstatic/.test(js)) fail(`${file}: loads fonts from the network`);
  // The stand-in host of the plain browser is for the development server only.
  if (/stand_in/i.test(file) || js.includes("__RUROV_STAND_IN__")) fail(`${file}: carries the stand-in core`);
}

if (failures.length > 0) {
  for (const f of failures) console.error(`FAIL ${f}`);
  process.exit(1);
}
console.log(`dist ok: ${refs.length} entry files, 13 font faces, all local`);
