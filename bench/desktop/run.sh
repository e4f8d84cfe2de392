#!/usr/bin/env bash
# rurov-desktop on a virtual display (Xvfb, openbox, a mock tray host on a
# private session bus), release build, each figure printed beside its target:
# - start to the window, to the first task list and to a drawn Overview that
#   answers a click, empty and with 20,000 tasks (< 1.2 s); memory at rest;
# - at rest with 20,000 finished tasks (< 1 % of a core);
# - History and each Downloads tab drawn after the click (< 300 ms), History's
#   search typed into at 40 and 150 ms a key with 20,000 entries (the list
#   filtered < 300 ms after the last key, each key painted < 50 ms), History
#   scrolled (p95 frame < 16.7 ms; and the CPU per frame of each process,
#   steadier than frame times on a busy machine), the web process's anonymous memory
#   after the visits (< 160 MiB);
# - the history of 20,000 tasks cleared ("Да, очистить" to the empty History, < 5 s);
# - the mini panel opened and hidden: memory at rest within 30 MiB of before;
#   with 20,000 tasks and three downloads, the mini panel's second opening to
#   its rows drawn (< 300 ms) and the web process after five openings within
#   30 MiB of after the first;
# - four downloads from 127.0.0.1 with Downloads shown: web process < 15 %
#   and main process < 5 % of a core over 30 s; a key typed into the
#   Overview's link field painted within 50 ms;
# - three stream downloads (DASH and HLS, video and audio pieces) at 1,500 KB/s
#   in all with 20,000 finished tasks and no tray host, Downloads and then the
#   Overview shown: web process < 15 % and main process < 5 % of a core over
#   30 s each, beside the events, transitions, frames and wake-ups counted.
# --only picks parts; --against <program> --rounds N measures this build and
# another in turn, for comparing the two within the same hour.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${RUROV_BENCH_BUILD_DIR:?run through scripts/bench.sh}
exec /usr/bin/python3 -u "$here/desktop_bench.py" \
  --program "$build/apps/desktop/shell/rurov-desktop-e2e" \
  --bare "$build/bench/desktop/rurov-bare-webview" "$@"
