#!/usr/bin/env bash
# Round trips and handshake time of the bridge server.
set -euo pipefail
"${RUROV_BENCH_BUILD_DIR:?}/bench/bridge/bridge-bench"
