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
