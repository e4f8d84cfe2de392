#!/usr/bin/env bash
# The memory of a stitched stream's sound, whatever its timestamps say.
#
# A 12-s stream (a counter and a beep, cut by ffmpeg into 2-s MPEG-TS
# pieces) with one EXT-X-DISCONTINUITY where nothing jumps and, between two
# untagged pieces, a jump of its timestamps of 0 s, 20 min, 1 h or 10 h, is
# served from 127.0.0.1 by python3's http.server and saved as mp4 by
# `rurov-dev download` (its runs laid end to end, the sound of each made by
# FFmpeg's sound job). RUROV finds FFmpeg through a wrapper first on the
# search path that records each FFmpeg's peak RSS. For each jump: the peak
# RSS of the sound job (the FFmpeg writing raw samples through a filter
# graph), of the largest FFmpeg, of RUROV itself, the saved file's length,
# and whether the sound job stays within the target:
#   its peak RSS with a 10-h jump <= 1.25x that with no jump, and the file
#   12 s long.
#
# Needs RUROV_BENCH_BUILD_DIR (set by scripts/bench.sh), ffmpeg, ffprobe
# and python3.
set -euo pipefail

build=${RUROV_BENCH_BUILD_DIR:?run through scripts/bench.sh}
dev=$build/tools/rurov-dev/rurov-dev
bench_dir=$(cd "$(dirname "$0")/.." && pwd)
. "$bench_dir/common.sh"
bench_need stream_runs ffmpeg ffprobe python3
[[ -x $dev ]] || { echo "bench/stream_runs: $dev not built" >&2; exit 1; }

bench_work
media=$work/media
mkdir -p "$media"

jumps=(0 1200 3600 36000)
bench_programme "$media" prog 12 2 48000 0
for jump in "${jumps[@]}"; do
  bench_programme "$media" "late$jump" 12 2 48000 "$jump"
  # Pieces 0-1, the tag, pieces 2-3, then the programme's pieces 4-5 from
  # `jump` seconds on, untagged.
  {
    printf '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n'
    for k in 0 1; do printf '#EXTINF:2.0,\nprog%04d.ts\n' "$k"; done
    printf '#EXT-X-DISCONTINUITY\n'
    for k in 2 3; do printf '#EXTINF:2.0,\nprog%04d.ts\n' "$k"; done
    for k in 4 5; do printf '#EXTINF:2.0,\nlate%s%04d.ts\n' "$jump" "$k"; done
    printf '#EXT-X-ENDLIST\n'
  } > "$media/jump$jump.m3u8"
done

bench_serve "$media" jump0.m3u8
export RUROV_ALLOW_LOCAL=1

# FFmpeg behind a wrapper that records each run's peak RSS.
bench_tool_log ffmpeg

results=$work/results.txt
: > "$results"
for jump in "${jumps[@]}"; do
  url="http://127.0.0.1:$port/jump$jump.m3u8"
  if ! bench_save_mp4 "$dev" "$url"; then
    echo "bench/stream_runs: the download with a jump of $jump s failed:" >&2
    tail -n 5 "$work/run.log" >&2
    echo "$jump fail 0 0 0 0 0" >> "$results"
    continue
  fi
  saved=$(find "$work/out" -maxdepth 1 -type f -name '*.mp4' | head -n 1)
  length=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$saved")
  sound=$(awk '$2 == "sound" && $3 > m { m = $3 } END { print m + 0 }' "$RUROV_BENCH_TOOL_LOG")
  largest=$(awk '$3 > m { m = $3 } END { print m + 0 }' "$RUROV_BENCH_TOOL_LOG")
  echo "$jump ok $measured $sound $largest $length" >> "$results"
done

python3 - "$results" <<'PY'
import sys
rows = [line.split() for line in open(sys.argv[1])]
print(f"{'jump s':>7} {'sound job MiB':>14} {'FFmpeg MiB':>11} {'RUROV MiB':>10} {'saved s':>8}")
base = None
worst = None
for row in rows:
    if row[1] != "ok":
        print(f"{row[0]:>7} failed")
        continue
    # jump, "ok", then measure.py's wall cpu rss own written, then the
    # sound job's and the largest FFmpeg's peaks and the saved length.
    jump, own = int(row[0]), int(row[5])
    sound, largest, length = int(row[7]), int(row[8]), float(row[9])
    print(f"{jump:>7} {sound / 1024:>14.1f} {largest / 1024:>11.1f} {own / 1024:>10.1f} {length:>8.2f}")
    if jump == 0:
        base = sound
    if jump == 36000:
        worst = (sound, length)
if not base or worst is None:
    print("target: not measured (no sound job ran)")
    sys.exit(1)
ratio = worst[0] / base
met = ratio <= 1.25 and abs(worst[1] - 12) < 0.1
print(f"10-h jump: the sound job's peak {ratio:.2f}x that with no jump (target <= 1.25x), "
      f"saved {worst[1]:.2f} s (target 12 s): {'met' if met else 'not met'}")
sys.exit(0 if met else 1)
PY
