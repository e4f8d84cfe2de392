#!/usr/bin/env bash
# Segmented HTTP download against aria2c and curl, in one run.
#
# A 1 GiB file (and a 100 MiB one) served by nginx on 127.0.0.1, started here
# with a configuration in a temporary folder, at full speed and with a
# per-connection limit of 8 MiB/s. Downloaded by `rurov-dev download` with 16
# connections, by `aria2c -x16 -s16` and (unthrottled only: one connection
# at 8 MiB/s would take minutes) by `curl`. For each: throughput, CPU seconds
# and peak RSS (/usr/bin/time -v), and the ratios to aria2c.
#
# Targets: unthrottled, RUROV at least curl's single-connection throughput;
# throttled, at least 95 % of 16 x 8 MiB/s; CPU per GB no more than curl's;
# peak RSS under 32 MiB for 100 MiB and 1 GiB alike. RUROV_BENCH_BEFORE_DIR
# also runs an earlier build's rurov-dev after each of this build's runs and
# prints the ratios between the two.
#
# Needs RUROV_BENCH_BUILD_DIR (set by scripts/bench.sh), nginx, aria2c, curl,
# /usr/bin/time and python3.
set -euo pipefail

build=${RUROV_BENCH_BUILD_DIR:?run through scripts/bench.sh}
dev=$build/tools/rurov-dev/rurov-dev
nginx=$(command -v nginx || echo /usr/sbin/nginx)
for tool in "$nginx" aria2c curl /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "bench/http_download: $tool is missing (scripts/setup.sh --bench)" >&2; exit 1; }
done
[[ -x $dev ]] || { echo "bench/http_download: $dev not built" >&2; exit 1; }

work=$(mktemp -d)
nginx_pid=
cleanup() {
  if [[ -n $nginx_pid ]]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# nginx workers may run as another user: the files must be readable.
chmod 755 "$work"
mkdir -p "$work/www" "$work/tmp" "$work/out"
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/www/big.mp4"
head -c $((100 * 1024 * 1024)) /dev/urandom >"$work/www/mid.mp4"
# Written back before any run: the first tool must not pay for the page
# cache the files above left dirty (the kernel throttles writers then).
sync

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
worker_processes 4;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 10000;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  types { video/mp4 mp4; }
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    location /slow/ { alias $work/www/; limit_rate 8m; }
  }
}
CONF
"$nginx" -p "$work" -c "$work/nginx.conf" 2>"$work/nginx.stderr" &
nginx_pid=$!
for _ in $(seq 1 100); do
  curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$port/mid.mp4" && break
  sleep 0.1
done
base="http://127.0.0.1:$port"
export RUROV_ALLOW_LOCAL=1

analysis=$("$dev" analyze "$base/big.mp4") || { echo "bench/http_download: analysis failed: $analysis" >&2; exit 1; }
variant=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["variants"][0]["id"])' "$analysis")

# measure <label> <expected file> <command...>: one timed run; prints a
# JSON line {label, seconds, cpu, rss_kib, bytes}.
measure() {
  local label=$1 file=$2
  shift 2
  rm -rf "$work/out" "$work/data"
  mkdir -p "$work/out"
  # Each run starts without the previous run's dirty pages.
  sync
  /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/run.log" 2>&1 || {
    echo "bench/http_download: $label failed" >&2
    tail -5 "$work/run.log" >&2
    exit 1
  }
  local got
  got=$(find "$work/out" -type f -name "$file*" -printf '%s\n' | head -n1)
  python3 - "$label" "$work/time.txt" "${got:-0}" <<'PY'
import json, re, sys
label, path, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
text = open(path).read()
def field(name):
    return re.search(re.escape(name) + r":\s*(\S+)", text).group(1)
wall = field("Elapsed (wall clock) time (h:mm:ss or m:ss)")
secs = 0.0
for part in wall.split(":"):
    secs = secs * 60 + float(part)
cpu = float(field("User time (seconds)")) + float(field("System time (seconds)"))
print(json.dumps({"label": label, "seconds": secs, "cpu": cpu, "rss_kib": int(field("Maximum resident set size (kbytes)")), "bytes": size}))
PY
}

# With RUROV_BENCH_BEFORE_DIR (a Release tree of an earlier build with
# tools/rurov-dev built), each RUROV run is followed by the same run of that
# build, labelled "before ...", and the two are compared.
before_dev=
if [[ -n ${RUROV_BENCH_BEFORE_DIR:-} ]]; then
  before_dev=$RUROV_BENCH_BEFORE_DIR/tools/rurov-dev/rurov-dev
  [[ -x $before_dev ]] || { echo "bench/http_download: $before_dev not built" >&2; exit 1; }
fi
rurov() {
  measure "$1" "$2" "$dev" download "$3" --variant "$variant" --dir "$work/out" --data "$work/data" --connections 16
  if [[ -n $before_dev ]]; then
    measure "before${1#rurov}" "$2" "$before_dev" download "$3" --variant "$variant" --dir "$work/out" \
      --data "$work/data" --connections 16
  fi
}
aria() { measure "$1" "$2" aria2c -x16 -s16 -q --allow-overwrite=true -d "$work/out" -o "$2" "$3"; }

{
  rurov "rurov 100M" mid.mp4 "$base/mid.mp4"
  rurov "rurov" big.mp4 "$base/big.mp4"
  aria "aria2c" big.mp4 "$base/big.mp4"
  measure "curl" big.mp4 curl -sS -o "$work/out/big.mp4" "$base/big.mp4"
  rurov "rurov throttled" big.mp4 "$base/slow/big.mp4"
  aria "aria2c throttled" big.mp4 "$base/slow/big.mp4"
} >"$work/results.jsonl"

python3 - "$work/results.jsonl" <<'PY'
import json, sys
rows = {r["label"]: r for r in map(json.loads, open(sys.argv[1]))}
GIB = 1024 ** 3
def mbps(r): return r["bytes"] / r["seconds"] / 1e6
def cpu_per_gb(r): return r["cpu"] / (r["bytes"] / 1e9)
for r in rows.values():
    assert r["bytes"] in (GIB, 100 * 1024 * 1024), f'{r["label"]}: wrong size {r["bytes"]}'
print("1 GiB from a local nginx, 16 connections (rurov, aria2c) or one (curl)")
print(f'  {"":18} {"MB/s":>8} {"CPU s":>7} {"CPU s/GB":>9} {"peak RSS":>10}')
for label, r in rows.items():
    print(f'  {label:18} {mbps(r):8.0f} {r["cpu"]:7.2f} {cpu_per_gb(r):9.2f} {r["rss_kib"]/1024:8.1f} MiB')
def ok(b): return "ok" if b else "BELOW TARGET"
ours, aria, curl = rows["rurov"], rows["aria2c"], rows["curl"]
print("ratios to aria2c (throughput, CPU, RSS):")
for label in ("rurov", "curl", "rurov throttled"):
    other = rows["aria2c throttled" if "throttled" in label else "aria2c"]
    r = rows[label]
    print(f'  {label:18} {mbps(r)/mbps(other):5.2f}x  {r["cpu"]/other["cpu"]:5.2f}x  {r["rss_kib"]/other["rss_kib"]:5.2f}x')
print("targets:")
print(f'  unthrottled throughput >= curl: {mbps(ours)/mbps(curl):.2f} of curl  {ok(mbps(ours) >= mbps(curl))}')
ceiling = 16 * 8 * 1024 * 1024 / 1e6
thr = mbps(rows["rurov throttled"])
print(f'  throttled >= 95 % of 16 x 8 MiB/s: {thr/ceiling*100:.1f} %  {ok(thr >= 0.95 * ceiling)}')
print(f'  CPU per GB <= curl: {cpu_per_gb(ours):.2f} vs {cpu_per_gb(curl):.2f}  {ok(cpu_per_gb(ours) <= cpu_per_gb(curl))}')
for label in ("rurov 100M", "rurov", "rurov throttled"):
    rss = rows[label]["rss_kib"] / 1024
    print(f'  peak RSS < 32 MiB ({label}): {rss:.1f} MiB  {ok(rss < 32)}')
if "before" in rows:
    print("this build against the build before (throughput, CPU; throughput >= 1x keeps the figure):")
    for label in ("rurov 100M", "rurov", "rurov throttled"):
        r, b = rows[label], rows["before" + label[len("rurov"):]]
        print(f'  {label:18} {mbps(r)/mbps(b):5.2f}x  {r["cpu"]/b["cpu"]:5.2f}x')
PY
