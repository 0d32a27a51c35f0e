#!/usr/bin/env bash
# GET /hello answering a short text: our web container against nginx ("return 200"), each on
# the same CPU cores, one after the other, with wrk on other cores over loopback.
#   bench/web/run.sh [BUILD_DIR]
# env: CORES=2 SERVER_CPUS=0-1 WRK_CPUS=4-7 DURATION=10 CONNS=128 WRK_THREADS=4 ROUNDS=3 ACCESSLOG=0
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build-bench}"
cores="${CORES:-2}"
server_cpus="${SERVER_CPUS:-0-1}"
wrk_cpus="${WRK_CPUS:-4-7}"
duration="${DURATION:-10}"
conns="${CONNS:-128}"
wrk_threads="${WRK_THREADS:-4}"
rounds="${ROUNDS:-3}"
accesslog="${ACCESSLOG:-0}"   # 1: both servers write an access line per request to a file

if [ ! -x "$build/bench/web/webbench_server" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCHMARKS=ON >/dev/null
  cmake --build "$build" -j4 --target webbench_server >/dev/null
fi

tmp="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$1/hello" && return 0; sleep 0.05; done; return 1; }
rps() { awk '/Requests\/sec/ {print $2}'; }

run_wrk() {  # port → prints wrk output
  taskset -c "$wrk_cpus" wrk -t"$wrk_threads" -c"$conns" -d"${duration}s" "http://127.0.0.1:$1/hello"
}

# --- nginx: own process, temporary configuration
nport="$(free_port)"
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes $cores;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 8192; }
http {
  access_log $( [ "$accesslog" = 1 ] && echo "$tmp/nginx/access.log" || echo off );
  client_body_temp_path $tmp/nginx/body; proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fcgi; uwsgi_temp_path $tmp/nginx/uwsgi; scgi_temp_path $tmp/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport;
    location /hello { default_type text/plain; return 200 "hello"; }
  }
}
CONF
taskset -c "$server_cpus" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
pids+=($!)
wait_port "$nport"

# --- our container, on the same CPUs
wport="$(free_port)"
taskset -c "$server_cpus" "$build/bench/web/webbench_server" "$wport" "$cores" $( [ "$accesslog" = 1 ] && echo accesslog ) >"$tmp/web.log" 2>&1 &
pids+=($!)
wait_port "$wport"

# Both servers stay up; the runs alternate so that both see the same machine load.
run_wrk "$nport" >/dev/null; run_wrk "$wport" >/dev/null  # warm-up
ns=(); ws=()
for r in $(seq "$rounds"); do
  out="$(run_wrk "$nport")"; ns+=("$(echo "$out" | rps)"); [ "$r" = "$rounds" ] && nginx_out="$out"
  out="$(run_wrk "$wport")"; ws+=("$(echo "$out" | rps)"); [ "$r" = "$rounds" ] && web_out="$out"
done

echo "== nginx ($cores worker processes on CPUs $server_cpus), last round"; echo "$nginx_out"
echo "== web container ($cores I/O threads on CPUs $server_cpus), last round"; echo "$web_out"
python3 - "${ns[*]}" "${ws[*]}" <<'PY'
import statistics, sys
n = [float(x) for x in sys.argv[1].split()]
w = [float(x) for x in sys.argv[2].split()]
print("nginx rounds:", " ".join(f"{x:.0f}" for x in n))
print("web   rounds:", " ".join(f"{x:.0f}" for x in w))
mn, mw = statistics.median(n), statistics.median(w)
print(f"median: nginx {mn:.0f} req/s, web container {mw:.0f} req/s, ratio {mw/mn:.2f}")
PY
