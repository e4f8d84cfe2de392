#!/usr/bin/env bash
# Runs clang-tidy's naming check (.clang-tidy) over the translation units of a
# built build folder; any name off the rules fails the script.
#   scripts/tidy.sh [--full | --record | --list] [build folder (default build/test)]
# By default it checks only the units that may judge differently since the
# pass that .ci/names-checked records (scripts/tidy_units.py says how it
# tells them), and all of them when it cannot tell. --full checks every unit
# and, when all pass, writes that record; --record does so after checking
# only what changed (the units it leaves passed as they stand): commit the
# record. --list prints the units it would check and checks none.
# RUROV_TIDY_JOBS  files checked at once (default: the processors)
#
# Debian 12's clang-tidy 16 knows C++23 as c++2b and reports concepts at the
# level below the one libstdc++ 12 wants for std::expected, so both are set on
# its command line. Compiler warnings are clang's business only here: -w.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
mode=auto
listing=
record=
case ${1:-} in
  --full) mode=full; record=1; shift ;;
  --record) record=1; shift ;;
  --list) listing=--list; shift ;;
esac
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
args=(-extra-arg=-std=c++2b -extra-arg=-w -extra-arg=-Wno-builtin-macro-redefined
      -extra-arg=-U__cpp_concepts -extra-arg=-D__cpp_concepts=202002L)
# Every verdict depends on these (and on .clang-tidy).
config="$("$tidy" --version | sed -n 's/^ *//; /version/{p;q}') ${args[*]}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$root/scripts/tidy_units.py" choose "$root" "$build" "$work" "$mode" "$config" \
  $listing
if [[ -n $listing ]]; then exit 0; fi
status=0
if [[ $(cat "$work/compile_commands.json") != "[]" ]]; then
  "$runner" -p "$work" -j "$jobs" -quiet -clang-tidy-binary "$tidy" "${args[@]}" \
    >"$work/log" 2>&1 || status=$?
fi
if [[ $status -ne 0 ]]; then
  grep -E "error:|warning:" "$work/log" | sort -u >&2 || cat "$work/log" >&2
  echo "tidy.sh: names off the rules in .clang-tidy (see above)" >&2
  exit 1
fi
echo "tidy.sh: every name follows .clang-tidy"
if [[ -n $record ]]; then
  python3 "$root/scripts/tidy_units.py" record "$root" "$work"
fi
