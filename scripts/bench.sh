#!/usr/bin/env bash
# Builds an optimised tree and runs every benchmark under bench/.
#   scripts/bench.sh [name...]   (names of bench/<name>/run.sh; all when none)
# One benchmark alone with its own options: RUROV_BENCH_BUILD_DIR=build/bench
#   bench/desktop/run.sh --only running   (after one scripts/bench.sh build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${RUROV_BENCH_BUILD_DIR:-$root/build/bench}
"$root/scripts/setup.sh" --bench
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DRUROV_TESTS=OFF -DRUROV_BENCH=ON
cmake --build "$build" -j "$(nproc)"
export RUROV_BENCH_BUILD_DIR=$build
names=("$@")
if ((${#names[@]} == 0)); then
  for d in "$root"/bench/*/; do [[ -x "$d/run.sh" ]] && names+=("$(basename "$d")"); done
fi
for n in "${names[@]}"; do
  echo "=== bench/$n"
  "$root/bench/$n/run.sh"
done
