#!/usr/bin/env bash
# Builds the benchmark and runs both sides, one core each:
#   bash bench/graphql/run.sh            (from the repository root)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCHMARKS=ON > /dev/null
cmake --build build-bench -j3 --target graphql_bench
if [ ! -d tests/oracle/node_modules/graphql ] || [ ! -d tests/oracle/node_modules/graphql-jit ]; then
  (cd tests/oracle && npm install --no-audit --no-fund --silent)
fi
echo "== ours"
taskset -c 2 build-bench/bench/graphql/graphql_bench --benchmark_min_time=1 \
  --benchmark_filter='BM_ParseValidateExecute|BM_Cached|BM_Parse$|BM_Validate|BM_Execute$|BM_FragmentHeavy'
echo "== reference and graphql-jit (Node.js $(node --version))"
taskset -c 2 node bench/graphql/bench.js
