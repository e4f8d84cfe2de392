#!/usr/bin/env bash
# Configures, builds and runs every test under AddressSanitizer and
# UndefinedBehaviorSanitizer. Warnings are errors when CI is set.
#   scripts/test.sh [ctest arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${RUROV_BUILD_DIR:-$root/build/test}
werror=OFF
if [[ -n "${CI:-}" ]]; then werror=ON; fi
jobs=${RUROV_JOBS:-$(nproc)}

# The sources must match the committed .clang-format.
"$root/scripts/format.sh" --check

# Debug information is line tables only (-g1): the sanitizers' reports still
# name each frame's function, file and line, and the build needs about a fifth
# less compile time than with full information (-g).
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DRUROV_SANITIZE=ON -DRUROV_WERROR=$werror -DRUROV_TESTS=ON
cmake --build "$build" -j "$jobs"

# Names follow .clang-tidy. A run with ctest arguments skips the check, as it
# skips the fuzz targets; RUROV_TIDY=0 skips it too.
if [[ $# -eq 0 && ${RUROV_TIDY:-1} != 0 ]]; then
  RUROV_TIDY_JOBS=$jobs "$root/scripts/tidy.sh" "$build"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"

# After a full run (no ctest arguments, as CI calls it) the fuzz targets run
# briefly on their corpora in a clang build of their own. RUROV_FUZZ_SECONDS
# sets the time per target; 0 skips them.
fuzz_seconds=${RUROV_FUZZ_SECONDS:-8}
if [[ $# -eq 0 && $fuzz_seconds != 0 ]]; then
  RUROV_FUZZ_BUILD_DIR=${RUROV_FUZZ_BUILD_DIR:-$build-fuzz} "$root/scripts/fuzz.sh" "$fuzz_seconds"
fi
