// Prints the sizes of a built page by kind, raw and Brotli-compressed
// (quality 11, as the shell stores its embedded files).
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const dir = process.argv[2];
if (!dir) {
  console.error("usage: sizes.mjs <dist folder>");
  process.exit(2);
}

function files(folder) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

function kind(path) {
  if (path.endsWith(".js")) return "js";
  if (path.endsWith(".css")) return "css";
  if (/\.(woff2?|ttf|otf)$/.test(path)) return "fonts";
  if (path.endsWith(".html")) return "html";
  return "other";
}

const totals = new Map();
const rows = [];
for (const path of files(dir)) {
  const data = readFileSync(path);
  const brotli = brotliCompressSync(data, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  const k = kind(path);
  const t = totals.get(k) ?? { files: 0, raw: 0, brotli: 0 };
  t.files += 1;
  t.raw += data.length;
  t.brotli += brotli;
  totals.set(k, t);
  rows.push([relative(dir, path), data.length, brotli]);
}

const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;
rows.sort((a, b) => b[1] - a[1]);
console.log("largest files:");
for (const [name, raw, brotli] of rows.slice(0, 6)) console.log(`  ${name.padEnd(60)} ${kib(raw).padStart(12)} ${kib(brotli).padStart(12)}`);
console.log(`${"kind".padEnd(8)}${"files".padStart(6)}${"raw".padStart(14)}${"brotli".padStart(14)}`);
let all_raw = 0;
let all_brotli = 0;
for (const k of ["js", "css", "fonts", "html", "other"]) {
  const t = totals.get(k);
  if (!t) continue;
  all_raw += t.raw;
  all_brotli += t.brotli;
  console.log(`${k.padEnd(8)}${String(t.files).padStart(6)}${kib(t.raw).padStart(14)}${kib(t.brotli).padStart(14)}`);
}
console.log(`${"total".padEnd(8)}${String(rows.length).padStart(6)}${kib(all_raw).padStart(14)}${kib(all_brotli).padStart(14)}`);
// What the shell loads at start: the scripts index.html names and every
// script they import statically, not the ones fetched later by import() (the
// views other than the Overview, the mini panel's code, the stand-in host's chunk
// of a plain browser).
function start_scripts() {
  const html = readFileSync(join(dir, "index.html"), "utf8");
  const queue = [...html.matchAll(/<(?:script|link)\b[^>]*?(?:src|href)="([^"]+\.js)"/g)].map((m) => join(dir, m[1]));
  const seen = new Set();
  while (queue.length > 0) {
    const path = queue.pop();
    if (seen.has(path)) continue;
    seen.add(path);
    const js = readFileSync(path, "utf8");
    // Static forms only: `import{a}from"./x.js"`, `import"./x.js"`, `export…from"./x.js"`;
    // a dynamic `import("./x.js")` has a parenthesis before its quote.
    for (const m of js.matchAll(/(?:\bimport|\bfrom)\s*["']([^"']+\.js)["']/g)) queue.push(join(dirname(path), m[1]));
  }
  return [...seen];
}
const at_start = start_scripts();
const entry_raw = at_start.reduce((s, path) => s + statSync(path).size, 0);
const target = 250 * 1000;
console.log(`scripts loaded at start: ${at_start.map((p) => relative(dir, p)).join(", ")}`);
console.log(`JS loaded in the shell: ${entry_raw} bytes raw (target < ${target}): ${entry_raw < target ? "met" : "MISSED"}`);
console.log(`JS fetched later (the other views, when the page is idle): ${totals.get("js").raw - entry_raw} bytes raw`);
