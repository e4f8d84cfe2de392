#!/usr/bin/env bash
# Stitched streams of generated shapes, any number of seeds.
#
# Builds the download suite's tests optimised (RUROV_SHAPES_BUILD_DIR,
# default build/bench-shapes: a Release tree with the tests on, beside the
# benchmarks' own) and runs the StreamShapes test over the seeds
# RUROV_SHAPE_FIRST (default 1) to RUROV_SHAPE_FIRST + RUROV_SHAPE_COUNT - 1
# (default 1000 seeds); RUROV_SHAPES_TESTS=<test program> runs one already
# built instead (a sanitized tree's, say). RUROV_SHAPE_CHUNK seeds a process (default 10),
# RUROV_SHAPE_JOBS processes at once (default 2). Every seed composes a
# stream from clips encoded once and saves it with a real download manager;
# the saved file must be what its runs make, or the task must fail saying
# why in Russian.
#
# Prints the count, the wall time, the refusals and every failing seed with
# its shape; one is made again with
#   RUROV_SHAPE_SEEDS=<seed>:1 <tree>/rurov-download/rurov-download-tests \
#     --gtest_filter='Seeds/StreamShapes.*'
# The logs stay in RUROV_SHAPE_LOGS when it is set. Exits non-zero when a
# seed failed.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
bench_dir=$root/bench
. "$bench_dir/common.sh"
bench_need stream_shapes ffmpeg ffprobe cmake
tree=${RUROV_SHAPES_BUILD_DIR:-$root/build/bench-shapes}
first=${RUROV_SHAPE_FIRST:-1}
count=${RUROV_SHAPE_COUNT:-1000}
chunk=${RUROV_SHAPE_CHUNK:-10}
jobs=${RUROV_SHAPE_JOBS:-2}

tests=${RUROV_SHAPES_TESTS:-}
if [[ -z $tests ]]; then
  cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRUROV_TESTS=ON \
    -DRUROV_BENCH=OFF >/dev/null
  cmake --build "$tree" -j "$(nproc)" --target rurov-download-tests
  tests=$tree/rurov-download/rurov-download-tests
fi

bench_work
logs=${RUROV_SHAPE_LOGS:-$work/logs}
mkdir -p "$logs"

# One process a chunk of seeds; its log keeps what gtest and the jobs said.
run_chunk() {
  local from=$1 n=$2
  RUROV_SHAPE_SEEDS="$from:$n" "$tests" --gtest_filter='Seeds/StreamShapes.*' \
    >"$logs/seeds-$from.log" 2>&1 || true
}
export -f run_chunk
export tests logs

start=$(date +%s.%N)
for ((s = first; s < first + count; s += chunk)); do
  n=$((first + count - s < chunk ? first + count - s : chunk))
  echo "$s $n"
done | xargs -P "$jobs" -n 2 bash -c 'run_chunk "$0" "$1"'
end=$(date +%s.%N)

passed=$(cat "$logs"/seeds-*.log | grep -c '^\[       OK \] Seeds/StreamShapes' || true)
skipped=$(cat "$logs"/seeds-*.log | grep -c '^\[  SKIPPED \] Seeds/StreamShapes' || true)
refused=$(cat "$logs"/seeds-*.log | grep -c '^shape refused:' || true)
failed=$(cat "$logs"/seeds-*.log | grep '^\[  FAILED  \] Seeds/StreamShapes.*seed_[0-9]*' |
  sed 's/.*seed_\([0-9]*\).*/\1/' | sort -nu || true)
failed_count=$(echo -n "$failed" | grep -c . || true)
ran=$((passed + skipped + failed_count))

printf 'stream_shapes: %d seeds from %d, %d run in %.0f s (%d processes)\n' \
  "$count" "$first" "$ran" "$(awk "BEGIN { print $end - $start }")" "$jobs"
printf '  passed %d (of them refused in Russian %d), skipped %d, failed %d\n' \
  "$passed" "$refused" "$skipped" "$failed_count"
if ((ran < count)); then
  echo "  $((count - ran)) seeds did not end (a process crashed or hung): see the logs"
fi
if ((refused > 0)); then
  echo "  refusals:"
  cat "$logs"/seeds-*.log | grep '^shape refused:' | sort | uniq -c | sed 's/^/    /'
fi
for seed in $failed; do
  echo "  failed: $(grep -h "^shape of seed $seed:" "$logs"/seeds-*.log | head -1 | sed 's/^shape of //')"
done
if [[ -z ${RUROV_SHAPE_LOGS:-} && ( -n $failed || $ran -lt $count ) ]]; then
  echo "  (set RUROV_SHAPE_LOGS=<folder> to keep the logs)"
fi
[[ -z $failed && $ran -eq $count ]]
