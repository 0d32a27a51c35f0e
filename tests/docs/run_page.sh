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
#
# A reader starts from what the README's first command leaves: only what scripts/demo.sh builds.
# So, while the page runs, every other output of the build is moved aside (and put back after):
# a page that uses more must build it itself. The docs tests run alone (RUN_SERIAL), so no other
# test sees the narrower build. DOC_FULL_BUILD=1 runs the page against the whole build instead.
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

# What scripts/demo.sh builds: its targets and everything they are made from, within the build.
aside="$build/.docs-aside"
put_back() {
  [ -d "$aside" ] || return 0
  (cd "$aside" && find . -type f -print0) | while IFS= read -r -d '' f; do
    mkdir -p "$build/$(dirname "$f")"
    mv -f "$aside/$f" "$build/$f"
  done
  rm -rf "$aside"
}
put_back  # a run that was killed before it could
if [ "${DOC_FULL_BUILD:-0}" != "1" ]; then
  trap put_back EXIT
  # Every file in the targets' graph (the graph tool follows phony and utility targets too).
  # shellcheck disable=SC2046
  ninja -C "$build" -t graph $(bash scripts/demo.sh --print-targets) |
    sed -n 's/.*\[label="\([^"]*\)".*/\1/p' | sed "s|^$build/||" | sort -u > "$work/demo-built"
  ninja -C "$build" -t targets all | sed 's/: [^ ]*$//' | sed "s|^$build/||" | sort -u > "$work/all-outputs"
  moved=0
  while IFS= read -r f; do
    case "$f" in /* | ../* | CMakeFiles/* | build.ninja | *.cmake | CMakeCache.txt) continue ;; esac
    [ -f "$build/$f" ] || continue
    mkdir -p "$aside/$(dirname "$f")"
    mv "$build/$f" "$aside/$f"
    moved=$((moved + 1))
  done < <(comm -23 "$work/all-outputs" "$work/demo-built")
  echo "run_page: $moved outputs that scripts/demo.sh does not build are set aside while the page runs"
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
