#!/usr/bin/env bash
# Applies the one code style (.clang-format at the root) to every C and C++
# source the repository tracks.
#   scripts/format.sh           rewrite the files in place
#   scripts/format.sh --check   list the files that differ from the style; exit 1 if any
#   scripts/format.sh FILE...   rewrite only these files (other files given are skipped, with a
#                               line on stderr: the style is for C and C++ only)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
fmt="${CLANG_FORMAT:-clang-format}"
if ! command -v "$fmt" >/dev/null; then
  echo "format.sh: $fmt not found (scripts/setup.sh installs it)" >&2
  exit 2
fi
check=0
if [ "${1:-}" = "--check" ]; then check=1; shift; fi
if [ "$#" -gt 0 ]; then
  files=()
  for f in "$@"; do
    case "$f" in
      *.c | *.cc | *.cpp | *.h | *.hpp) files+=("$f") ;;
      *) echo "format.sh: skipped $f (not a C or C++ source)" >&2 ;;
    esac
  done
  [ "${#files[@]}" -gt 0 ] || exit 0
else
  mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
fi
if [ "$check" = "1" ]; then
  bad=0
  for f in "${files[@]}"; do
    if ! "$fmt" --dry-run -Werror "$f" >/dev/null 2>&1; then
      echo "not formatted: $f"
      bad=1
    fi
  done
  if [ "$bad" = "1" ]; then
    echo "format.sh: run scripts/format.sh to apply the style" >&2
  fi
  exit "$bad"
fi
printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 20 "$fmt" -i
