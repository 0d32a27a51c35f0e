#!/usr/bin/env bash
# scripts/demo.sh, once it serves, lists where each program logs: every path on that list
# exists, and the list names each program of the mode. One case per mode.
#
#   tests/docs/demo_log_paths.sh <build dir>
set -euo pipefail
build="$(cd "${1:?usage: demo_log_paths.sh <build dir>}" && pwd)"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d /tmp/demologs-XXXXXX)"
demo_pid=""
finish() {
  if [ -n "$demo_pid" ] && kill -0 "$demo_pid" 2>/dev/null; then
    kill -TERM "$demo_pid" 2>/dev/null || true
    wait "$demo_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT

failed=0
# mode options | programs the list must name
cases=(
  "--local|gateway modhost"
  "--scheduler --data|gateway modhost scheduler fennservice"
)
n=0
for c in "${cases[@]}"; do
  n=$((n + 1))
  opts="${c%%|*}"; programs="${c#*|}"
  out="$work/demo$n.out"
  # shellcheck disable=SC2086
  BUILD_DIR="$build" bash "$root/scripts/demo.sh" $opts --no-build --app "demologs$n" > "$out" 2>&1 &
  demo_pid=$!
  served=0
  for _ in $(seq 1 1200); do
    if grep -q '^Press Ctrl-C' "$out"; then served=1; break; fi
    kill -0 "$demo_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$served" != "1" ]; then
    echo "FAIL [$opts]: the demo did not come to serve; its output:"; cat "$out"
    failed=1
  else
    # The lines between "Logs" and "Press Ctrl-C": a program's name, then its paths.
    list="$(sed -n '/^Logs/,/^Press Ctrl-C/p' "$out" | sed '1d;$d')"
    for p in $programs; do
      grep -q "^  $p " <<< "$list" || { echo "FAIL [$opts]: no log line for $p"; failed=1; }
    done
    paths="$(awk '{ for (i = 2; i <= NF; i++) print $i }' <<< "$list")"
    [ -n "$paths" ] || { echo "FAIL [$opts]: no path listed"; failed=1; }
    for p in $paths; do
      case "$p" in
        /*) [ -e "$p" ] || { echo "FAIL [$opts]: listed path does not exist: $p"; failed=1; } ;;
        *) echo "FAIL [$opts]: listed path is not absolute: $p"; failed=1 ;;
      esac
    done
    [ "$failed" = "0" ] && echo "ok [$opts]: $(echo $paths | wc -w) paths, all exist"
  fi
  kill -TERM "$demo_pid" 2>/dev/null || true
  wait "$demo_pid" 2>/dev/null || true
  demo_pid=""
done
[ "$failed" = "0" ] || { echo "the demo's log list names paths that do not exist"; exit 1; }
