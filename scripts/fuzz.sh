#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in a build folder of their own, then runs each
# target on its seed corpus for a bounded time. Any crash, leak, time-out,
# memory blow-up or broken invariant fails the script; the input that caused
# it is kept in <build>/artifacts/.
#   scripts/fuzz.sh [seconds per target (default 8)] [target names...]
# RUROV_FUZZ_BUILD_DIR  build folder (default build/fuzz)
# RUROV_FUZZ_JOBS       targets run at once (default: half the processors)
# RUROV_FUZZ_BUILD_ONLY=1 builds the targets and runs none
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${RUROV_FUZZ_BUILD_DIR:-$root/build/fuzz}
seconds=${1:-8}
shift || true
jobs=${RUROV_FUZZ_JOBS:-$(( ($(nproc) + 1) / 2 ))}

all_targets=(url url_base link json json_elements model_json stored_task settings hls dash
             ytdlp_info ytdlp_error ffprobe input_format media_head bridge_message proxy_head update_manifest
             minisign)
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then targets=("${all_targets[@]}"); fi

dictionary() {
  case $1 in
    url|url_base|link) echo url ;;
    json|json_elements|model_json|stored_task|ytdlp_info|ffprobe|bridge_message|update_manifest) echo json ;;
    hls) echo hls ;;
    dash) echo xml ;;
    settings) echo settings ;;
    *) echo "" ;;
  esac
}

# Optimised a little and with line tables only (-g1), as the test build: the
# sanitizers' reports still name each frame's function, file and line, and the
# build takes markedly less time than at -O2 with full debug information.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DRUROV_FUZZ=ON -DRUROV_SANITIZE=ON -DRUROV_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target rurov-fuzz
if [[ ${RUROV_FUZZ_BUILD_ONLY:-0} == 1 ]]; then exit 0; fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/artifacts" "$build/logs"
# The store targets write a database file per input: keep it in memory when
# the machine offers a memory file system, so disk flushes do not set the pace.
if [[ -z ${TMPDIR:-} && -d /dev/shm && -w /dev/shm ]]; then export TMPDIR=/dev/shm; fi

# Runs one target; new inputs go into a working corpus inside the build
# folder, so the seeds in the repository stay as they are.
run_target() {
  local name=$1 exe="$build/fuzz/fuzz-$1" work="$build/corpus/$1" dict
  mkdir -p "$work"
  local args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -max_len=16384
              -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-")
  dict=$(dictionary "$name")
  if [[ -n $dict ]]; then args+=(-dict="$root/fuzz/dict/$dict.dict"); fi
  "$exe" "${args[@]}" "$work" "$root/fuzz/corpus/$name" >"$build/logs/$name.log" 2>&1
}

failed=()
pids=()
names=()
wait_one() {
  local pid=${pids[0]} name=${names[0]}
  pids=("${pids[@]:1}")
  names=("${names[@]:1}")
  if wait "$pid"; then
    echo "fuzz $name: $(grep -E '^#[0-9]+[[:space:]]+DONE' "$build/logs/$name.log" | tail -1)"
  else
    echo "fuzz $name: FAILED (log: $build/logs/$name.log)"
    tail -n 40 "$build/logs/$name.log"
    failed+=("$name")
  fi
}

for name in "${targets[@]}"; do
  if [[ ! -x $build/fuzz/fuzz-$name ]]; then
    echo "no fuzz target named $name" >&2
    exit 2
  fi
  run_target "$name" &
  pids+=($!)
  names+=("$name")
  if [[ ${#pids[@]} -ge $jobs ]]; then wait_one; fi
done
while [[ ${#pids[@]} -gt 0 ]]; do wait_one; done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz targets failed: ${failed[*]}" >&2
  exit 1
fi
