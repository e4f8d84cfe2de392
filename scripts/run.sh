#!/usr/bin/env bash
# Installs what is missing, builds RUROV and starts the desktop program.
#   scripts/run.sh            build (release) and start rurov-desktop
# RUROV_BUILD_DIR picks the build folder (default build/run); RUROV_JOBS the
# number of parallel build jobs. Extra cmake options may follow, for example
#   scripts/run.sh -DRUROV_UPDATE_ENDPOINT=https://updates.example/latest.json -DRUROV_UPDATE_PUBKEY=...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${RUROV_BUILD_DIR:-$root/build/run}
jobs=${RUROV_JOBS:-$(nproc)}

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRUROV_TESTS=OFF "$@"
cmake --build "$build" -j "$jobs" --target rurov-desktop
exec "$build/apps/desktop/shell/rurov-desktop"
