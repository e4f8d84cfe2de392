# Shared by the benchmarks' run.sh scripts (sourced, after `set -euo
# pipefail`).

# Stops the benchmark `bench` with a word on what is missing where any of
# the tools named after it is not on the search path.
bench_need() {
  local bench=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "bench/$bench: $tool is missing (scripts/setup.sh --bench)" >&2; exit 1; }
  done
}

# Makes the benchmark's work folder `work`, removed at its exit with the
# server whose process id the script keeps in `server_pid`.
bench_work() {
  work=$(mktemp -d)
  server_pid=
  trap 'if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
}

# Cuts `seconds` of a programme (a counter and, each second, half a second
# of a 1-kHz beep at `rate` Hz) into MPEG-TS pieces of `piece` seconds,
# its clock starting `offset` seconds on: "$folder/${name}0000.ts", ... and
# the playlist "$folder/$name.m3u8".
bench_programme() {
  local folder=$1 name=$2 seconds=$3 piece=$4 rate=$5 offset=$6
  ffmpeg -hide_banner -loglevel error -nostdin -y \
    -f lavfi -i "testsrc=size=160x120:rate=25:duration=$seconds" \
    -f lavfi -i "aevalsrc='if(lt(mod(t,1),0.5),0.5*sin(2*PI*1000*t),0)':s=$rate:d=$seconds" \
    -map 0:v -map 1:a -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -ac 2 \
    -output_ts_offset "$offset" -f hls -hls_time "$piece" -hls_playlist_type vod \
    -hls_segment_filename "$folder/$name%04d.ts" "$folder/$name.m3u8"
}

# Serves `folder` from 127.0.0.1 with python3's http.server, on a free
# `port`, its process in `server_pid` (stopped by bench_work's trap), and
# waits until `path` answers.
bench_serve() {
  local folder=$1 path=$2
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  python3 -m http.server "$port" --bind 127.0.0.1 --directory "$folder" > "$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 100); do
    python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$port/$path')" 2>/dev/null && break
    sleep 0.1
  done
}

# Puts the tools named (ffmpeg, ffprobe) behind wrappers in "$work/bin",
# first on the search path of what the caller runs with
# PATH="$work/bin:$PATH": each run appends "<tool> <kind> <peak RSS KiB>
# <CPU s>" to $RUROV_BENCH_TOOL_LOG, kind "sound" for FFmpeg's sound job
# (raw samples through a filter graph), else "other".
bench_tool_log() {
  local tool real
  mkdir -p "$work/bin"
  export RUROV_BENCH_TOOL_LOG=$work/tools.log
  for tool in "$@"; do
    real=$(command -v "$tool")
    cat > "$work/bin/$tool" <<PY
#!/usr/bin/env python3
import os, subprocess, sys
args = sys.argv[1:]
# RUROV hands the tools its files as /dev/fd/N: they stay open for them.
child = subprocess.Popen(["$real"] + args, close_fds=False)
_, status, usage = os.wait4(child.pid, 0)
kind = "sound" if "-filter_complex" in args and "s16le" in args else "other"
with open(os.environ["RUROV_BENCH_TOOL_LOG"], "a") as log:
    log.write(f"$tool {kind} {usage.ru_maxrss} {usage.ru_utime + usage.ru_stime:.3f}\\n")
sys.exit(os.waitstatus_to_exitcode(status))
PY
    chmod +x "$work/bin/$tool"
  done
}

# Saves the first row of `url` as mp4 with the rurov-dev `dev` into a fresh
# "$work/out", the tools behind bench_tool_log's wrappers (their log
# emptied first), measured by measure.py (the download's own output in
# "$work/run.log"): measure.py's figures in `measured`; fails as the
# download does.
bench_save_mp4() {
  local dev=$1 url=$2 variant
  variant=$("$dev" analyze "$url" | python3 -c 'import json, sys; print(json.load(sys.stdin)["variants"][0]["id"])')
  rm -rf "$work/out"
  mkdir -p "$work/out"
  : > "$RUROV_BENCH_TOOL_LOG"
  measured=$(PATH="$work/bin:$PATH" python3 "$bench_dir/measure.py" "$work/run.log" \
    "$dev" download "$url" --variant "$variant" --output mp4 --dir "$work/out")
}
