#!/usr/bin/env bash
# A Tomcat module under load, against the same Tomcat's own connector:
#   road:   wrk → gateway → gateway socket → Java side in the worker's JVM → Tomcat connector → servlet
#   direct: wrk → Tomcat connector (the same Tomcat, the same servlet)
# Prints requests/s and median latency of both and the ratio road/direct (goal: at least 0.5);
# then the bound of one request at a time: the latency of one connection on each path, and the
# ceiling 1/round-trip of the road beside the road's throughput at N connections; and the CPU
# each program spends per request (gateway, modhost master, worker with the JVM and Tomcat).
#
#   bench/tomcat/run.sh [--duration S] [--connections N] [--no-build]
#   environment: SERVER_CPUS (0-3), CLIENT_CPUS (4-7), BUILD_DIR, GW_LOG_LEVEL (info),
#                MH_LOG_LEVEL (3: Info), FLOOR_THREADS ("1 4": requests in flight of the replay
#                floor), FLOOR_ONLY (1: only the replay floor, no wrk runs), CONNECTOR_ATTRS (attributes
#                added to the fixture's HTTP connector; the replay connector takes them over),
#                MODHOST_BIN (another modhost build, e.g. to alternate replay-connector settings),
#                GATEWAY_BIN (another gateway build, e.g. to alternate two gateways run by run),
#                PROFILE (a file: perf record of the gateway over the road run at N connections,
#                PROFILE_EVENTS its options, default "-e cpu-clock -g")
#
# Loopback only; everything started here is stopped at the end.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"

duration=10
connections=32
no_build=0
trace=0
build="${BUILD_DIR:-$root/build}"
server_cpus="${SERVER_CPUS:-0-3}"
client_cpus="${CLIENT_CPUS:-4-7}"
gw_log_level="${GW_LOG_LEVEL:-info}"   # the gateway's log level (shipped: info)
mh_log_level="${MH_LOG_LEVEL:-3}"      # modhost's DevLogLevel (3: Info)
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) duration="$2"; shift 2 ;;
    --connections) connections="$2"; shift 2 ;;
    --no-build) no_build=1; shift ;;
    --trace) trace=1; shift ;;
    *) echo "usage: $0 [--duration S] [--connections N] [--no-build] [--trace]" >&2; exit 2 ;;
  esac
done

if [ "$no_build" != "1" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
  cmake --build "$build" -j 4 --target gateway modhost tomcatuds tomcat_fixture_app
fi
gateway_bin="${GATEWAY_BIN:-$build/gateway/bin/gateway}"
modhost_bin="${MODHOST_BIN:-$build/modhost/modhost}"
uds_home="${TOMCATUDS_HOME:-$build/platform/tomcatuds}"
fixture_jar="$build/tests/tomcat/fixture.jar"
for f in "$gateway_bin" "$modhost_bin" "$uds_home/lib/tomcatuds.jar" "$fixture_jar" /usr/bin/wrk /usr/share/tomcat10/bin/bootstrap.jar; do
  [ -e "$f" ] || { echo "bench: $f is missing" >&2; exit 1; }
done

work="$(mktemp -d /tmp/tcbench-XXXXXX)"
app="tcbench-$$"
pids=()
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
stop_all() {
  local p
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  pids=()
}
trap 'stop_all; rm -rf "$work"; rm -f /tmp/uds-modhost-inner-$app /tmp/udsgateway-$app' EXIT

port="$(free_port)"
tport="$(free_port)"
approot="$work/gw" home="$work/modhost" troot="$work/root" loc="$work/loc"
mkdir -p "$approot/bin" "$approot/configs" "$approot/etc/sysconf" "$approot/pub/vandscheduler" "$approot/tmp" \
         "$home/conf" "$work/logs" "$troot/lib" "$troot/etc"
cp -r tests/tomcat/conf "$troot/conf"
if [ -n "${CONNECTOR_ATTRS:-}" ]; then
  # Attributes of the users' connector: the direct path's, and taken over by the replay connector.
  sed -i "s|protocol=\"HTTP/1.1\"|protocol=\"HTTP/1.1\" $CONNECTOR_ATTRS|" "$troot/conf/server.xml"
  grep -q "$CONNECTOR_ATTRS" "$troot/conf/server.xml" || { echo "bench: CONNECTOR_ATTRS not placed" >&2; exit 1; }
fi
web="$loc/vand/repository/web1@1.0/web1"
mkdir -p "$web/WEB-INF/lib" "$web/web1"
cp "$fixture_jar" "$web/WEB-INF/lib/"
echo "hello" > "$web/web1/hello.txt"
cat > "$web/WEB-INF/web.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<web-app xmlns="https://jakarta.ee/xml/ns/jakartaee" version="5.0" metadata-complete="true">
  <servlet><servlet-name>echo</servlet-name><servlet-class>fixture.EchoServlet</servlet-class>
    <init-param><param-name>module</param-name><param-value>web1</param-value></init-param></servlet>
  <servlet-mapping><servlet-name>echo</servlet-name><url-pattern>/web1/echo/*</url-pattern></servlet-mapping>
  <servlet><servlet-name>health</servlet-name><servlet-class>fixture.HealthServlet</servlet-class></servlet>
  <servlet-mapping><servlet-name>health</servlet-name><url-pattern>/rest/xapp/web1/healthcheck</url-pattern></servlet-mapping>
</web-app>
XML
vmargs="vmArgs->-Xmx512m -Dcatalina.home=/usr/share/tomcat10 -Dcatalina.base=\${CATALINA_BASE} -Dtomcatuds.home=$uds_home -Dtomcatuds.port=$tport -Djava.class.path=/usr/share/tomcat10/bin/bootstrap.jar:/usr/share/tomcat10/bin/tomcat-juli.jar:/usr/share/java/commons-daemon.jar${EXTRA_VMARGS:+ $EXTRA_VMARGS}"
echo "{\"processes\":{\"gateway-1\":{\"local\":{\"ip\":\"127.0.0.1\",\"port\":$port,\"protocol\":\"http\"},\"IR\":{\"ip\":\"127.0.0.1\",\"port\":9}}}}" \
  > "$approot/etc/sysconf/$app-1.0.json"
printf 'app:\n  %s:\n    "1.0":\n      - description: bench\n        mods:\n          web1:\n            urlpatterns: [/web1]\n            version: "1.0"\n            location: %s\n            type: TOMCAT\n            vmArgs: "%s"\n' \
  "$app" "$loc" "$vmargs" > "$approot/pub/vandscheduler/application.yaml"
sed "s/\"level\": *\"[a-z]*\"/\"level\": \"$gw_log_level\"/" "$build/gateway/configs/log.json" > "$approot/configs/log.json"
echo '{"gatewayRetryDelayMs":200,"moduleHealthCheckInterval":100}' > "$home/conf/container.json"
echo "{\"DevLogLevel\":$mh_log_level,\"LogBufferWriteRate\":1,\"LogBufferNum\":100,\"MaxFileSize\":20,\"MaxFileNum\":20}" > "$home/conf/containerlog.json"

(cd "$approot/bin" && exec env -i PATH=/usr/bin:/bin APP_ROOT="$approot" APP_NAME="$app" APP_VERSION=1.0 \
   PROCESS_NAME=gateway TMPDIR="$approot/tmp" APP_RUNNING_MODE=local \
   setsid taskset -c "$server_cpus" "$gateway_bin" > "$work/gateway.out" 2>&1 < /dev/null) &
pids+=("$!")
for _ in $(seq 1 100); do curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/" && break; sleep 0.1; done
(cd "$home" && exec env -i PATH=/usr/bin:/bin APP_NAME="$app" MODHOST_HOME="$home" _APP_LOG_DIR="$work/logs" APP_ROOT="$troot" \
   setsid taskset -c "$server_cpus" "$modhost_bin" > "$work/modhost.out" 2>&1 < /dev/null) &
pids+=("$!")
# Ready once a request has travelled the whole road (the first one starts the JVM and Tomcat).
ok=0
for _ in $(seq 1 60); do
  if [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 60 "http://127.0.0.1:$port/web1/echo/warm")" = "200" ]; then ok=1; break; fi
  sleep 0.5
done
[ "$ok" = "1" ] || { echo "bench: the road did not answer" >&2; tail -n 30 "$work/gateway.out" "$work/modhost.out" >&2; exit 1; }

# CPU time (user + system, clock ticks) of the gateway, the modhost master and its workers.
gw_pid="${pids[0]}"
mh_pid="${pids[1]}"
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
cpu_snapshot() { # -> "<gateway> <master> <workers>"
  local w=0 p
  for p in $(pgrep -g "$mh_pid"); do
    [ "$p" = "$mh_pid" ] || w=$((w + $(ticks "$p")))
  done
  echo "$(ticks "$gw_pid") $(ticks "$mh_pid") $w"
}
# CPU ticks of the gateway's and the workers' threads, one "<program>:<thread> <tid> <ticks>" line
# each (names with digits folded: "HttpClient-1-Worker-3" counts as "HttpClient-N-Worker-N"). One
# read of each thread's stat, no process per thread: the snapshot has to be quick, so that threads
# that end soon after the run (idle ones timing out) are still seen.
thread_snapshot() {
  local p who
  for p in "$gw_pid" $(pgrep -g "$mh_pid"); do
    who=worker; [ "$p" = "$gw_pid" ] && who=gateway; [ "$p" = "$mh_pid" ] && who=master
    cat /proc/"$p"/task/*/stat 2> /dev/null | awk -v who="$who" '{
      r = 0; for (k = length($0); k > 0; k--) if (substr($0, k, 1) == ")") { r = k; break }
      name = substr($0, index($0, "(") + 1, r - index($0, "(") - 1); gsub(/ /, "_", name); gsub(/[0-9]+/, "N", name)
      split(substr($0, r + 2), f, " "); print who ":" name, $1, f[12] + f[13] }'
  done
}
hz="$(getconf CLK_TCK)"
n_server_cpus="$(taskset -c "$server_cpus" nproc)"

# One wrk run: "<requests/s> <p50 ms> <non-2xx> <gateway µs> <master µs> <worker µs> <server cores busy>"
# (CPU per request of each program over the run).
wrk_run() { # url connections
  local out before after
  before="$(cpu_snapshot)"
  out="$(taskset -c "$client_cpus" wrk -t"$(( $2 < 4 ? $2 : 4 ))" -c"$2" -d"$duration"s --latency --timeout 10s "$1")"
  after="$(cpu_snapshot)"
  echo "$out" >> "$work/wrk.log"
  echo "$out" | awk -v before="$before" -v after="$after" -v hz="$hz" -v d="$duration" '
    function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
    /^ *50%/ { p50 = ms($2) } /^Requests\/sec/ { rps = $2 } /Non-2xx/ { bad = $NF } / requests in / { n = $1 }
    END {
      split(before, b, " "); split(after, a, " ")
      for (i = 1; i <= 3; i++) us[i] = n > 0 ? (a[i] - b[i]) * 1e6 / hz / n : 0
      busy = (a[1] - b[1] + a[2] - b[2] + a[3] - b[3]) / hz / d
      printf "%s %.3f %s %.0f %.0f %.0f %.2f\n", rps, p50, (bad == "" ? 0 : bad), us[1], us[2], us[3], busy }'
}
direct="http://127.0.0.1:$tport/web1/echo/x"
road="http://127.0.0.1:$port/web1/echo/x"
# Warm both paths (JIT), then measure.
taskset -c "$client_cpus" wrk -t2 -c8 -d3s "$direct" > /dev/null
taskset -c "$client_cpus" wrk -t2 -c8 -d3s "$road" > /dev/null
if [ "${FLOOR_ONLY:-0}" != "1" ]; then
read -r d1_rps d1_p50 d1_bad _ _ _ _ <<< "$(wrk_run "$direct" 1)"
read -r r1_rps r1_p50 r1_bad _ _ _ _ <<< "$(wrk_run "$road" 1)"
read -r d_rps d_p50 d_bad d_gw d_ma d_wo d_busy <<< "$(wrk_run "$direct" "$connections")"
fi
# --trace: one second in the middle of the road run recorded with perf (scheduler events on the
# server cores; read/write/epoll system calls of the gateway and of the worker's Java-side and
# connector threads), CLOCK_MONOTONIC time stamps, then broken down per pull cycle by cycle.py.
trace_prepare() { # -> $work/trace.comm ("<tid> <name>"), $work/trace.filter
  local p
  for p in "$gw_pid" $(pgrep -g "$mh_pid"); do
    [ "$p" = "$mh_pid" ] && continue
    # "/proc/<pid>/task/<tid>/comm:<name>" of the threads still there
    grep -H . /proc/"$p"/task/*/comm 2> /dev/null | awk -v gw="$([ "$p" = "$gw_pid" ] && echo 1)" '{
        i = index($0, "/comm:"); n = substr($0, 1, i - 1); sub(/.*\//, "", n); name = substr($0, i + 6)
        gsub(/ /, "_", name); if (gw || name ~ /^(tomcatuds|http-nio)/) print n, name }'
  done > "$work/trace.comm"
  echo "($(awk '{ printf "%scommon_pid == %s", (NR > 1 ? " || " : ""), $1 }' "$work/trace.comm")) && (id == 0 || id == 1 || id == 19 || id == 20 || id == 44 || id == 45 || id == 46 || id == 47 || id == 232 || id == 281 || id == 441 || id == 202)" > "$work/trace.filter"
}
trace_record() {
  local p
  sleep $((duration / 2))
  perf record -q -k mono -m 8M -a -C "$server_cpus" -o "$work/perf.data" -e sched:sched_switch -e sched:sched_waking \
    -e raw_syscalls:sys_enter --filter "$(cat "$work/trace.filter")" \
    -e raw_syscalls:sys_exit --filter "$(cat "$work/trace.filter")" -- sleep 1 \
    > "$work/perf.out" 2>&1 || echo "bench: perf record failed: $(tail -2 "$work/perf.out")" >&2
  ss -xn > "$work/trace.ss"
  for p in "$gw_pid" $(pgrep -g "$mh_pid"); do ls -l /proc/"$p"/fd 2>/dev/null | sed "s/^/$p /"; done > "$work/trace.fd"
}
if [ "${FLOOR_ONLY:-0}" != "1" ]; then
[ "$trace" = "1" ] && trace_prepare
thread_snapshot > "$work/threads.before"
[ "$trace" = "1" ] && { trace_record & trace_pid=$!; }
# COUNTS=1: context switches and system calls of the worker and the gateway over the road run
# (perf stat), per request: counts that a loaded machine moves far less than CPU time.
if [ "${COUNTS:-0}" = "1" ]; then
  counted_worker="$(pgrep -g "$mh_pid" | grep -v "^$mh_pid\$" | head -1)"
  perf stat -x, --per-thread -e context-switches,raw_syscalls:sys_enter -p "$counted_worker" -o "$work/counts.worker" -- sleep "$duration" &
  counts_pids=("$!")
  perf stat -x, --per-thread -e context-switches,raw_syscalls:sys_enter -p "$gw_pid" -o "$work/counts.gateway" -- sleep "$duration" &
  counts_pids+=("$!")
fi
if [ -n "${PROFILE:-}" ]; then
  # shellcheck disable=SC2086  # PROFILE_EVENTS: perf record options (default: cpu-clock, call graphs)
  perf record -q ${PROFILE_EVENTS:--e cpu-clock -g} -p "$gw_pid" -o "$PROFILE" -- sleep "$duration" > /dev/null 2>&1 &
  profile_pid=$!
fi
read -r r_rps r_p50 r_bad r_gw r_ma r_wo r_busy <<< "$(wrk_run "$road" "$connections")"
if [ "${COUNTS:-0}" = "1" ]; then
  wait "${counts_pids[@]}" || true
fi
[ -n "${PROFILE:-}" ] && { wait "$profile_pid" || true; }
thread_snapshot > "$work/threads.after"
[ "$trace" = "1" ] && wait "$trace_pid"
fi
# The replay's floor: ReplayFloor.java sends what the Java side sends, straight to the replay
# connector's socket and to the TCP connector, FLOOR_THREADS (default 1 and 4) requests in flight;
# the worker's CPU per request (Tomcat's connector and the servlet) and the sender's.
worker_pid="$(pgrep -g "$mh_pid" | grep -v "^$mh_pid\$" | head -1)"
replay_sock="$troot/vand/$worker_pid/tomcatuds.sock"
floor_lines=()
if [ -S "$replay_sock" ]; then
  for fthreads in ${FLOOR_THREADS:-1 4}; do
    for where in "$replay_sock" "$tport"; do
      before="$(ticks "$worker_pid")"
      read -r fn fcpu <<< "$(taskset -c "$client_cpus" java "$root/bench/tomcat/ReplayFloor.java" "$where" "$fthreads" "$duration" /web1/echo/x)"
      after="$(ticks "$worker_pid")"
      kind=uds; [ "$where" = "$tport" ] && kind=tcp
      floor_lines+=("$(awk -v k="$kind" -v t="$fthreads" -v n="$fn" -v c="$fcpu" -v b="$before" -v a="$after" -v hz="$hz" -v d="$duration" \
        'BEGIN { printf "  %-4s %2d in flight: %9.0f requests/s, worker %5.1f us/request, sender %5.1f us/request", k, t, n / d, (a - b) * 1e6 / hz / n, c / 1000 / n }')")
    done
  done
fi
if [ "${FLOOR_ONLY:-0}" != "1" ]; then
echo "servers on cores $server_cpus, wrk on cores $client_cpus; $duration s per run; gateway log level $gw_log_level, modhost $mh_log_level"
printf '%-8s %6s %12s %8s %7s %14s %12s %13s %12s\n' path conns "requests/s" "p50 ms" non2xx "gateway µs/req" "master µs/req" "worker µs/req" "cores busy"
printf '%-8s %6s %12s %8s %7s\n' direct 1 "$d1_rps" "$d1_p50" "$d1_bad"
printf '%-8s %6s %12s %8s %7s\n' road 1 "$r1_rps" "$r1_p50" "$r1_bad"
printf '%-8s %6s %12s %8s %7s %14s %12s %13s %12s\n' direct "$connections" "$d_rps" "$d_p50" "$d_bad" "$d_gw" "$d_ma" "$d_wo" "$d_busy/$n_server_cpus"
printf '%-8s %6s %12s %8s %7s %14s %12s %13s %12s\n' road "$connections" "$r_rps" "$r_p50" "$r_bad" "$r_gw" "$r_ma" "$r_wo" "$r_busy/$n_server_cpus"
awk -v r="$r_rps" -v d="$d_rps" -v r1="$r1_rps" -v d1p="$d1_p50" -v r1p="$r1_p50" -v gw="$r_gw" -v ma="$r_ma" -v wo="$r_wo" -v dwo="$d_wo" -v n="$n_server_cpus" 'BEGIN {
  printf "ratio road/direct requests/s: %.3f (goal >= 0.5)\n", r / d
  printf "one connection: the road adds %.3f ms to the direct median (%.3f -> %.3f ms)\n", r1p - d1p, d1p, r1p
  printf "one request at a time through the road (1/round-trip): at most %.0f requests/s; the road at N connections reaches %.0f = %.2f x that\n", r1, r, r / r1
  printf "CPU per request on the road: %.0f us (gateway %.0f, master %.0f, worker %.0f; the worker spends %.0f us more than for a direct request)\n", gw + ma + wo, gw, ma, wo, wo - dwo
  printf "CPU ceiling of the road on %d server cores: %.0f requests/s\n", n, n * 1e6 / (gw + ma + wo) }'
echo "threads of the gateway and the worker on the road at $connections connections: CPU µs per request, share of one core"
# By thread: what each thread alive at the end spent during the run (threads started meanwhile
# count from zero; a thread that ended meanwhile is not counted), summed by name.
awk -v hz="$hz" -v rps="$r_rps" -v d="$duration" '
  FNR == NR { before[$2] = $3; next }
  { s[$1] += $3 - before[$2] }
  END { for (k in s) { us = s[k] * 1e6 / hz / (rps * d); if (us >= 1) printf "  %-32s %6.0f %6.2f\n", k, us, us * rps / 1e6 } }' \
  "$work/threads.before" "$work/threads.after" | sort -k2,2nr
fi
if [ "${COUNTS:-0}" = "1" ]; then
  echo "per request on the road at $connections connections (perf stat over the run):"
  n_road="$(awk -v r="$r_rps" -v d="$duration" 'BEGIN { print r * d }')"
  # Both programs' counts are per thread ("<name>-<tid>,<count>,,<event>,..."): summed, and by name.
  for who in worker gateway; do
    awk -F, -v who="$who" -v n="$n_road" '
      $4 == "context-switches" || $4 == "raw_syscalls:sys_enter" {
        name = $1; sub(/-[0-9]+$/, "", name); gsub(/ /, "_", name); gsub(/[0-9]+/, "N", name)
        v = ($2 ~ /^[0-9]+$/) ? $2 : 0
        if ($4 == "context-switches") { cs += v; tcs[name] += v } else { sc += v; tsc[name] += v }
      }
      END {
        printf "  %-8s %6.2f context switches, %6.2f system calls\n", who, cs / n, sc / n
        for (k in tsc) if ((tcs[k] + tsc[k]) / n >= 0.05) printf "    %-30s %6.2f context switches, %6.2f system calls\n", k, tcs[k] / n, tsc[k] / n
      }' "$work/counts.$who"
  done
fi
if [ "${#floor_lines[@]}" -gt 0 ]; then
  echo "replay floor (requests as the Java side writes them, straight to Tomcat's connectors):"
  printf '%s\n' "${floor_lines[@]}"
fi
if [ "$trace" = "1" ] && [ -s "$work/perf.data" ]; then
  perf script -i "$work/perf.data" -F tid,cpu,time,event,trace --ns > "$work/trace.txt" 2> /dev/null
  perf report -i "$work/perf.data" --stats 2> /dev/null | awk '/LOST/ && $NF > 0 { print "trace: " $0 }'
  python3 "$root/bench/tomcat/cycle.py" --work "$work" --gateway "$gw_pid" --cpus "$server_cpus"
  if [ -n "${TRACE_KEEP:-}" ]; then cp "$work"/trace.* "$TRACE_KEEP"/; fi
fi
