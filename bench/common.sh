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
