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
# Each phase says when it ended (UTC), so a CI log shows where the time went.
ended() { echo "test.sh: $1 ended at $(date -u +%T)"; }

# The sources must match the committed .clang-format.
"$root/scripts/format.sh" --check

# Debug information is line tables only (-g1): the sanitizers' reports still
# name each frame's function, file and line, and the build needs about a fifth
# less compile time than with full information (-g).
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DRUROV_SANITIZE=ON -DRUROV_WERROR=$werror -DRUROV_TESTS=ON
cmake --build "$build" -j "$jobs"
ended "the build"

# A full run (no ctest arguments, as CI calls it) also checks that names
# follow .clang-tidy in the translation units that may have changed since its
# last full pass (scripts/tidy.sh; RUROV_TIDY=0 skips it) and runs the fuzz
# targets briefly on their corpora in a clang build of their own
# (RUROV_FUZZ_SECONDS sets the time per target; 0 skips them).
#
# The naming check and the fuzz targets' build run beside the tests at the
# lowest priority: the tests spend much of their time waiting on servers,
# windows and timers, and the two take that time instead of running after
# them, while a test that wants a processor still gets it first.
fuzz_seconds=${RUROV_FUZZ_SECONDS:-8}
fuzz_build=${RUROV_FUZZ_BUILD_DIR:-$build-fuzz}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
tidy_pid=
fuzz_build_pid=
if [[ $# -eq 0 && ${RUROV_TIDY:-1} != 0 ]]; then
  { RUROV_TIDY_JOBS=$jobs nice -n 19 "$root/scripts/tidy.sh" "$build" && ended "the naming check"; } \
    >"$logs/tidy" 2>&1 &
  tidy_pid=$!
fi
if [[ $# -eq 0 && $fuzz_seconds != 0 ]]; then
  { RUROV_FUZZ_BUILD_ONLY=1 RUROV_FUZZ_BUILD_DIR=$fuzz_build nice -n 19 "$root/scripts/fuzz.sh" &&
    ended "the fuzz build"; } >"$logs/fuzz-build" 2>&1 &
  fuzz_build_pid=$!
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@" || status=$?
ended "ctest"

if [[ -n $tidy_pid ]]; then
  if wait "$tidy_pid"; then cat "$logs/tidy"; else cat "$logs/tidy" >&2; status=1; fi
fi
if [[ -n $fuzz_build_pid ]]; then
  if ! wait "$fuzz_build_pid"; then
    tail -n 60 "$logs/fuzz-build" >&2
    echo "test.sh: the fuzz targets did not build" >&2
    status=1
  else
    tail -n 1 "$logs/fuzz-build"
  fi
fi
if [[ $status -ne 0 ]]; then exit "$status"; fi

if [[ $# -eq 0 && $fuzz_seconds != 0 ]]; then
  RUROV_FUZZ_JOBS=${RUROV_FUZZ_JOBS:-$jobs} RUROV_FUZZ_BUILD_DIR=$fuzz_build "$root/scripts/fuzz.sh" "$fuzz_seconds"
  ended "the fuzz run"
fi
