// Bundles the stand-in shell and its core (src/stand_in/shell.ts) into one
// self-contained script for the browser tests to inject into each page.
// Run as a program, it writes the script to the file named by its argument,
// so that a test run bundles it once for every test file:
//   node e2e/stand_in_bundle.mjs <output file>

import { mkdirSync, renameSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const WEB_DIR = resolve(dirname(fileURLToPath(import.meta.url)), "..");

export async function bundle_stand_in_shell() {
  // Loaded here: a test file handed the bundle never loads vite.
  const { build } = await import("vite");
  const [result] = [].concat(
    await build({
      configFile: false,
      root: WEB_DIR,
      logLevel: "warn",
      build: {
        write: false,
        minify: false,
        emptyOutDir: false,
        lib: { entry: join(WEB_DIR, "src/stand_in/shell.ts"), formats: ["iife"], name: "rurov_stand_in_shell" },
      },
    }),
  );
  const chunk = result.output.find((o) => o.type === "chunk");
  if (!chunk) throw new Error("the stand-in shell did not bundle");
  return chunk.code;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const out = process.argv[2];
  if (!out) {
    console.error("usage: node e2e/stand_in_bundle.mjs <output file>");
    process.exit(2);
  }
  const code = await bundle_stand_in_shell();
  mkdirSync(dirname(resolve(out)), { recursive: true });
  // Written whole, then renamed: a reader never sees half a script.
  writeFileSync(`${out}.tmp`, code);
  renameSync(`${out}.tmp`, out);
}
