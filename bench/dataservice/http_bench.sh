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
mkdir -p "$work/etc/sysconf" "$work/schemas" "$work/kavrin" "$work/tmp"
"$build/platform/kavrinclient/kavrinadmin" --data-dir "$work/kavrin" create 127.0.0.1:1611 > /dev/null
printf 'bench#pw' | "$build/platform/kavrinclient/kavrinadmin" --data-dir "$work/kavrin" adduser 127.0.0.1:1611 zezivazurazir > /dev/null
"$build/ormel/ssl/keymat" setup "$work/keys" > /dev/null
printf 'bench#pw' | "$build/ormel/ssl/keymat" encrypt --dir "$work/keys" --mask "$work/keys/mask.bin" --out "$work/pw.txt" > /dev/null
cipher="$(tr -d '\n' < "$work/pw.txt")"
printf '%s' "{\"processes\":{\"fennservice-0\":{\"local\":{\"ip\":\"127.0.0.1\",\"port\":$port,\"protocol\":\"http\"},\"IR\":{\"ip\":\"127.0.0.1\",\"port\":$port}}},\"databases\":{\"zezivazurazir\":[{\"serverName\":\"127.0.0.1\",\"port\":1611,\"passwd\":\"$cipher\",\"user\":\"zezivazurazir\",\"type\":\"kavrin\",\"dbName\":\"zezivazurazir\"}]}}" \
  > "$work/etc/sysconf/fennservice-1.0.json"
echo '{}' > "$work/etc/dbconf.json"
echo '{"loggers":[{"name":"quillon/fenn","file_path":"fenn/fenn.log","level":"warn"}]}' > "$work/etc/log.json"
(cd "$work" && exec env -i PATH=/usr/bin:/bin APP_ROOT="$work" APP_NAME=fennservice APP_VERSION=1.0 PROCESS_NAME=fennservice \
   TMPDIR="$work/tmp" KAVRIN_DATA_DIR="$work/kavrin" CIPHER_ROOT="$work/keys" CIPHER_MASK_FILE="$work/keys/mask.bin" \
   fennservice.schemaroot="$work/schemas" "$build/fenn/fennservice" > "$work/out.txt" 2>&1 < /dev/null) &
pid=$!
for _ in $(seq 1 300); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "http://127.0.0.1:$port/dapo/dataprovider/healthcheck")" = "200" ] && break
  sleep 0.1
done
curl -sS --fail -F "file=@$build/tests/fenn/libraries/fenn_fixture_company.zip" \
  "http://127.0.0.1:$port/dapo/pubschema?appname=bench&appver=v" > /dev/null
sqlite3 "$("$build/platform/kavrinclient/kavrinadmin" --data-dir "$work/kavrin" path 127.0.0.1:1611)" \
  "with recursive n(i) as (select 1 union all select i + 1 from n where i < 200) insert into dept (id, name) select i, 'dept' || i from n;"

cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"query":"query ($n: Int) { dept(pagecond: {first: $n}, orderbycond: [{field: \\"id\\"}]) { data { id name } pageinfo { hasNextPage } } }","variables":{"n":20}}'
LUA
echo "fennservice on 127.0.0.1:$port, $conns connections, ${secs}s"
wrk -t 4 -c "$conns" -d "${secs}s" --latency -s "$work/post.lua" "http://127.0.0.1:$port/dapo/bench/graphql"
