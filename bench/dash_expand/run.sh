#!/usr/bin/env bash
# DASH segment expansion at the limit: a manifest with 8 representations of
# 200,000 template segments each (number templates, a time template with a
# timeline, an absolute-address template) is read and every representation
# expanded, the 8 lists held at once, then every address formed once as the
# download would. Targets: expansion of all 8 well under a second, peak
# memory of the process under 200 MB. Then manifests of many adaptation sets
# of 0.5, 2 and 10 MB are read and each representation expanded once, as an
# analysis does: the time per MB of the largest within 1.5x the smallest's.
# Other sizes in MB may be given as arguments. See README.md.
#
# Needs RUROV_BENCH_BUILD_DIR (set by scripts/bench.sh).
set -euo pipefail

build=${RUROV_BENCH_BUILD_DIR:?run through scripts/bench.sh}
bench=$build/bench/dash_expand/bench-dash-expand
[[ -x $bench ]] || { echo "bench/dash_expand: $bench not built" >&2; exit 1; }
"$bench" "$@"
