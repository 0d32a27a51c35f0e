#!/usr/bin/env bash
# The web container of an earlier commit against the current tree's, each against nginx, in one
# alternating run on the same cores.
#   bench/web/compare.sh REV
# Builds webbench_server of REV in a temporary work tree (Release, -DBUILD_BENCHMARKS=ON) and of
# the current tree in build-bench/, then runs bench/web/run.sh for REV and for the current tree
# in turn, PAIRS times, and prints each run's figures and the medians: requests per second of
# both builds, their ratios to nginx, and the current tree's ratio to REV.
# env: PAIRS=2, and run.sh's (CORES SERVER_CPUS WRK_CPUS DURATION CONNS WRK_THREADS ROUNDS ACCESSLOG)
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: bench/web/compare.sh REV" >&2; exit 2; }
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
rev="$(git -C "$root" rev-parse --verify "$1^{commit}")"
pairs="${PAIRS:-2}"
export ROUNDS="${ROUNDS:-2}"

tmp="$(mktemp -d)"
old="$tmp/tree"
cleanup() {
  git -C "$root" worktree remove --force "$old" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$root")}" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
build() {  # source dir, build dir
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCHMARKS=ON "${launcher[@]}" >/dev/null
  nice cmake --build "$2" -j "${JOBS:-3}" --target webbench_server >/dev/null
}

echo "building ${rev:0:9} and the current tree ..."
git -C "$root" worktree add --detach "$old" "$rev" >/dev/null 2>&1
build "$old" "$old/build-bench"
build "$root" "$root/build-bench"

results="$tmp/results"
: >"$results"
for p in $(seq "$pairs"); do
  for side in old cur; do
    dir="$root/build-bench"
    [ "$side" = old ] && dir="$old/build-bench"
    out="$("$root/bench/web/run.sh" "$dir" | grep '^median:')"
    echo "pair $p, $([ "$side" = old ] && echo "${rev:0:9}" || echo current): $out"
    # "median: nginx N req/s, web container W req/s, ratio R"
    echo "$side $(echo "$out" | awk '{print $3, $7, $NF}')" >>"$results"
  done
done

python3 - "$results" "${rev:0:9}" <<'PY'
import statistics, sys
rows = {"old": [], "cur": []}
for line in open(sys.argv[1]):
    side, n, w, r = line.split()
    rows[side].append((float(n), float(w), float(r)))
print()
for side, name in (("old", sys.argv[2]), ("cur", "current")):
    n = statistics.median(x[0] for x in rows[side])
    w = statistics.median(x[1] for x in rows[side])
    r = statistics.median(x[2] for x in rows[side])
    print(f"{name:>9}: web {w:.0f} req/s, nginx {n:.0f} req/s, ratio to nginx {r:.2f} (median of {len(rows[side])} runs)")
wo = statistics.median(x[1] for x in rows["old"])
wc = statistics.median(x[1] for x in rows["cur"])
print(f"current / {sys.argv[2]}: {wc / wo:.2f}")
PY
