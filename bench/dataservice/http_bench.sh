#!/usr/bin/env bash
# The same paged GraphQL query posted to a running fennservice with wrk: requests/s and the
# latency percentiles of the whole HTTP road (front, engine, resolvers, database).
#
#   bench/dataservice/http_bench.sh [seconds] [connections]
#
# Uses the build in $BUILD_DIR (default build/): fennservice, keymat, kavrinadmin and the
# fixture library tests/fenn/libraries/fenn_fixture_company.zip. Seeds 200 departments.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
secs="${1:-10}"
conns="${2:-16}"
work="$(mktemp -d /tmp/fennbench-XXXXXX)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(( 20000 + RANDOM % 20000 ))
. "$root/scripts/fennservice-env.sh"
fenn_start "$build" "$work" "$port" warn || { echo "fennservice did not start" >&2; cat "$work/out.txt" >&2; exit 1; }
pid="$FENN_PID"
fenn_publish "$port" "$build/tests/fenn/libraries/fenn_fixture_company.zip" bench v
sqlite3 "$("$build/platform/kavrinclient/kavrinadmin" --data-dir "$work/kavrin" path 127.0.0.1:1611)" \
  "with recursive n(i) as (select 1 union all select i + 1 from n where i < 200) insert into dept (id, name) select i, 'dept' || i from n;"

cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"query":"query ($n: Int) { dept(pagecond: {first: $n}, orderbycond: [{field: \\"id\\"}]) { data { id name } pageinfo { hasNextPage } } }","variables":{"n":20}}'
LUA
echo "fennservice on 127.0.0.1:$port, $conns connections, ${secs}s"
wrk -t 4 -c "$conns" -d "${secs}s" --latency -s "$work/post.lua" "http://127.0.0.1:$port/dapo/bench/graphql"
