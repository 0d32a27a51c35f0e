#!/usr/bin/env bash
# The work per request of one running gateway, by thread, over a wrk run that something else
# drives (another benchmark's script, for instance bench/tomcat/run.sh):
#
#   WRK_LOG=<file> bench/main_road/perthread.sh <gateway pid> [connections]
#
# Waits until a wrk run with that many connections (default 32) against the gateway's own port
# starts, counts with `perf stat --per-thread` until that wrk ends (task clock, context switches,
# system calls by kind: tracepoints, which do not slow the road the way strace does) and prints
# the figures per request, summed by thread name, with each thread's user and system time from
# /proc. Requests are counted from the gateway's access lines (one per answer) when its standard
# output is a file, around each window; else from the "requests in" line wrk appends to WRK_LOG
# when it ends (bench/tomcat/run.sh keeps its output in <its work directory>/wrk.log), else RPS
# (requests/s) times the counted seconds.
# The raw counts are kept as gateway-perthread-<connections>.csv in COUNT_KEEP (default /tmp).
#
# Also used by run.sh --counts: `perthread.sh --ticks <pid>` prints each thread name's user and
# system clock ticks; `perthread.sh --split <before> <after> <requests>` prints them per request;
# `perthread.sh --table <perf stat csv> <requests> <title>` prints perf's counts per request.
set -euo pipefail
# User and system time by thread name (digits folded) from /proc, in clock ticks.
ticks() { cat /proc/"$1"/task/*/stat 2> /dev/null | awk '{
    c = $0; sub(/^[0-9]+ \(/, "", c); sub(/\).*$/, "", c); gsub(/[0-9]+/, "N", c)
    n = split($0, f, ") "); split(f[n], r, " "); u[c] += r[12]; s[c] += r[13] }
  END { for (k in u) print k, u[k], s[k] }'; }
split_ticks() { # before-file after-file requests
  awk -v n="$3" -v hz="$(getconf CLK_TCK)" 'FNR == NR { u0[$1] = $2; s0[$1] = $3; next }
    { du = $2 - u0[$1]; ds = $3 - s0[$1]; U += du; S += ds
      if (du + ds > 0) printf "  %-16s user %6.1f us, system %6.1f us per request (/proc)\n", $1, du * 1e6 / hz / n, ds * 1e6 / hz / n }
    END { printf "  %-16s user %6.1f us, system %6.1f us per request (/proc)\n", "all", U * 1e6 / hz / n, S * 1e6 / hz / n }' "$1" "$2"; }
# The system calls of interest, by kind.
kinds="recvfrom sendto sendmsg read write epoll_wait epoll_ctl futex writev readv recvmsg"
perf_table() { # perf-stat-csv requests title: the counts per request, summed by thread name
  # Lines: "<comm>-<tid>,<value>,<unit>,<event>,...".
  awk -F, -v n="$2" -v title="$3" -v kinds="$kinds" '
    NF >= 4 && $2 ~ /^[0-9.]+$/ {
      t = $1; sub(/-[0-9]+$/, "", t); e = $4; sub(/^syscalls:sys_enter_/, "", e); sub(/^raw_syscalls:sys_enter$/, "syscalls", e)
      v[t, e] += $2; tot[e] += $2; names[t] = 1; evs[e] = 1 }
    END {
      printf "gateway, %s, per request (perf, by thread):\n", title
      printf "  %-16s %8s %8s %8s", "thread", "cpu-us", "ctxsw", "syscalls"
      split(kinds, ks, " ")
      for (i = 1; i in ks; i++) if (tot[ks[i]] / n >= 0.01) printf " %10s", ks[i]
      printf "\n"
      names["all"] = 1
      for (t in names) {
        if (t == "all") { for (e in evs) v[t, e] = tot[e] }
        if (v[t, "syscalls"] / n < 0.01 && t != "all") continue
        printf "  %-16s %8.1f %8.2f %8.2f", t, v[t, "task-clock"] * 1000 / n, v[t, "context-switches"] / n, v[t, "syscalls"] / n
        for (i = 1; i in ks; i++) if (tot[ks[i]] / n >= 0.01) printf " %10.2f", v[t, ks[i]] / n
        printf "\n"
      }
    }' "$1"; }
if [ "${1:-}" = "--ticks" ]; then ticks "$2"; exit 0; fi
if [ "${1:-}" = "--split" ]; then split_ticks "$2" "$3" "$4"; exit 0; fi
if [ "${1:-}" = "--table" ]; then perf_table "$2" "$3" "$4"; exit 0; fi
gw_pid="$1"
conns="${2:-32}"
port="$(ss -ltnpH 2> /dev/null | awk -v p="pid=$gw_pid," '$0 ~ p { n = split($4, a, ":"); print a[n]; exit }')"
[ -n "$port" ] || { echo "perthread: no listening port of process $gw_pid" >&2; exit 1; }
pattern="wrk .*-c$conns .*127\\.0\\.0\\.1:$port/"
while ! wrk_pid="$(pgrep -f "$pattern" | head -1)"; do sleep 0.05; done
# The gateway's access lines (one per answer) when its standard output is a file: the requests
# answered in the counted window.
gw_out="$(readlink /proc/"$gw_pid"/fd/1 || true)"
access_lines() { [ -f "$gw_out" ] && grep -c '^\[WEB\]' "$gw_out" || echo 0; }
seen="$(grep -c 'requests in' "${WRK_LOG:-/dev/null}" 2> /dev/null || true)"
seen="${seen:-0}"
out="$(mktemp)"
ev="task-clock,context-switches,raw_syscalls:sys_enter"
for k in $kinds; do ev="$ev,syscalls:sys_enter_$k"; done
p0="$(access_lines)"
perf stat --per-thread -x, -e "$ev" -p "$gw_pid" -o "$out" 2> /dev/null &
pf_pid=$!
sleep 1  # perf has attached
a0="$(access_lines)"
tick0="$(ticks "$gw_pid")"
start="$(date +%s.%N)"
while kill -0 "$wrk_pid" 2> /dev/null; do sleep 0.05; done
tick1="$(ticks "$gw_pid")"
sleep 0.2  # the last access lines reach the file
a1="$(access_lines)"
kill -INT "$pf_pid"
wait "$pf_pid" 2> /dev/null || true
sleep 0.2
p1="$(access_lines)"
secs="$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { print e - s }')"
n=""
if [ -n "${WRK_LOG:-}" ]; then
  # The caller appends wrk's output once wrk has ended: wait for that line.
  for _ in $(seq 1 100); do
    [ "$(grep -c 'requests in' "$WRK_LOG" 2> /dev/null || true)" -gt "$seen" ] && break
    sleep 0.05
  done
  n="$(awk '/requests in/ {r = $1} END {print r}' "$WRK_LOG" 2> /dev/null || true)"
fi
[ -n "$n" ] || n="$(awk -v r="${RPS:-0}" -v s="$secs" 'BEGIN { printf "%d", r * s }')"
# When the gateway's standard output is a file, its access lines (one per answer) counted around
# each window give that window's requests (perf's window starts after wrk's run has begun).
win=$((a1 - a0))
pwin=$((p1 - p0))
echo "perthread: wrk's run $n requests; answered while perf counted: $pwin; in the /proc window ($secs s): $win"
n_proc="$n"
[ "$win" -gt 0 ] && n_proc="$win"
[ "$pwin" -gt 0 ] && n="$pwin"
[ "$n" -gt 0 ] || { echo "perthread: no request count (set WRK_LOG or RPS)" >&2; cat "$out"; exit 1; }
cp "$out" "${COUNT_KEEP:-/tmp}/gateway-perthread-$conns.csv" 2> /dev/null || true
perf_table "$out" "$n" "$conns connections, $n requests in $(printf '%.1f' "$secs") s"
printf '%s\n' "$tick0" > "$out.t0"; printf '%s\n' "$tick1" > "$out.t1"
split_ticks "$out.t0" "$out.t1" "$n_proc"
rm -f "$out" "$out.t0" "$out.t1"
