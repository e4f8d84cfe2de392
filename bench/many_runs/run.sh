#!/usr/bin/env bash
# A stream of many runs: this build against the one before it.
#
# 300 runs of a second each, an EXT-X-DISCONTINUITY before every one, the
# sound alternating 48 and 44.1 kHz (so that every run's sound is made and
# laid), cut by ffmpeg into MPEG-TS pieces and served from 127.0.0.1 by
# python3's http.server, is saved as mp4 by `rurov-dev download` of this
# build and of the build before it (RUROV_BENCH_BEFORE_DIR: a Release tree
# with tools/rurov-dev built), one after the other, RUROV_BENCH_ROUNDS times
# (default 3). For each build: the median wall and CPU time (RUROV and the
# FFmpeg and ffprobe it starts), RUROV's own CPU time (without theirs, by
# wrappers first on the search path), the tools' calls and the saved file's
# length, then the ratio:
#   this build's median wall time <= the build before's.
# FFmpeg's encoding of the sound takes most of the time and swings by a
# fifth from one run to the next on a shared machine: RUROV's own CPU time
# tells the builds apart where the wall time cannot.
#
# Needs RUROV_BENCH_BUILD_DIR (set by scripts/bench.sh), ffmpeg, ffprobe
# and python3. RUROV_BENCH_RUNS sets the number of runs (default 300).
set -euo pipefail

build=${RUROV_BENCH_BUILD_DIR:?run through scripts/bench.sh}
before=${RUROV_BENCH_BEFORE_DIR:-}
dev=$build/tools/rurov-dev/rurov-dev
runs=${RUROV_BENCH_RUNS:-300}
rounds=${RUROV_BENCH_ROUNDS:-3}
bench_dir=$(cd "$(dirname "$0")/.." && pwd)
. "$bench_dir/common.sh"
bench_need many_runs ffmpeg ffprobe python3
[[ -x $dev ]] || { echo "bench/many_runs: $dev not built" >&2; exit 1; }
builds=("this $dev")
if [[ -n $before ]]; then
  [[ -x $before/tools/rurov-dev/rurov-dev ]] || { echo "bench/many_runs: $before/tools/rurov-dev/rurov-dev not built" >&2; exit 1; }
  builds+=("before $before/tools/rurov-dev/rurov-dev")
fi

bench_work
media=$work/media
mkdir -p "$media"

# The programme twice, its sound at 48 and at 44.1 kHz, one-second pieces
# on one clock.
bench_programme "$media" a "$runs" 1 48000 0
bench_programme "$media" b "$runs" 1 44100 0
{
  printf '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n'
  for ((k = 0; k < runs; k++)); do
    ((k == 0)) || printf '#EXT-X-DISCONTINUITY\n'
    if ((k % 2 == 0)); then name=a; else name=b; fi
    printf '#EXTINF:1.0,\n%s%04d.ts\n' "$name" "$k"
  done
  printf '#EXT-X-ENDLIST\n'
} > "$media/runs.m3u8"

bench_serve "$media" runs.m3u8
url="http://127.0.0.1:$port/runs.m3u8"
export RUROV_ALLOW_LOCAL=1

# FFmpeg and ffprobe behind wrappers that record their CPU time: RUROV's
# own is the whole less theirs.
bench_tool_log ffmpeg ffprobe

results=$work/results.txt
: > "$results"
for ((round = 0; round < rounds; round++)); do
  for entry in "${builds[@]}"; do
    which=${entry%% *}
    bin=${entry#* }
    if ! bench_save_mp4 "$bin" "$url"; then
      echo "bench/many_runs: the $which build's download failed:" >&2
      tail -n 5 "$work/run.log" >&2
      exit 1
    fi
    saved=$(find "$work/out" -maxdepth 1 -type f -name '*.mp4' | head -n 1)
    length=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$saved")
    tools=$(awk '{ cpu += $4; calls++ } END { printf "%.3f %d", cpu, calls }' "$RUROV_BENCH_TOOL_LOG")
    echo "$which $measured $length $tools" >> "$results"
  done
done

python3 - "$results" "$runs" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
runs = int(sys.argv[2])
by = {}
for row in rows:
    # build, measure.py's wall cpu rss own written, the length, then the
    # tools' CPU and calls.
    wall, cpu, length, tools, calls = (float(row[1]), float(row[2]), float(row[6]),
                                       float(row[7]), int(row[8]))
    by.setdefault(row[0], []).append((wall, cpu, cpu - tools, calls, length))
print(f"{runs} runs of 1 s, {len(by['this'])} rounds; own: RUROV's CPU without its FFmpeg and ffprobe")
print(f"{'build':>7} {'wall s':>8} {'CPU s':>8} {'own s':>8} {'tools':>6} {'saved s':>8}")
median = {}
for name, got in by.items():
    wall, cpu, own, calls, length = (statistics.median(g[i] for g in got) for i in range(5))
    median[name] = (wall, own)
    print(f"{name:>7} {wall:>8.2f} {cpu:>8.2f} {own:>8.2f} {calls:>6.0f} {length:>8.2f}")
if "before" not in median:
    print("target: not compared (set RUROV_BENCH_BEFORE_DIR)")
    sys.exit(0)
wall = median["this"][0] / median["before"][0]
own = median["this"][1] / median["before"][1]
print(f"wall time: this build {wall:.2f}x the build before (target <= 1.00x): "
      f"{'met' if wall <= 1.0 else 'not met'}; RUROV's own CPU {own:.2f}x")
sys.exit(0 if wall <= 1.0 else 1)
PY
