#!/usr/bin/env bash
# The bound on the HTTP front's share of the paged query: what a minimal HTTP server costs per
# request on the same cores, with the same requests and a reply of the same length, against
# fennservice's own cost and the database's own work for one request.
#
#   bench/dataservice/floor.sh [seconds] [connections]
#
# (a) CPU per request (user + system from /proc/<pid>/stat over the run, all threads and all
#     processes of the server) of fennservice and of nginx answering "return 200" with the
#     body fennservice answers (run as our own process, daemon off, a temporary config), for
#     both request forms of split.sh (result cache on; defeated);
# (b) the database's own work for one request with the cache defeated: the statements
#     fennservice runs for it (db_floor.c), straight on SQLite on the same seeded file;
# (c) the bound: front+engine share >= (floor + engine) / (floor + engine + resolvers + database),
#     with the engine and resolvers at the costs split.sh measured (ENGINE_US, RESOLVERS_US; defaults:
#     the cache-defeated split of 2026-12-15 05:15 UTC) and at zero.
#
# Servers on cores $SERVER_CPUS (default 2,3), wrk on $WRK_CPUS (default 6,7), db_floor on the
# first server core. Needs nginx, wrk, sqlite3, cc with the SQLite headers, python3 and the build
# in $BUILD_DIR (default build/).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
secs="${1:-8}"
conns="${2:-8}"
server_cpus="${SERVER_CPUS:-2,3}"
wrk_cpus="${WRK_CPUS:-6,7}"
engine_us="${ENGINE_US:-11.1}"
resolvers_us="${RESOLVERS_US:-14.8}"
db_requests="${DB_REQUESTS:-100000}"
work="$(mktemp -d /tmp/fennfloor-XXXXXX)"
pid=""
ngx=""
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  [ -n "$ngx" ] && kill -TERM "$ngx" 2>/dev/null && wait "$ngx" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for f in /usr/sbin/nginx /usr/bin/wrk; do [ -x "$f" ] || { echo "floor: $f is missing (scripts/setup.sh)" >&2; exit 1; }; done
cc -O2 -o "$work/db_floor" "$here/db_floor.c" -lsqlite3

. "$here/bench_setup.sh"
tck="$(getconf CLK_TCK)"

# CPU ticks (user + system) of the processes given, all their threads.
ticks() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo "$t"; }
# measure <label> <lua> <pids...>: one wrk run; prints requests/s and CPU microseconds per request
# and leaves the latter in $cpu_us.
measure() {
  local label="$1" lua="$2" t0 t1 n rps
  shift 2
  t0="$(ticks "$@")"
  taskset -c "$wrk_cpus" wrk -t 2 -c "$conns" -d "${secs}s" -s "$lua" "$url" > "$work/wrk.txt"
  t1="$(ticks "$@")"
  n="$(awk '/requests in/ {print $1}' "$work/wrk.txt")"
  rps="$(awk '/Requests\/sec/ {print $2}' "$work/wrk.txt")"
  grep -q 'Non-2xx' "$work/wrk.txt" && { echo "floor: $label answered errors" >&2; cat "$work/wrk.txt" >&2; exit 1; }
  cpu_us="$(awk -v t=$((t1 - t0)) -v h="$tck" -v n="$n" 'BEGIN {printf "%.1f", t / h * 1e6 / n}')"
  printf '%-34s %9s requests/s  %6s us CPU per request\n' "$label" "$rps" "$cpu_us"
}

echo "servers on cores $server_cpus, wrk on cores $wrk_cpus, $conns connections, ${secs}s per run"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "== (a) CPU per request of the server process(es) =="
t0="$(ticks "$pid")"; sleep 2; t1="$(ticks "$pid")"
echo "fennservice idle: $(awk -v t=$((t1 - t0)) -v h="$tck" 'BEGIN {printf "%.1f", 100 * t / h / 2}') % of a core"
measure "fennservice, result cache on" "$work/cached.lua" "$pid"; fenn_on="$cpu_us"
measure "fennservice, cache defeated" "$work/uncached.lua" "$pid"; fenn_off="$cpu_us"

# The reply fennservice gives (the same 20 rows in both forms), answered by nginx as a fixed body.
curl -sS -o "$work/reply.json" -H 'Content-Type: application/json' \
  -d '{"query":"{ dept(pagecond: {first: 20}, orderbycond: [{field: \"id\"}]) { data { id name } pageinfo { hasNextPage } } }"}' "$url"
kill -TERM "$pid" && wait "$pid" 2>/dev/null || true
pid=""
grep -q "['\\\\\$]" "$work/reply.json" && { echo "floor: the reply holds characters nginx would read differently" >&2; exit 1; }
mkdir -p "$work/nginx/logs"
cat > "$work/nginx/nginx.conf" <<NGX
worker_processes $(taskset -c "$server_cpus" nproc);
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$port;
    location / { default_type "application/json; charset=UTF-8"; return 200 '$(cat "$work/reply.json")'; }
  }
}
NGX
taskset -c "$server_cpus" /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" > "$work/nginx/out.txt" 2>&1 &
ngx=$!
for _ in $(seq 1 100); do curl -s -o /dev/null --max-time 1 "$url" && break; sleep 0.1; done
got="$(curl -sS -o /dev/null -w '%{size_download}' -H 'Content-Type: application/json' -d '{}' "$url")"
[ "$got" = "$(stat -c %s "$work/reply.json")" ] || { echo "floor: nginx answered $got bytes" >&2; cat "$work/nginx/out.txt" >&2; exit 1; }
echo "(reply body: $got bytes from both servers)"
ngx_pids=("$ngx" $(pgrep -P "$ngx"))
measure "nginx return 200, cached.lua" "$work/cached.lua" "${ngx_pids[@]}"; floor_on="$cpu_us"
measure "nginx return 200, uncached.lua" "$work/uncached.lua" "${ngx_pids[@]}"; floor_off="$cpu_us"
kill -TERM "$ngx" && wait "$ngx" 2>/dev/null || true
ngx=""

echo
echo "== (b) the database's own work for one cache-defeated request (SELECT 1 + the page, on SQLite) =="
# Three rounds; the least CPU counts (a round sharing its core with other work costs more).
for round in 1 2 3; do taskset -c "${server_cpus%%[,-]*}" "$work/db_floor" "$db" "$db_requests"; done | tee "$work/db.txt"
db_us="$(awk 'NR == 1 || $4 < m {m = $4} END {print m}' "$work/db.txt")"

echo
echo "== (c) the bound on the front+engine share =="
# The goal counts the engine with the front, so the engine is in the numerator as well.
awk -v f="$floor_off" -v fo="$floor_on" -v e="$engine_us" -v r="$resolvers_us" -v d="$db_us" \
    -v fon="$fenn_on" -v foff="$fenn_off" 'BEGIN {
  printf "cache defeated, engine %.1f us and resolvers %.1f us as split.sh measured:\n", e, r
  printf "  front+engine share >= (%.1f + %.1f) / (%.1f + %.1f + %.1f + %.1f) = %.1f %%  (the front alone: %.1f %%)\n", f, e, f, e, r, d, 100 * (f + e) / (f + e + r + d), 100 * f / (f + e + r + d)
  printf "cache defeated, engine and resolvers at zero:\n"
  printf "  front+engine share >= %.1f / (%.1f + %.1f) = %.1f %%\n", f, f, d, 100 * f / (f + d)
  printf "under 25 %% needs engine < (resolvers + database) / 3 - floor = %.1f us (resolvers at %.1f us), %.1f us (resolvers at zero)\n", (r + d) / 3 - f, r, d / 3 - f
  printf "cache on (no statement runs): the floor is %.1f us of fennservice'"'"'s %.1f us; the share is %.1f %% or more whatever the engine costs\n", fo, fon, 100 * fo / fon
  printf "(fennservice, cache defeated: %.1f us per request; the floor is %.0f %% of it)\n", foff, 100 * f / foff
}'
echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
