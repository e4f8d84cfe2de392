#!/usr/bin/env bash
# Command layer answer times. A data folder holds 5,000 tasks; the program's
# start (AppState with init_services) is timed to the first list_tasks
# answer, then list_tasks and task_progress are called repeatedly while four
# downloads from a local server emit progress. Targets: first answer under
# 0.5 s, a command under 5 ms at the 99th percentile.
#
# Needs RUROV_BENCH_BUILD_DIR (set by scripts/bench.sh).
set -euo pipefail

build=${RUROV_BENCH_BUILD_DIR:?run through scripts/bench.sh}
bench=$build/bench/commands/bench-commands
[[ -x $bench ]] || { echo "bench/commands: $bench not built" >&2; exit 1; }
"$bench"
