#!/usr/bin/env bash
# Start-up and memory of rurov-desktop on a virtual display: time to the main
# window mapped and to the page's first answered command, with an empty and a
# 5,000-task database, and the resident memory of the whole program (its web
# processes included) at rest. Targets: under 1 s to the first answer, under
# 150 MiB in all.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${RUROV_BENCH_BUILD_DIR:?run through scripts/bench.sh}
exec dbus-run-session -- /usr/bin/python3 "$here/desktop_bench.py" \
  --program "$build/apps/desktop/shell/rurov-desktop-e2e"
