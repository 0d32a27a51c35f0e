#!/usr/bin/env bash
# The same paged GraphQL query posted to a running fennservice with wrk: requests/s and the
# latency percentiles of the whole HTTP road (front, engine, resolvers, database).
#
#   bench/dataservice/http_bench.sh [seconds] [connections]
#
# Uses the build in $BUILD_DIR (default build/): fennservice, keymat, kavrinadmin and the
# fixture library tests/fenn/libraries/fenn_fixture_company.zip. Seeds 200 departments
# (bench_setup.sh); fennservice runs on cores $SERVER_CPUS (default: all).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
secs="${1:-10}"
conns="${2:-16}"
server_cpus="${SERVER_CPUS:-0-$(($(nproc) - 1))}"
work="$(mktemp -d /tmp/fennbench-XXXXXX)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. "$here/bench_setup.sh"
echo "fennservice on 127.0.0.1:$port, $conns connections, ${secs}s"
wrk -t 4 -c "$conns" -d "${secs}s" --latency -s "$work/cached.lua" "$url"
