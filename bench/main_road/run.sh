#!/usr/bin/env bash
# The main road under load, side by side with nginx:
#   A: wrk → gateway → gateway socket → modhost worker → echo C module → back
#   B: wrk → nginx (proxy) → Unix-domain socket, keep-alive → nginx (upstream answering a fixed body)
# Both servers pinned to the same cores (SERVER_CPUS), wrk to others (CLIENT_CPUS).
# Then: the same road at the shipped log levels, two modules in one worker, four modules in two
# workers, and 10,000 and 100,000 requests held by a module that does not answer (the slow module
# with a long sleep): the gateway's resident memory and thread count. Each goal is printed beside
# its figure.
#
#   bench/main_road/run.sh [--duration S] [--connections N] [--hold N] [--no-build] [--counts]
#   --counts: only the gateway's work per request on the road, in counts that do not depend on
#   the machine's load (system calls, empty reads, context switches, heap calls; COUNT_CONNECTIONS
#   connections, 1 by default), then exit
#   environment: SERVER_CPUS (0-3), CLIENT_CPUS (4-7), BUILD_DIR,
#                GW_LOG_LEVEL / MH_LOG_LEVEL: quiet levels of the main runs (warn / 4),
#                GW_SHIPPED_LEVEL / MH_SHIPPED_LEVEL: shipped levels of the log run (info / 3),
#                HOLD_MAX (100000: the larger number of held requests; 0 skips that phase)
#
# Loopback only; every phase is bounded in time; everything started here is stopped at the end.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"

duration=10
connections=64
hold=10000
no_build=0
counts=0
build="${BUILD_DIR:-$root/build}"
server_cpus="${SERVER_CPUS:-0-3}"
gw_log_level="${GW_LOG_LEVEL:-warn}"           # the gateway's log level in the main runs
mh_log_level="${MH_LOG_LEVEL:-4}"              # modhost's DevLogLevel in the main runs (4: Warn)
gw_shipped_level="${GW_SHIPPED_LEVEL:-info}"   # shipped: info
mh_shipped_level="${MH_SHIPPED_LEVEL:-3}"      # shipped: 3 (Info)
client_cpus="${CLIENT_CPUS:-4-7}"
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) duration="$2"; shift 2 ;;
    --connections) connections="$2"; shift 2 ;;
    --hold) hold="$2"; shift 2 ;;
    --no-build) no_build=1; shift ;;
    --counts) counts=1; shift ;;
    *) echo "usage: $0 [--duration S] [--connections N] [--hold N] [--no-build] [--counts]" >&2; exit 2 ;;
  esac
done
n_server_cpus="$(taskset -c "$server_cpus" nproc)"

if [ "$no_build" != "1" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
  cmake --build "$build" -j "$(nproc)" --target gateway modhost cmod_sample_modules
fi
gateway_bin="$build/gateway/bin/gateway"
modhost_bin="$build/modhost/modhost"
libdir="$build/tests/modules/lib"
for f in "$gateway_bin" "$modhost_bin" "$libdir/libecho.so" "$libdir/libslow.so" /usr/sbin/nginx /usr/bin/wrk; do
  [ -e "$f" ] || { echo "bench: $f is missing" >&2; exit 1; }
done

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
work="$(mktemp -d /tmp/mrbench-XXXXXX)"
pids=()
gw_env=""   # extra gateway environment of the next start_road
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
stop_all() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 1 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$p" 2>/dev/null || true
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  pids=()
}
trap 'stop_all; rm -rf "$work"; rm -f /tmp/uds-modhost-inner-mrbench-$$ /tmp/udsgateway-mrbench-$$' EXIT

# Starts gateway + modhost for application $1 hosting the modules $2 (C_MODULE at $libdir, each at
# "/<name>"; the first is the probe) on port $3;
# extra modhost environment in $4. Sets gw_pid, mh_pid.
start_road() {
  local app="$1" mod="$2" port="$3" extra="${4:-}"
  local gwl="${ROAD_GW_LEVEL:-$gw_log_level}" mhl="${ROAD_MH_LEVEL:-$mh_log_level}" mods="${ROAD_LIBDIR:-$libdir}"
  local approot="$work/$app/app" home="$work/$app/modhost"
  mkdir -p "$approot/bin" "$approot/configs" "$approot/etc/sysconf" "$approot/pub/vandscheduler" "$approot/tmp" \
           "$home/conf" "$work/$app/logs"
  echo "{\"processes\":{\"gateway-1\":{\"local\":{\"ip\":\"127.0.0.1\",\"port\":$port,\"protocol\":\"http\"},\"IR\":{\"ip\":\"127.0.0.1\",\"port\":9}}}}" \
    > "$approot/etc/sysconf/$app-1.0.json"
  {
    printf 'app:\n  %s:\n    "1.0":\n      - description: bench\n        mods:\n' "$app"
    for m in $mod; do
      printf '          %s:\n            urlpatterns: [/%s]\n            version: "1.0"\n            location: %s\n            type: C_MODULE\n' \
        "$m" "$m" "$mods"
    done
  } > "$approot/pub/vandscheduler/application.yaml"
  # The shipped log configuration of the gateway (level info), at GW_LOG_LEVEL when set.
  sed "s/\"level\": *\"[a-z]*\"/\"level\": \"$gwl\"/" "$build/gateway/configs/log.json" > "$approot/configs/log.json"
  echo "{\"gatewayRetryDelayMs\":200${ROAD_CONTAINER_EXTRA:-}}" > "$home/conf/container.json"
  echo "{\"DevLogLevel\":$mhl,\"LogBufferWriteRate\":1,\"LogBufferNum\":100,\"MaxFileSize\":20,\"MaxFileNum\":20}" > "$home/conf/containerlog.json"
  (cd "$approot/bin" && exec env -i PATH=/usr/bin:/bin APP_ROOT="$approot" APP_NAME="$app" APP_VERSION=1.0 \
     PROCESS_NAME=gateway TMPDIR="$approot/tmp" APP_RUNNING_MODE=local $gw_env \
     setsid taskset -c "$server_cpus" "$gateway_bin" > "$work/$app/gateway.out" 2>&1 < /dev/null) &
  gw_pid=$!; pids+=("$gw_pid")
  (cd "$home" && exec env -i PATH=/usr/bin:/bin APP_NAME="$app" MODHOST_HOME="$home" _APP_LOG_DIR="$work/$app/logs" $extra \
     setsid taskset -c "$server_cpus" "$modhost_bin" > "$work/$app/modhost.out" 2>&1 < /dev/null) &
  mh_pid=$!; pids+=("$mh_pid")
  # Ready: the gateway answers "/"; with the echo module, a request has travelled the whole road.
  local probe="http://127.0.0.1:$port/"
  [ "${mod%% *}" = "echo" ] && probe="http://127.0.0.1:$port/echo/warm"
  for _ in $(seq 1 300); do
    if curl -s -o /dev/null --max-time 2 "$probe"; then return 0; fi
    sleep 0.1
  done
  echo "bench: the road for $app did not answer within 30 s" >&2
  tail -n 20 "$work/$app/gateway.out" "$work/$app/modhost.out" >&2
  exit 1
}

# wrk summary: "<requests/s> <p50 ms> <p99 ms>"
wrk_run() { # url connections threads duration
  local out
  out="$(taskset -c "$client_cpus" wrk -t"$3" -c"$2" -d"$4"s --latency --timeout 10s "$1")"
  echo "$out" >> "$work/wrk.log"
  echo "$out" | awk '
    function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
    /^ *50%/ { p50 = ms($2) } /^ *99%/ { p99 = ms($2) } /^Requests\/sec/ { rps = $2 }
    /Non-2xx/ { bad = $NF }
    END { printf "%s %.3f %.3f %s\n", rps, p50, p99, (bad == "" ? 0 : bad) }'
}

# CPU time (user + system) of a process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
clk_tck="$(getconf CLK_TCK)"
# The worker processes of the master $1 (its children), space-separated.
workers_of() { pgrep -P "$1" | tr '\n' ' '; }
sum_ticks() { local t=0 p; for p in "$@"; do t=$((t + $(cpu_ticks "$p"))); done; echo "$t"; }

# --- A: the main road with the echo module.
app="mrbench-$$"
port_a="$(free_port)"
start_road "$app" echo "$port_a"
url_a="http://127.0.0.1:$port_a/echo/bench?x=1"
body_len="$(curl -s "$url_a" | wc -c)"

if [ "$counts" = "1" ]; then
  # The gateway's work per request, counted over fixed wrk runs (each a fresh count).
  cc="${COUNT_CONNECTIONS:-1}"
  wrk_total() { # url connections duration: the number of requests answered
    taskset -c "$client_cpus" wrk -t1 -c"$2" -d"$3"s --timeout 10s "$1" | awk '/requests in/ {print $1}'; }
  # Context switches of every thread: voluntary (a thread waits: each is a wake-up later) and
  # involuntary (taken off its core: depends on the machine's load).
  ctx_sum() { cat /proc/"$1"/task/*/status 2>/dev/null | awk -v k="$2" '$1 == k {s += $2} END {print s}'; }
  wrk_total "$url_a" "$cc" 2 > /dev/null
  v0="$(ctx_sum "$gw_pid" voluntary_ctxt_switches:)"; i0="$(ctx_sum "$gw_pid" nonvoluntary_ctxt_switches:)"
  n="$(wrk_total "$url_a" "$cc" "$duration")"
  v1="$(ctx_sum "$gw_pid" voluntary_ctxt_switches:)"; i1="$(ctx_sum "$gw_pid" nonvoluntary_ctxt_switches:)"
  awk -v n="$n" -v v="$((v1 - v0))" -v i="$((i1 - i0))" 'BEGIN {
    printf "gateway, %s connection(s): %d requests: %.2f voluntary + %.2f involuntary context switches per request\n", "'"$cc"'", n, v / n, i / n }'
  # CPU time per request at COUNT_BUSY_CONNECTIONS (64) connections: the one figure here that
  # depends on the machine's load (compare binaries in turn, at the same load).
  cpu_ticks_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }
  t0="$(cpu_ticks_of "$gw_pid")"; n="$(wrk_total "$url_a" "${COUNT_BUSY_CONNECTIONS:-64}" "$duration")"; t1="$(cpu_ticks_of "$gw_pid")"
  awk -v n="$n" -v t="$((t1 - t0))" -v hz="$(getconf CLK_TCK)" 'BEGIN {
    printf "gateway, %s connections: %d requests: %.1f us of CPU per request (load average %s)\n", "'"${COUNT_BUSY_CONNECTIONS:-64}"'", n, t * 1000000 / hz / n, "'"$(cut -d' ' -f1 /proc/loadavg)"'" }'
  # By thread at COUNT_BUSY_CONNECTIONS connections: CPU time, context switches and system calls
  # by kind (perf's counters and tracepoints; they do not slow the road the way strace does).
  if command -v perf > /dev/null && [ "${COUNT_PERF:-1}" = "1" ]; then
    busy="${COUNT_BUSY_CONNECTIONS:-64}"
    kinds="recvfrom sendto sendmsg read write epoll_wait epoll_ctl futex writev readv recvmsg"
    ev="task-clock,context-switches,raw_syscalls:sys_enter"
    for k in $kinds; do ev="$ev,syscalls:sys_enter_$k"; done
    perf stat --per-thread -x, -e "$ev" -p "$gw_pid" -o "$work/perf.out" 2> /dev/null &
    pf_pid=$!
    sleep 0.5
    "$root/bench/main_road/perthread.sh" --ticks "$gw_pid" > "$work/ticks0"
    n="$(wrk_total "$url_a" "$busy" "$duration")"
    "$root/bench/main_road/perthread.sh" --ticks "$gw_pid" > "$work/ticks1"
    kill -INT "$pf_pid"; wait "$pf_pid" 2> /dev/null || true
    cp "$work/perf.out" "${COUNT_KEEP:-/tmp}/gateway-perf-$busy.csv" 2> /dev/null || true
    "$root/bench/main_road/perthread.sh" --table "$work/perf.out" "$n" "$busy connections, $n requests"
    # The same threads' user and system time (from /proc): what runs in the gateway's own code
    # and what in the kernel on its behalf.
    "$root/bench/main_road/perthread.sh" --split "$work/ticks0" "$work/ticks1" "$n"
    # COUNT_PROFILE=1: cpu-clock samples with call chains of the same run, kept as
    # gateway-<busy>.perf.data beside the other outputs (perf report -i ...).
    if [ "${COUNT_PROFILE:-0}" = "1" ]; then
      perf record -e cpu-clock -g -p "$gw_pid" -o "${COUNT_KEEP:-/tmp}/gateway-$busy.perf.data" 2> /dev/null &
      pr_pid=$!
      sleep 0.5
      wrk_total "$url_a" "$busy" "$duration" > /dev/null
      kill -INT "$pr_pid"; wait "$pr_pid" 2> /dev/null || true
    fi
  fi
  # System calls (strace on every thread; it slows the road, the counts per request stay).
  strace -f -c -o "$work/strace.out" -p "$gw_pid" 2> /dev/null &
  st_pid=$!
  sleep 1
  n="$(wrk_total "$url_a" "$cc" "$duration")"
  kill -INT "$st_pid"; wait "$st_pid" 2> /dev/null || true
  awk -v n="$n" '
    $NF == "total" { total = $4 }
    $1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { calls[$NF] = $4; if (NF == 6) errs[$NF] = $5 }
    END {
      printf "gateway: %d requests under strace: %.2f system calls per request\n", n, total / n
      for (c in calls) if (calls[c] / n >= 0.05) printf "  %-16s %6.2f per request (%.2f failed)\n", c, calls[c] / n, errs[c] / n
    }' "$work/strace.out"
  stop_all
  # Heap calls: a fresh road whose gateway counts them.
  cc_so="$work/malloc_count.so"
  cc -O2 -shared -fPIC -o "$cc_so" "$root/bench/main_road/malloc_count.c" -ldl -lpthread
  app="mrcount-$$"; port_a="$(free_port)"
  gw_env="LD_PRELOAD=$cc_so MALLOC_COUNT_FILE=$work/mallocs"
  start_road "$app" echo "$port_a"
  gw_env=""
  url_a="http://127.0.0.1:$port_a/echo/bench?x=1"
  wrk_total "$url_a" "$cc" 2 > /dev/null
  sleep 0.3; m0="$(cat "$work/mallocs")"
  n="$(wrk_total "$url_a" "$cc" "$duration")"
  sleep 0.3; m1="$(cat "$work/mallocs")"
  awk -v n="$n" -v m="$((m1 - m0))" 'BEGIN { printf "gateway: %d requests: %.2f heap allocations per request\n", n, m / n }'
  stop_all
  # Instructions of the gateway's user-space part (callgrind, counted only during the run).
  if [ "${COUNT_CALLGRIND:-1}" = "1" ] && command -v valgrind > /dev/null; then
    real_gw="$gateway_bin"
    gateway_bin="$work/gateway-callgrind"
    # The control pipes live where callgrind_control looks for them (the road has its own TMPDIR).
    vgdb_prefix="$work/vgdb"
    printf '#!/bin/sh\nexec valgrind --tool=callgrind --instr-atstart=no --vgdb-prefix=%s --callgrind-out-file=%s "%s" "$@"\n' \
      "$vgdb_prefix" "$work/callgrind.out" "$real_gw" > "$gateway_bin"
    chmod +x "$gateway_bin"
    app="mrcg-$$"; port_a="$(free_port)"
    start_road "$app" echo "$port_a"
    url_a="http://127.0.0.1:$port_a/echo/bench?x=1"
    wrk_total "$url_a" "$cc" 2 > /dev/null
    vg_pid="$(pgrep -f "callgrind-out-file=$work/callgrind.out" | head -1)"
    callgrind_control --vgdb-prefix="$vgdb_prefix" -i on "$vg_pid" > "$work/cgctl.log" 2>&1
    n="$(wrk_total "$url_a" "$cc" "$duration")"
    callgrind_control --vgdb-prefix="$vgdb_prefix" -i off "$vg_pid" >> "$work/cgctl.log" 2>&1
    callgrind_control --vgdb-prefix="$vgdb_prefix" -d "$vg_pid" >> "$work/cgctl.log" 2>&1; cp "$work/cgctl.log" "${COUNT_KEEP:-/tmp}/" 2> /dev/null || true
    sleep 1
    ir="$(cat "$work"/callgrind.out.* | awk '/^totals:/ {s += $2} END {print s}')"
    awk -v n="$n" -v ir="$ir" 'BEGIN { printf "gateway under callgrind: %d requests: %.0f instructions per request (user space)\n", n, ir / n }'
    cp "$work"/callgrind.out* "${COUNT_KEEP:-/tmp}/" 2> /dev/null || true
    gateway_bin="$real_gw"
  fi
  exit 0
fi

# --- B: nginx → Unix socket (keep-alive) → nginx, answering a body of the same length.
port_b="$(free_port)"
nginx_dir="$work/nginx"
mkdir -p "$nginx_dir/logs" "$nginx_dir/tmp"
fixed_body="$(head -c "$body_len" /dev/zero | tr '\0' 'e')"
cat > "$nginx_dir/nginx.conf" <<EOF
worker_processes $n_server_cpus;
$( [ "$(id -u)" = 0 ] && echo "user root root;" )
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/logs/error.log warn;
daemon off;
events { worker_connections 20000; }
http {
  access_log off;
  client_body_temp_path $nginx_dir/tmp/body;
  proxy_temp_path $nginx_dir/tmp/proxy;
  fastcgi_temp_path $nginx_dir/tmp/fastcgi;
  uwsgi_temp_path $nginx_dir/tmp/uwsgi;
  scgi_temp_path $nginx_dir/tmp/scgi;
  upstream backend { server unix:$nginx_dir/upstream.sock; keepalive 64; }
  server {
    listen 127.0.0.1:$port_b;
    location = /direct { default_type application/json; return 200 "$fixed_body"; }
    location / {
      proxy_pass http://backend;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
  server {
    listen unix:$nginx_dir/upstream.sock;
    location / { default_type application/json; return 200 "$fixed_body"; }
  }
}
EOF
(exec setsid taskset -c "$server_cpus" /usr/sbin/nginx -p "$nginx_dir" -c "$nginx_dir/nginx.conf" > "$nginx_dir/logs/out" 2>&1) &
ng_pid=$!; pids+=("$ng_pid")
url_b="http://127.0.0.1:$port_b/echo/bench?x=1"
for _ in $(seq 1 100); do curl -s -o /dev/null --max-time 1 "$url_b" && break; sleep 0.1; done
[ "$(curl -s "$url_b" | wc -c)" = "$body_len" ] || { echo "bench: nginx did not answer" >&2; cat "$nginx_dir/logs/error.log" >&2; exit 1; }

echo "servers on cores $server_cpus ($n_server_cpus), wrk on cores $client_cpus; answer body $body_len bytes; $duration s per run"
echo "log levels: gateway $gw_log_level, modhost $mh_log_level; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
# Warm both.
wrk_run "$url_a" "$connections" 2 2 > /dev/null
wrk_run "$url_b" "$connections" 2 2 > /dev/null
mh_workers="$(workers_of "$mh_pid")"
t_gw0="$(cpu_ticks "$gw_pid")"; t_wk0="$(sum_ticks $mh_workers)"; t_ms0="$(cpu_ticks "$mh_pid")"
read -r rps_a p50_a p99_a bad_a < <(wrk_run "$url_a" "$connections" 2 "$duration")
t_gw1="$(cpu_ticks "$gw_pid")"; t_wk1="$(sum_ticks $mh_workers)"; t_ms1="$(cpu_ticks "$mh_pid")"
read -r rps_b p50_b p99_b bad_b < <(wrk_run "$url_b" "$connections" 2 "$duration")
read -r rps_a1 p50_a1 p99_a1 bad_a1 < <(wrk_run "$url_a" 1 1 "$duration")
read -r rps_b1 p50_b1 p99_b1 bad_b1 < <(wrk_run "$url_b" 1 1 "$duration")
# The same servers answering by themselves (the gateway's root route, nginx's own answer): what
# the road and the proxy hop add on top of an HTTP answer.
read -r rps_a0 p50_a0 p99_a0 bad_a0 < <(wrk_run "http://127.0.0.1:$port_a/" 1 1 "$duration")
read -r rps_b0 p50_b0 p99_b0 bad_b0 < <(wrk_run "http://127.0.0.1:$port_b/direct" 1 1 "$duration")

printf '\n%-44s %12s %10s %10s %8s\n' "road" "requests/s" "p50 ms" "p99 ms" "non-2xx"
printf '%-44s %12s %10s %10s %8s\n' "gateway+modhost+echo, $connections conns" "$rps_a" "$p50_a" "$p99_a" "$bad_a"
printf '%-44s %12s %10s %10s %8s\n' "nginx->uds->nginx, $connections conns" "$rps_b" "$p50_b" "$p99_b" "$bad_b"
printf '%-44s %12s %10s %10s %8s\n' "gateway+modhost+echo, 1 conn" "$rps_a1" "$p50_a1" "$p99_a1" "$bad_a1"
printf '%-44s %12s %10s %10s %8s\n' "nginx->uds->nginx, 1 conn" "$rps_b1" "$p50_b1" "$p99_b1" "$bad_b1"
printf '%-44s %12s %10s %10s %8s\n' "gateway root route (no module), 1 conn" "$rps_a0" "$p50_a0" "$p99_a0" "$bad_a0"
printf '%-44s %12s %10s %10s %8s\n' "nginx answering itself, 1 conn" "$rps_b0" "$p50_b0" "$p99_b0" "$bad_b0"
awk -v a="$rps_a" -v b="$rps_b" -v la="$p50_a1" -v lb="$p50_b1" -v da="$p50_a0" -v db="$p50_b0" 'BEGIN {
  printf "\nthroughput ratio (road / nginx, reference): %.3f\n", a / b
  printf "median latency ratio at 1 conn (road / nginx, reference): %.3f\n", la / lb
  ha = la - da; hb = lb - db
  if (hb > 0) printf "added median latency at 1 conn: road %.3f ms, nginx proxy hop %.3f ms, ratio %.3f\n", ha, hb, ha / hb }'

# The floor of one module with one "pullreq" outstanding: the bare pull cycle between two
# processes on these cores, with nothing else done.
c++ -O2 -std=c++20 -o "$work/pull_floor" "$root/bench/main_road/pull_floor.cpp"
floor="$(taskset -c "$server_cpus" "$work/pull_floor" 200000)"
floor_rps="$(echo "$floor" | awk '{print $(NF-1)}')"
printf 'bare pull cycle on these cores: %s\n' "$floor"
awk -v f="$floor_rps" -v b="$rps_b" -v a="$rps_a" 'BEGIN {
  printf "one module can take at most %.0f requests/s = %.3f of nginx (the road reaches %.2f of that bound)\n", f, f / b, a / f }'
stop_all

# --- S: the same road at the shipped log levels (every line written).
app="mrlog-$$"
port_s="$(free_port)"
ROAD_GW_LEVEL="$gw_shipped_level" ROAD_MH_LEVEL="$mh_shipped_level" start_road "$app" echo "$port_s"
wrk_run "http://127.0.0.1:$port_s/echo/bench?x=1" "$connections" 2 2 > /dev/null
read -r rps_s p50_s p99_s bad_s < <(wrk_run "http://127.0.0.1:$port_s/echo/bench?x=1" "$connections" 2 "$duration")
printf '\nshipped log levels (gateway %s, modhost %s), %d conns: %s requests/s (p50 %s ms, p99 %s ms, non-2xx %s)\n' \
  "$gw_shipped_level" "$mh_shipped_level" "$connections" "$rps_s" "$p50_s" "$p99_s" "$bad_s"
stop_all

# --- D: two C modules in one worker (each has its own receiver and so its own "pullreq"),
# half of the connections on each.
app="mrtwo-$$"
port_d="$(free_port)"
start_road "$app" "echo initneg" "$port_d"
curl -s -o /dev/null "http://127.0.0.1:$port_d/initneg/warm"
half=$(( connections / 2 ))
wrk_run "http://127.0.0.1:$port_d/echo/bench?x=1" "$half" 1 "$duration" > "$work/d1" &
wrk_run "http://127.0.0.1:$port_d/initneg/bench?x=1" "$half" 1 "$duration" > "$work/d2"
wait %% 2>/dev/null || true
while [ ! -s "$work/d1" ]; do sleep 0.1; done
read -r rps_d1 p50_d1 p99_d1 bad_d1 < "$work/d1"
read -r rps_d2 p50_d2 p99_d2 bad_d2 < "$work/d2"
rps_d="$(awk -v a="$rps_d1" -v b="$rps_d2" 'BEGIN{print a+b}')"
printf '\ntwo modules in one worker, %d + %d conns: %s + %s = %s requests/s (p50 %s / %s ms, non-2xx %s / %s)\n' \
  "$half" "$half" "$rps_d1" "$rps_d2" "$rps_d" "$p50_d1" "$p50_d2" "$bad_d1" "$bad_d2"
stop_all

# --- E: four C modules in two workers (two per worker), a quarter of the connections on each.
# The third and fourth are copies of the echo module under other names.
four="$work/four"
mkdir -p "$four"
cp "$libdir/libecho.so" "$libdir/libinitneg.so" "$four/"
cp "$libdir/libecho.so" "$four/libechoc.so"
cp "$libdir/libecho.so" "$four/libechod.so"
app="mrfour-$$"
port_e="$(free_port)"
ROAD_LIBDIR="$four" ROAD_CONTAINER_EXTRA=',"maxModulePerSubprocess":2' start_road "$app" "echo initneg echoc echod" "$port_e"
for m in initneg echoc echod; do curl -s -o /dev/null "http://127.0.0.1:$port_e/$m/warm"; done
quarter=$(( connections / 4 ))
wrk_pids=()
for m in echo initneg echoc; do
  wrk_run "http://127.0.0.1:$port_e/$m/bench?x=1" "$quarter" 1 "$duration" > "$work/e_$m" &
  wrk_pids+=("$!")
done
wrk_run "http://127.0.0.1:$port_e/echod/bench?x=1" "$quarter" 1 "$duration" > "$work/e_echod"
for p in "${wrk_pids[@]}"; do wait "$p" || true; done
rps_e=0
for m in echo initneg echoc echod; do
  read -r r _ _ _ < "$work/e_$m"
  rps_e="$(awk -v a="$rps_e" -v b="$r" 'BEGIN{print a+b}')"
done
printf 'four modules in %s workers, 4 x %d conns: %s requests/s\n' "$(workers_of "$mh_pid" | wc -w)" "$quarter" "$rps_e"
stop_all

# --- C: requests held by a module that does not answer: $hold, then $hold_max (HOLD_MAX,
# default 100,000; 0 skips it), each on a fresh road. The client spreads its connections over
# several loopback source addresses (one address has fewer ephemeral ports than that).
hold_max="${HOLD_MAX:-100000}"
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
threads() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }
hold_phase() {
  local n="$1" need=$(( $1 + 1024 ))
  # The gateway and the client each hold n descriptors; raising the hard limit needs the
  # privilege to (CAP_SYS_RESOURCE). Without it the phase runs with as many as the limit allows.
  if [ "$(ulimit -n)" -lt "$need" ]; then
    ulimit -Hn "$need" 2>/dev/null || true
    ulimit -n "$need" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
  fi
  if [ "$(ulimit -n)" -lt "$need" ]; then
    local fit=$(( $(ulimit -n) - 1024 ))
    printf '\n%d held requests need %d file descriptors per process; the limit here is %d (hard %s): measured with %d\n' \
      "$n" "$need" "$(ulimit -n)" "$(ulimit -Hn)" "$fit"
    n="$fit"
  fi
  app="mrhold$n-$$"
  port_c="$(free_port)"
  # Past the web server's default bound of 10,000 connections.
  gw_env="webappcfg.web.server.maxconnections=$(( n + 1000 ))"
  start_road "$app" slow "$port_c" "CMOD_SLOW_MS=600000"
  gw_env=""
  gw_pid_c="$gw_pid"
  # The warm-up request sleeps in the module too; start from here, once the threads the gateway
  # still starts after its first answer are running (bounded).
  thr0="$(threads "$gw_pid_c")"
  for _ in $(seq 1 20); do
    sleep 0.5
    [ "$(threads "$gw_pid_c")" = "$thr0" ] && break
    thr0="$(threads "$gw_pid_c")"
  done
  rss0="$(rss "$gw_pid_c")"
  python3 - "$port_c" "$n" > "$work/hold.out" 2>&1 <<'PYEOF' &
import socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
socks = []
req = b"GET /slow/held HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
for i in range(n):
    s = socket.socket()
    s.bind(("127.0.0.%d" % (2 + i % 8), 0))
    s.connect(("127.0.0.1", port))
    s.sendall(req)
    socks.append(s)
print("sent", len(socks), flush=True)
time.sleep(900)   # held until this process is ended
PYEOF
  holder=$!; pids+=("$holder")
  deadline=$((SECONDS + 60 + n / 1000))
  while ! grep -q "^sent" "$work/hold.out" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || { echo "bench: could not open $n connections" >&2; cat "$work/hold.out" >&2; exit 1; }
    kill -0 "$holder" 2>/dev/null || { echo "bench: the holding client failed" >&2; cat "$work/hold.out" >&2; exit 1; }
    sleep 0.2
  done
  # Wait (bounded) until the gateway holds every connection: they are accepted as fast as the
  # road hands their requests to the worker.
  deadline=$((SECONDS + 60 + n / 400))
  while :; do
    est="$(ss -Htn state established "( sport = :$port_c )" | wc -l)"
    [ "$est" -ge "$n" ] || [ $SECONDS -ge $deadline ] && break
    sleep 0.2
  done
  sleep 2
  rss1="$(rss "$gw_pid_c")"; thr1="$(threads "$gw_pid_c")"
  awk -v n="$n" -v est="$est" -v a="$rss0" -v b="$rss1" -v t0="$thr0" -v t1="$thr1" 'BEGIN {
    per = (b - a) / n
    printf "\n%d requests held (%d connections established): gateway RSS %d KiB -> %d KiB (%.2f KiB per request)   goal <= 4 KiB: %s\n",
      n, est, a, b, per, (per <= 4 ? "met" : "MISSED")
    printf "  gateway threads %d -> %d   goal constant: %s\n", t0, t1, (t0 == t1 ? "met" : "MISSED") }'
  stop_all
}
hold_phase "$hold"
if [ "$hold_max" -gt 0 ]; then hold_phase "$hold_max"; fi

# --- The goals, each beside its figure.
awk -v a="$rps_a" -v f="$floor_rps" -v d="$rps_d" -v e="$rps_e" -v s="$rps_s" \
    -v gw="$((t_gw1 - t_gw0))" -v wk="$((t_wk1 - t_wk0))" -v ms="$((t_ms1 - t_ms0))" -v hz="$clk_tck" -v dur="$duration" \
    -v la="$p50_a1" -v lb="$p50_b1" -v da="$p50_a0" -v db="$p50_b0" '
function verdict(met) { return met ? "met" : "MISSED" }
BEGIN {
  n = a * dur
  us = 1000000 / hz
  printf "\ngoals (load average %s)\n", "'"$(cut -d' ' -f1-3 /proc/loadavg)"'"
  printf "1. one module / bare pull cycle:           %6.3f   goal >= 0.8   %s\n", a / f, verdict(a / f >= 0.8)
  printf "2. two modules in one worker / one module: %6.3f   goal >= 1.6   %s\n", d / a, verdict(d / a >= 1.6)
  printf "   four modules in two workers / one:      %6.3f   goal >= 2.5   %s\n", e / a, verdict(e / a >= 2.5)
  printf "3. CPU per request, gateway:               %6.1f us goal <= 50   %s\n", gw * us / n, verdict(gw * us / n <= 50)
  printf "   CPU per request, worker(s):             %6.1f us goal <= 40   %s\n", wk * us / n, verdict(wk * us / n <= 40)
  printf "   CPU per request, master (no goal):      %6.1f us\n", ms * us / n
  ha = la - da; hb = lb - db
  if (hb > 0) printf "4. added median latency at 1 conn / nginx: %6.3f   goal <= 2.5   %s\n", ha / hb, verdict(ha / hb <= 2.5)
  printf "5. shipped log levels / quiet:             %6.3f   goal >= 0.7   %s\n", s / a, verdict(s / a >= 0.7)
}'
