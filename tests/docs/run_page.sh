#!/usr/bin/env bash
# Runs the commands of one documentation page against a build, so that the page cannot go stale.
#
#   tests/docs/run_page.sh <page.md> <build dir>
#
# The fenced blocks whose info string is exactly "sh" are joined, in page order, into one bash
# script that runs with "set -euo pipefail" from the repository root, with B set to the absolute
# build directory. Other blocks (yaml, json, console, text, ...) are shown to the reader only.
# The script runs in a session of its own: whatever it leaves running is killed afterwards,
# and the page fails when the script fails, runs past its time bound or has no "sh" block.
set -euo pipefail
page="${1:?usage: run_page.sh <page.md> <build dir>}"
build="$(cd "${2:?usage: run_page.sh <page.md> <build dir>}" && pwd)"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bound="${DOC_PAGE_TIMEOUT:-500}"
cd "$root"
[ -f "$page" ] || { echo "run_page: no page $page" >&2; exit 1; }

work="$(mktemp -d /tmp/docpage-XXXXXX)"
script="$work/page.sh"
{
  echo 'set -euo pipefail'
  awk -v page="$page" '
    !inside && /^```sh[ \t]*$/ { inside = 1; blocks++; printf "# --- %s, block %d (line %d)\n", page, blocks, NR + 1; next }
    inside && /^```[ \t]*$/ { inside = 0; next }
    inside { print }
    END { if (inside) { print "run_page: unterminated block" > "/dev/stderr"; exit 3 } }
  ' "$page"
} > "$script"
if ! grep -q '^# --- ' "$script"; then
  echo "run_page: $page has no \"sh\" block to run" >&2
  rm -rf "$work"
  exit 1
fi

# The script's session: its id is the pid of the session leader that setsid starts.
status=0
B="$build" setsid timeout -k 10 "$bound" bash "$script" < /dev/null &
leader=$!
wait "$leader" || status=$?
# Anything still running in that session (programs the page started and did not stop).
left="$(ps -e -o pid=,sid= | awk -v s="$leader" '$2 == s { print $1 }')"
if [ -n "$left" ]; then
  echo "run_page: stopping what the page left running: $(echo $left)"
  kill -TERM $left 2>/dev/null || true
  for _ in $(seq 1 100); do
    left="$(ps -e -o pid=,sid= | awk -v s="$leader" '$2 == s { print $1 }')"
    [ -n "$left" ] || break
    sleep 0.1
  done
  [ -z "$left" ] || kill -KILL $left 2>/dev/null || true
fi
rm -rf "$work"
case "$status" in
  0) echo "run_page: $page passed" ;;
  124) echo "run_page: $page did not finish within $bound s" >&2 ;;
  *) echo "run_page: the commands of $page failed (exit status $status)" >&2 ;;
esac
exit "$status"
