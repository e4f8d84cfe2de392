#!/usr/bin/env bash
# Builds the page for production and prints its bundle sizes (JS, CSS,
# fonts), raw and after Brotli, against the JS target of 250 KB raw.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
web=$root/apps/desktop/web
out=${RUROV_BENCH_BUILD_DIR:-$root/build/bench}/page-dist
cmake -DWEB_DIR="$web" -DNPM="$(command -v npm)" -P "$web/cmake/npm_ci.cmake"
(cd "$web" && npm run --silent build -- --outDir "$out" --logLevel warn)
node "$root/bench/page/sizes.mjs" "$out"
# Frames while downloads report progress, and memory with 1,000 tasks listed.
RUROV_WEB_DIST=$out node "$root/bench/page/frames.mjs"
# History and the Downloads tabs with 20,000 finished tasks.
RUROV_WEB_DIST=$out node "$root/bench/page/lists.mjs"
