#!/usr/bin/env bash
# Formats the C++ sources that git tracks with the committed .clang-format.
#   scripts/format.sh            rewrite the files in place
#   scripts/format.sh --check    change nothing; list the files that are not
#                                formatted and fail when there are any
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null; then
  echo "format.sh: $clang_format not found (scripts/setup.sh installs it)" >&2
  exit 2
fi

check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac

# Sources of our own: third-party and generated files are left alone.
mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.cc' ':!:cmake/compat/**' ':!:**/node_modules/**')
if ((${#files[@]} == 0)); then exit 0; fi

if ((check)); then
  # Files in batches, a batch per processor at a time: clang-format names
  # each place that differs, and the files are read from those names.
  status=0
  out=$(printf '%s\0' "${files[@]}" |
        xargs -0 -n 32 -P "$(nproc)" "$clang_format" --style=file --dry-run -Werror 2>&1 >/dev/null) ||
    status=$?
  mapfile -t bad < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$out" |
                     sort -u)
  if ((${#bad[@]})); then
    printf 'not formatted: %s\n' "${bad[@]}" >&2
    echo "format.sh: ${#bad[@]} file(s) differ from .clang-format; run scripts/format.sh" >&2
    exit 1
  fi
  if ((status)); then
    printf '%s\n' "$out" >&2
    echo "format.sh: $clang_format failed" >&2
    exit 1
  fi
  exit 0
fi
printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$clang_format" --style=file -i
