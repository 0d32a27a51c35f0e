#!/usr/bin/env bash
# Instructions and system calls per request of webbench_server: counts that a loaded machine
# does not blur, for comparing builds where requests per second scatter.
#   bench/web/count.sh [BUILD_DIR]
# env: CORES=2 CONNS=32 DURATION=5 MODE=both (instructions | syscalls | both)
#      PROFILE=file: keep the callgrind profile of the measured run there (callgrind_annotate FILE)
#  - instructions: the server runs under callgrind; the counters are zeroed after a warm-up,
#    wrk runs DURATION s, the counters are dumped; instructions of the whole process / requests.
#  - syscalls: the server runs under `strace -c -f` during one wrk run; calls / requests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build-bench}"
cores="${CORES:-2}"
conns="${CONNS:-32}"
duration="${DURATION:-5}"
mode="${MODE:-both}"
bin="$build/bench/web/webbench_server"
[ -x "$bin" ] || { echo "no $bin (build it with bench/web/run.sh or cmake --target webbench_server)" >&2; exit 1; }

tmp="$(mktemp -d)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 600); do curl -s -o /dev/null "http://127.0.0.1:$1/hello" && return 0; sleep 0.1; done; return 1; }
# wrk's request count of a run, failing on non-2xx answers or socket errors other than none.
requests() { awk '/requests in/ {print $1} /Non-2xx/ {bad=1} END {if (bad) exit 1}'; }
load() { wrk -t2 -c"$conns" -d"${duration}s" "http://127.0.0.1:$1/hello"; }

if [ "$mode" = instructions ] || [ "$mode" = both ]; then
  port="$(free_port)"
  valgrind --tool=callgrind --callgrind-out-file="$tmp/cg.%p" --dump-instr=no "$bin" "$port" "$cores" \
    >"$tmp/server.log" 2>&1 &
  pid=$!
  wait_port "$port"
  wrk -t2 -c"$conns" -d2s "http://127.0.0.1:$port/hello" >/dev/null
  callgrind_control -z "$pid" >/dev/null 2>&1
  n="$(load "$port" | requests)"
  callgrind_control -d "$pid" >/dev/null 2>&1
  kill -INT "$pid"; wait "$pid" 2>/dev/null || true; pid=""
  # the dump after zeroing: the file with the highest part number
  f="$(ls -v "$tmp"/cg.*.* 2>/dev/null | tail -1)"
  [ -n "${PROFILE:-}" ] && cp "$f" "$PROFILE"
  ir="$(awk '/^(summary|totals):/ {print $2; exit}' "$f")"
  python3 -c "import sys; ir,n=int(sys.argv[1]),int(sys.argv[2]); print(f'instructions: {ir} over {n} requests = {ir/n:.0f} per request')" "$ir" "$n"
fi

if [ "$mode" = syscalls ] || [ "$mode" = both ]; then
  port="$(free_port)"
  "$bin" "$port" "$cores" >"$tmp/server2.log" 2>&1 &
  pid=$!
  wait_port "$port"
  # -f with -p attaches every thread of the process
  strace -c -f -q -o "$tmp/strace.txt" -p "$pid" 2>/dev/null &
  spid=$!
  sleep 1
  n="$(load "$port" | requests)"
  kill -INT "$spid"; wait "$spid" 2>/dev/null || true
  python3 - "$tmp/strace.txt" "$n" <<'PY'
import sys
n = int(sys.argv[2])
rows = []
for line in open(sys.argv[1]):
    p = line.split()
    if len(p) >= 5 and p[0][0].isdigit() and p[-1] != "total":
        calls = int(p[3]); name = p[-1]
        rows.append((calls, name))
total = sum(c for c, _ in rows)
print(f"system calls: {total} over {n} requests = {total/n:.3f} per request")
for c, name in sorted(rows, reverse=True)[:6]:
    print(f"  {name}: {c/n:.3f}")
PY
fi
