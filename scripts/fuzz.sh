#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz/, FUZZ=ON) and runs each for
# [seconds] (default 60), at most FUZZ_JOBS (default 3) at once; 0 seconds only builds them
# (libFuzzer would take 0 as "no time limit"). Usage:
#   scripts/fuzz.sh [seconds] [name-pattern]
# Each target starts from its seed corpus (<package>/fuzz/corpus/<Name>/) and its saved
# crash inputs (<package>/fuzz/crashes/<Name>/). New interesting inputs go to
# build-fuzz/fuzz-out/<Name>/corpus (never into the tree; the next run starts from them
# too); a finding is copied into <package>/fuzz/crashes/<Name>/ so the normal test run
# replays it from then on.
# The log of each run is build-fuzz/fuzz-out/<Name>.log; a summary line per target is
# printed at the end. Exit status 1 when any target found something.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds="${1:-60}"
pattern="${2:-}"
jobs="${FUZZ_JOBS:-3}"
# Longest input made while fuzzing (a saved input may be longer: it is cut when the run reads
# it, and replayed whole by the tests). Without it libFuzzer takes the longest saved input, and
# one large finding would slow every later run of its target.
max_len="${FUZZ_MAX_LEN:-65536}"
build="${FUZZ_BUILD_DIR:-build-fuzz}"

# clang 15 or later: the framework's logger uses std::source_location.
cc="${FUZZ_CC:-}"
if [ -z "$cc" ]; then
  for v in 16 15; do
    if command -v "clang-$v" >/dev/null 2>&1; then cc="clang-$v"; break; fi
  done
  cc="${cc:-clang}"
fi
cxx="${cc/clang/clang++}"

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
CC="$cc" CXX="$cxx" cmake -S . -B "$build" -G Ninja -DFUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  "${launcher[@]}" >/dev/null
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-4}" --target fuzz_targets
if [ "$seconds" -le 0 ]; then
  echo "fuzz: built $(wc -l <"$build/fuzz-targets.txt") targets (listed in $build/fuzz-targets.txt)"
  exit 0
fi

out="$build/fuzz-out"
mkdir -p "$out"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run_one() {
  local name="$1" exe="$2" corpus="$3" crashes="$4"
  local work="$out/$name"
  # The corpus of earlier runs is kept, so that a later run goes on where they stopped.
  rm -rf "$work/artifacts"
  mkdir -p "$work/corpus" "$work/artifacts"
  local dirs=("$work/corpus" "$corpus")
  [ -d "$crashes" ] && dirs+=("$crashes")
  local start end status
  start=$(date +%s)
  set +e
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "${dirs[@]}" >"$out/$name.log" 2>&1
  status=$?
  set -e
  end=$(date +%s)
  local execs
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/$name.log" | grep -o '[0-9]*$' || true)
  local found=()
  for f in "$work"/artifacts/*; do
    [ -f "$f" ] || continue
    mkdir -p "$crashes"
    cp "$f" "$crashes/"
    found+=("$(basename "$f")")
  done
  if [ "$status" -eq 0 ] && [ ${#found[@]} -eq 0 ]; then
    echo "$name: $((end - start)) s, ${execs:-?} runs, nothing found" >"$out/$name.summary"
  else
    echo "$name: $((end - start)) s, ${execs:-?} runs, FOUND (exit $status): ${found[*]:-see log} (log: $out/$name.log)" >"$out/$name.summary"
  fi
  cat "$out/$name.summary"
}

mapfile -t targets < "$build/fuzz-targets.txt"
pids=()
names=()
for line in "${targets[@]}"; do
  IFS=$'\t' read -r name exe corpus crashes <<<"$line"
  if [ -n "$pattern" ] && [[ "$name" != *$pattern* ]]; then continue; fi
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  echo "fuzz: $name for $seconds s"
  run_one "$name" "$exe" "$corpus" "$crashes" &
  names+=("$name")
done
wait || true

echo "fuzz: summary"
failed=0
for name in "${names[@]}"; do
  cat "$out/$name.summary"
  if grep -q FOUND "$out/$name.summary"; then failed=1; fi
done
exit "$failed"
