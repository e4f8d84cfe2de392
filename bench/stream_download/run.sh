#!/usr/bin/env bash
# Stream downloads against yt-dlp and ffmpeg.
#
# A ~240-segment HLS stream (clear and AES-128) and a DASH set (video and
# audio) of the same media, made by ffmpeg and served from 127.0.0.1 by
# nginx, with and without a per-connection rate limit of 1 MB/s, are
# downloaded in one run by `rurov-dev download --connections 16`, by
# `yt-dlp -N 16` and by `ffmpeg -i ... -c copy` (unthrottled only: it uses one
# connection). For each: wall time, CPU time (user + system, children
# included), peak RSS (of the process itself, and with the children it
# started) and throughput, then the ratios against the targets:
#   unthrottled: RUROV >= 1.5x ffmpeg's throughput on clear HLS and DASH,
#                >= 4x on AES-128 HLS; CPU per GB <= ffmpeg's;
#   throttled:   RUROV >= yt-dlp's throughput at 16 connections;
#   always:      RUROV's own peak RSS < 64 MiB (FFmpeg and ffprobe, which it
#                starts for joining and checking, take about 55 MiB each).
#
# RUROV_BENCH_BEFORE_DIR also runs an earlier build's rurov-dev after each
# of this build's runs and prints the ratios between the two.
#
# Needs RUROV_BENCH_BUILD_DIR (set by scripts/bench.sh), nginx, ffmpeg,
# yt-dlp, curl and python3. RUROV_BENCH_SECONDS sets the stream length
# (default 240 one-second segments). RUROV_BENCH_PERF=<folder> also records
# a perf profile of each unthrottled RUROV run there (rurov-<case>.txt: the
# time by program and library).
set -euo pipefail

build=${RUROV_BENCH_BUILD_DIR:?run through scripts/bench.sh}
dev=$build/tools/rurov-dev/rurov-dev
seconds=${RUROV_BENCH_SECONDS:-240}
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
bench_dir=$(cd "$(dirname "$0")/.." && pwd)
. "$bench_dir/common.sh"
bench_need stream_download ffmpeg yt-dlp python3 "$nginx_bin" curl
[[ -x $dev ]] || { echo "bench/stream_download: $dev not built" >&2; exit 1; }
# With RUROV_BENCH_BEFORE_DIR (a Release tree of an earlier build with
# tools/rurov-dev built), each RUROV run is followed by the same run of that
# build (tool "before"), and the two are compared.
before_dev=
if [[ -n ${RUROV_BENCH_BEFORE_DIR:-} ]]; then
  before_dev=$RUROV_BENCH_BEFORE_DIR/tools/rurov-dev/rurov-dev
  [[ -x $before_dev ]] || { echo "bench/stream_download: $before_dev not built" >&2; exit 1; }
fi

bench_work
# nginx workers may run as another user: the files must be readable.
chmod 755 "$work"
media=$work/media
mkdir -p "$media/clear" "$media/aes" "$media/dash"

# Media: ten seconds of a busy 720p picture (about 8 Mbit/s) and a tone,
# looped without re-encoding to the stream's length, then cut into
# one-second segments. The same bytes every run (a fixed noise seed, one
# encoding thread): the throttled times come in whole seconds (nginx's rate
# limit lets a request have the rate times the whole seconds begun since it
# started), so they depend on how many segments pass 1 MiB, which a fresh
# draw of the noise changes by a second or two.
(
  cd "$media"
  ffmpeg -hide_banner -loglevel error -nostdin -y \
    -f lavfi -i "testsrc2=size=1280x720:rate=25,noise=alls=20:allf=t:all_seed=1" -f lavfi -i sine=frequency=440 \
    -t 10 -c:v libx264 -threads 1 -preset ultrafast -b:v 8M -maxrate 8M -bufsize 4M -g 25 -keyint_min 25 -sc_threshold 0 \
    -pix_fmt yuv420p -c:a aac -b:a 128k clip.mp4
  loops=$(((seconds + 9) / 10 - 1))
  ffmpeg -hide_banner -loglevel error -nostdin -y -stream_loop "$loops" -i clip.mp4 -t "$seconds" -c copy long.mp4
  ffmpeg -hide_banner -loglevel error -nostdin -y -i long.mp4 -c copy -f hls -hls_time 1 \
    -hls_playlist_type vod -hls_segment_filename 'clear/seg%04d.ts' clear/index.m3u8
  head -c 16 /dev/urandom > aes/key.bin
  printf 'key.bin\n%s\n' "$media/aes/key.bin" > aes.keyinfo
  ffmpeg -hide_banner -loglevel error -nostdin -y -i long.mp4 -c copy -f hls -hls_time 1 \
    -hls_playlist_type vod -hls_key_info_file aes.keyinfo -hls_segment_filename 'aes/seg%04d.ts' aes/index.m3u8
  ffmpeg -hide_banner -loglevel error -nostdin -y -i long.mp4 -map 0:v -map 0:a -c copy -f dash \
    -seg_duration 1 -use_template 1 -use_timeline 1 -adaptation_sets "id=0,streams=v id=1,streams=a" \
    dash/manifest.mpd
)
echo "media: $(ls "$media/clear"/*.ts | wc -l) HLS segments, $(du -sm "$media/clear" | cut -f1) MB per stream"

# nginx on a free port: /fast/ as it is, /slow/ at 1 MB/s per connection.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 4;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; application/dash+xml mpd; video/mp4 m4s mp4; }
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    location /fast/ { alias $media/; }
    location /slow/ { alias $media/; limit_rate 1m; }
  }
}
EOF
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
server_pid=$!
for _ in $(seq 1 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$port/fast/clear/index.m3u8" 2>/dev/null && break
  sleep 0.1
done
base="http://127.0.0.1:$port"
export RUROV_ALLOW_LOCAL=1

results=$work/results.txt
: > "$results"
# run <tool> <case> <command...>: records "tool case wall cpu rss own written bytes"
# after checking that the command succeeded; the output goes to $work/out.
run() {
  local tool=$1 case=$2
  shift 2
  rm -rf "$work/out"
  mkdir -p "$work/out"
  sync
  local measured
  if ! measured=$(python3 "$bench_dir/measure.py" "$work/run.log" "$@"); then
    echo "bench/stream_download: $tool on $case failed:" >&2
    tail -n 5 "$work/run.log" >&2
    echo "$tool $case fail 0 0 0 0 0" >> "$results"
    return
  fi
  echo "$tool $case $measured $(du -sb "$work/out" | cut -f1)" >> "$results"
}

# The variant (and audio) ids that RUROV's analysis gives each link.
ids() {
  "$dev" analyze "$1" | python3 -c '
import json, sys
info = json.load(sys.stdin)
args = ["--variant", info["variants"][0]["id"]]
if info.get("audioTracks"):
    args += ["--audio", info["audioTracks"][0]["id"]]
print(" ".join(args))'
}

for speed in fast slow; do
  for case in clear aes dash; do
    if [[ $case == dash ]]; then url=$base/$speed/dash/manifest.mpd; else url=$base/$speed/$case/index.m3u8; fi
    read -r -a select <<< "$(ids "$url")"
    run rurov "$case-$speed" "$dev" download "$url" "${select[@]}" --dir "$work/out" --connections 16
    if [[ -n $before_dev ]]; then
      run before "$case-$speed" "$before_dev" download "$url" "${select[@]}" --dir "$work/out" --connections 16
    fi
    if [[ -n ${RUROV_BENCH_PERF:-} && $speed == fast ]]; then
      # A profile of the same run (children included) in $RUROV_BENCH_PERF,
      # taken apart from the measured one.
      mkdir -p "$RUROV_BENCH_PERF"
      rm -rf "$work/out" && mkdir -p "$work/out"
      perf record -q -g -o "$RUROV_BENCH_PERF/rurov-$case.data" -- \
        "$dev" download "$url" "${select[@]}" --dir "$work/out" --connections 16 > /dev/null 2>&1 || true
      perf report -i "$RUROV_BENCH_PERF/rurov-$case.data" --no-children --sort comm,dso --stdio 2>/dev/null |
        grep '%' | head -n 12 > "$RUROV_BENCH_PERF/rurov-$case.txt" || true
    fi
    run yt-dlp "$case-$speed" yt-dlp -q --no-warnings -N 16 --no-part \
      -o "$work/out/media.%(ext)s" "$url"
    if [[ $speed == fast ]]; then
      run ffmpeg "$case-$speed" ffmpeg -hide_banner -loglevel error -nostdin -y -i "$url" \
        -map 0:v:0 -map 0:a:0 -c copy "$work/out/media.mp4"
    fi
  done
done

python3 - "$results" <<'EOF'
import sys
rows = {}
for line in open(sys.argv[1]):
    tool, case, wall, cpu, rss, own, written, size = line.split()
    rows[(tool, case)] = None if wall == "fail" else (float(wall), float(cpu), int(rss), int(own), int(size), int(written))

print(f"{'tool':7} {'case':11} {'wall s':>8} {'cpu s':>8} {'RSS MiB':>8} {'own MiB':>8} {'MB/s':>8} {'cpu s/GB':>9} {'written':>8}")
for (tool, case), r in rows.items():
    if r is None:
        print(f"{tool:7} {case:11} {'failed':>8}")
        continue
    wall, cpu, rss, own, size, written = r
    print(f"{tool:7} {case:11} {wall:8.2f} {cpu:8.2f} {rss/1024:8.1f} {own/1024:8.1f} {size/wall/1e6:8.1f} "
          f"{cpu/(size/1e9):9.2f} {written/size:7.2f}x")
print("(RSS: the largest of the process and the children it waited for; own: the process alone;")
print(" written: bytes it and the children it waited for wrote to files, per byte of the result)")

def throughput(key):
    r = rows.get(key)
    return None if not r else r[4] / r[0]

print()
targets = [
    ("clear-fast", "ffmpeg", 1.5), ("dash-fast", "ffmpeg", 1.5), ("aes-fast", "ffmpeg", 4.0),
    ("clear-slow", "yt-dlp", 1.0), ("aes-slow", "yt-dlp", 1.0), ("dash-slow", "yt-dlp", 1.0),
]
for case, other, target in targets:
    a, b = throughput(("rurov", case)), throughput((other, case))
    if a is None or b is None:
        print(f"throughput {case:11} rurov / {other:6}     n/a")
        continue
    r = a / b
    print(f"throughput {case:11} rurov / {other:6} {r:5.2f}x   target >= {target}x  {'ok' if r >= target else 'BELOW TARGET'}")
for case in ("clear-fast", "aes-fast", "dash-fast"):
    ours, theirs = rows.get(("rurov", case)), rows.get(("ffmpeg", case))
    if ours and theirs:
        r = (ours[1] / ours[4]) / (theirs[1] / theirs[4])
        print(f"CPU per GB {case:11} rurov / ffmpeg {r:5.2f}x   target <= 1x  {'ok' if r <= 1 else 'ABOVE TARGET'}")
for case in ("clear-fast", "aes-fast", "dash-fast", "clear-slow", "aes-slow", "dash-slow"):
    ours, before = rows.get(("rurov", case)), rows.get(("before", case))
    if ours and before:
        print(f"this build / the build before {case:11} wall {ours[0] / before[0]:5.2f}x  cpu {ours[1] / before[1]:5.2f}x"
              f"  own RSS {ours[3] / before[3]:5.2f}x")
own = max((r[3] for (tool, _), r in rows.items() if tool == "rurov" and r), default=0)
whole = max((r[2] for (tool, _), r in rows.items() if tool == "rurov" and r), default=0)
print(f"peak RSS of rurov {own/1024:.1f} MiB (with its FFmpeg/ffprobe children {whole/1024:.1f} MiB)   "
      f"target < 64 MiB  {'ok' if own < 64 * 1024 else 'ABOVE TARGET'}")
EOF
