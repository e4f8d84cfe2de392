#!/usr/bin/env bash
# Link analysis against yt-dlp, and the HLS reader's throughput.
#
#   1. An HLS master playlist (two renditions and an audio group) and a direct
#      MP4 file, made by ffmpeg and served from 127.0.0.1 by python's
#      http.server, are analysed by `rurov-dev analyze` and by `yt-dlp -J`
#      under hyperfine, in one run. Target: RUROV at least 20 times faster.
#   2. The HLS reader on a 10 MB media playlist (Google Benchmark). Target:
#      above 100 MB/s.
#
# Needs RUROV_BENCH_BUILD_DIR (set by scripts/bench.sh), hyperfine, ffmpeg,
# yt-dlp and python3.
set -euo pipefail

build=${RUROV_BENCH_BUILD_DIR:?run through scripts/bench.sh}
dev=$build/tools/rurov-dev/rurov-dev
reader=$build/bench/analyze/bench-hls-reader
for tool in hyperfine ffmpeg yt-dlp python3; do
  command -v "$tool" >/dev/null || { echo "bench/analyze: $tool is missing (scripts/setup.sh --bench)" >&2; exit 1; }
done
[[ -x $dev ]] || { echo "bench/analyze: $dev not built" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Media: 6 s of test picture and tone.
(
  cd "$work"
  ffmpeg -hide_banner -loglevel error \
    -f lavfi -i testsrc=size=640x360:rate=25:duration=6 -f lavfi -i sine=frequency=440:duration=6 \
    -map 0:v -map 0:v -map 1:a -c:v libx264 -preset ultrafast -g 25 -c:a aac -b:a 64k \
    -filter:v:0 scale=640:360 -b:v:0 800k -filter:v:1 scale=320:180 -b:v:1 300k \
    -var_stream_map "v:0,agroup:aud v:1,agroup:aud a:0,agroup:aud,language:en,name:English" \
    -master_pl_name master.m3u8 -f hls -hls_time 2 -hls_playlist_type vod \
    -hls_segment_filename 'seg_%v_%03d.ts' 'stream_%v.m3u8'
  ffmpeg -hide_banner -loglevel error \
    -f lavfi -i testsrc=size=640x360:rate=25:duration=6 -f lavfi -i sine=frequency=440:duration=6 \
    -c:v libx264 -preset ultrafast -c:a aac -movflags +faststart clip.mp4
)

# A static server on a free port of 127.0.0.1.
python3 -u -m http.server --bind 127.0.0.1 --directory "$work" 0 >"$work/server.log" 2>&1 &
server_pid=$!
port=
for _ in $(seq 1 100); do
  port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$work/server.log" | head -n1)
  [[ -n $port ]] && break
  sleep 0.1
done
[[ -n $port ]] || { echo "bench/analyze: the local server did not start" >&2; exit 1; }
base="http://127.0.0.1:$port"

# Both tools must succeed before they are timed.
export RUROV_ALLOW_LOCAL=1
"$dev" analyze "$base/master.m3u8" >/dev/null
"$dev" analyze "$base/clip.mp4" >/dev/null
yt-dlp -J --no-warnings "$base/master.m3u8" >/dev/null
yt-dlp -J --no-warnings "$base/clip.mp4" >/dev/null

hyperfine --warmup 3 --min-runs 20 --style basic --export-json "$work/analyze.json" \
  -n "rurov hls" "$dev analyze $base/master.m3u8" \
  -n "yt-dlp hls" "yt-dlp -J --no-warnings $base/master.m3u8" \
  -n "rurov mp4" "$dev analyze $base/clip.mp4" \
  -n "yt-dlp mp4" "yt-dlp -J --no-warnings $base/clip.mp4" >/dev/null

python3 - "$work/analyze.json" <<'EOF'
import json, sys
results = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
print("analysis (mean wall time per link; target: RUROV >= 20x faster)")
for kind in ("hls", "mp4"):
    ours, theirs = results[f"rurov {kind}"], results[f"yt-dlp {kind}"]
    ratio = theirs / ours
    verdict = "ok" if ratio >= 20 else "BELOW TARGET"
    print(f"  {kind}: rurov {ours*1000:8.2f} ms   yt-dlp {theirs*1000:8.2f} ms   ratio {ratio:6.1f}x  {verdict}")
EOF

if [[ -x $reader ]]; then
  # Twice: with the default allocator, which may hand the result (about 25 MB
  # for a URI per segment) back to the system after every parse (a repetition
  # then pays the page faults of fresh memory again), and with an allocator
  # that keeps freed memory, which measures the reader alone. Allocations per
  # parse are counted too: they do not depend on the machine's load.
  "$reader" --benchmark_format=json --benchmark_out="$work/reader.json" --benchmark_out_format=json >/dev/null
  GLIBC_TUNABLES=glibc.malloc.mmap_threshold=1073741824:glibc.malloc.trim_threshold=4294967295 \
    "$reader" --benchmark_format=json --benchmark_out="$work/reader-kept.json" --benchmark_out_format=json >/dev/null
  python3 - "$work/reader.json" "$work/reader-kept.json" <<'EOF'
import json, sys
names = {"1": "byte ranges in shared files", "0": "a URI per segment"}
for path, alloc in ((sys.argv[1], "default allocator"), (sys.argv[2], "memory kept between runs")):
    for b in json.load(open(path))["benchmarks"]:
        mbps = b["bytes_per_second"] / 1e6
        verdict = "ok" if mbps > 100 else "BELOW TARGET"
        shape = names.get(b["name"].split("/")[1], b["name"])
        print(f"HLS reader, 10 MB media playlist, {shape}, {alloc}: {mbps:8.1f} MB/s   "
              f"ratio to the 100 MB/s target {mbps/100:5.2f}x  {verdict}   "
              f"({b['allocs']:.0f} allocations, {b['alloc_MB']:.1f} MB asked per parse)")
EOF
else
  echo "bench/analyze: $reader not built (RUROV_BENCH=ON)" >&2
  exit 1
fi
