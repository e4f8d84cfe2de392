#!/usr/bin/env bash
# Runs clang-tidy's naming check (.clang-tidy) over every translation unit of
# a configured build folder; any name off the rules fails the script.
#   scripts/tidy.sh [build folder (default build/test)]
# RUROV_TIDY_JOBS  files checked at once (default: the processors)
#
# Debian 12's clang-tidy 16 knows C++23 as c++2b and reports concepts at the
# level below the one libstdc++ 12 wants for std::expected, so both are set on
# its command line. Compiler warnings are clang's business only here: -w.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/test}
jobs=${RUROV_TIDY_JOBS:-$(nproc)}
tidy=$(command -v clang-tidy-16 || true)
runner=$(command -v run-clang-tidy-16 || true)
if [[ -z $tidy || -z $runner ]]; then
  echo "tidy.sh: clang-tidy-16 is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi
if [[ ! -f $build/compile_commands.json ]]; then
  echo "tidy.sh: $build/compile_commands.json is missing; configure the build first" >&2
  exit 1
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
"$runner" -p "$build" -j "$jobs" -quiet -clang-tidy-binary "$tidy" \
  -extra-arg=-std=c++2b -extra-arg=-w -extra-arg=-Wno-builtin-macro-redefined \
  -extra-arg=-U__cpp_concepts -extra-arg=-D__cpp_concepts=202002L \
  "^$root/(rurov-[a-z]+|apps|tools|bench|testing)/" >"$log" 2>&1 || status=$?
if [[ $status -ne 0 ]]; then
  grep -E "error:|warning:" "$log" | sort -u >&2 || cat "$log" >&2
  echo "tidy.sh: names off the rules in .clang-tidy (see above)" >&2
  exit 1
fi
echo "tidy.sh: every name follows .clang-tidy"
