#!/usr/bin/env bash
# Instructions per read of each text by each reader, counted by callgrind (stable on a loaded
# machine). Run from the repository root after building json_read_bench in build-bench/
# (-DBUILD_BENCHMARKS=ON).
set -euo pipefail
bin="${1:-build-bench/bench/json_read/json_read_bench}"
count="${COUNT:-200}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
printf '%-10s %-13s %12s\n' input reader instructions
for input in typical large appconfig; do
  for reader in engine-value boost-value nlohmann-sax boost-sax nlohmann-dom boost-dom ptree; do
    n="$count"
    [ "$input" = large ] && n=$((count / 20))
    valgrind --tool=callgrind --callgrind-out-file="$out/cg" --toggle-collect='*ReadMany*' \
      "$bin" "$reader" "$input" "$n" > /dev/null 2> "$out/log"
    ir="$(sed -n 's/^summary: //p' "$out/cg")"
    printf '%-10s %-13s %12d\n' "$input" "$reader" $((ir / n))
  done
done
