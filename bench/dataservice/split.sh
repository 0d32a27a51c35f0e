#!/usr/bin/env bash
# Where one request's time goes: the paged query of http_bench.sh posted with wrk while perf samples
# fennservice (CPU clock, user and kernel, call chains by DWARF unwinding), each sample charged to
# the innermost layer on its stack (split_classify.py): HTTP front + GraphQL engine, resolvers,
# database. Run twice: with the result cache as shipped (the same arguments on every request) and
# with it defeated (a filter whose bound differs per request; the page stays the same 20 rows).
#
#   bench/dataservice/split.sh [seconds] [connections]
#
# fennservice runs on cores $SERVER_CPUS (default 2,3), wrk on $WRK_CPUS (default 6,7). Each mode
# is measured twice: first without perf (requests/s, p50, p99), then with perf attached.
# SPLIT_TOP=N also lists the N frames that decided the most samples.
# Needs perf (linux-perf), wrk, sqlite3, python3 and the build in $BUILD_DIR (default build/).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
secs="${1:-8}"
conns="${2:-8}"
server_cpus="${SERVER_CPUS:-2,3}"
wrk_cpus="${WRK_CPUS:-6,7}"
freq="${PERF_FREQ:-499}"
work="$(mktemp -d /tmp/fennsplit-XXXXXX)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. "$here/bench_setup.sh"
echo "fennservice on 127.0.0.1:$port (cores $server_cpus), wrk on cores $wrk_cpus, $conns connections, ${secs}s per run"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for mode in cached uncached; do
  echo
  if [ "$mode" = cached ]; then echo "== result cache on, as shipped (the same arguments on every request) =="
  else echo "== result cache defeated (a distinct filter bound per request) =="; fi
  taskset -c "$wrk_cpus" wrk -t 2 -c "$conns" -d "${secs}s" --latency -s "$work/$mode.lua" "$url" > "$work/wrk-$mode.txt"
  awk '/Requests\/sec/ {print "requests/s " $2} /^ +50%/ {print "p50 " $2} /^ +99%/ {print "p99 " $2}' "$work/wrk-$mode.txt" | paste -sd' '
  # The profiled run: perf attached for the middle of a second wrk run.
  taskset -c "$wrk_cpus" wrk -t 2 -c "$conns" -d "$((secs + 2))s" -s "$work/$mode.lua" "$url" > "$work/wrk-perf-$mode.txt" &
  wrkpid=$!
  sleep 1
  perf record -q -F "$freq" --call-graph dwarf,16384 -p "$pid" -o "$work/perf-$mode.data" -- sleep "$secs" 2> "$work/perf-$mode.err" || { cat "$work/perf-$mode.err" >&2; exit 1; }
  wait "$wrkpid"
  rps="$(awk '/Requests\/sec/ {print $2}' "$work/wrk-perf-$mode.txt")"
  echo "with perf attached: $rps requests/s (CPU per request below: samples / $freq Hz / (this rate x ${secs}s))"
  perf script -i "$work/perf-$mode.data" -F comm,tid,time,ip,sym,dso 2> /dev/null |
    python3 "$here/split_classify.py" "${SPLIT_TOP:-0}" "$freq" "$(awk -v r="$rps" -v s="$secs" 'BEGIN {print r * s}')"
done
echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
