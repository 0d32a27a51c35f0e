#!/usr/bin/env bash
# A Tomcat module under load, against the same Tomcat's own connector:
#   road:   wrk → gateway → gateway socket → Java side in the worker's JVM → Tomcat connector → servlet
#   direct: wrk → Tomcat connector (the same Tomcat, the same servlet)
# Prints requests/s and median latency of both and the ratio road/direct (goal: at least 0.5).
#
#   bench/tomcat/run.sh [--duration S] [--connections N] [--no-build]
#   environment: SERVER_CPUS (0-3), CLIENT_CPUS (4-7), BUILD_DIR, TC_BENCH_C1=1 (also one connection each)
#
# Loopback only; everything started here is stopped at the end.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"

duration=10
connections=32
no_build=0
build="${BUILD_DIR:-$root/build}"
server_cpus="${SERVER_CPUS:-0-3}"
client_cpus="${CLIENT_CPUS:-4-7}"
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) duration="$2"; shift 2 ;;
    --connections) connections="$2"; shift 2 ;;
    --no-build) no_build=1; shift ;;
    *) echo "usage: $0 [--duration S] [--connections N] [--no-build]" >&2; exit 2 ;;
  esac
done

if [ "$no_build" != "1" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
  cmake --build "$build" -j 4 --target gateway modhost tomcatuds tomcat_fixture_app
fi
gateway_bin="$build/gateway/bin/gateway"
modhost_bin="$build/modhost/modhost"
uds_home="$build/platform/tomcatuds"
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
vmargs="vmArgs->-Xmx512m -Dcatalina.home=/usr/share/tomcat10 -Dcatalina.base=\${CATALINA_BASE} -Dtomcatuds.home=$uds_home -Dtomcatuds.port=$tport -Djava.class.path=/usr/share/tomcat10/bin/bootstrap.jar:/usr/share/tomcat10/bin/tomcat-juli.jar:/usr/share/java/commons-daemon.jar"
echo "{\"processes\":{\"gateway-1\":{\"local\":{\"ip\":\"127.0.0.1\",\"port\":$port,\"protocol\":\"http\"},\"IR\":{\"ip\":\"127.0.0.1\",\"port\":9}}}}" \
  > "$approot/etc/sysconf/$app-1.0.json"
printf 'app:\n  %s:\n    "1.0":\n      - description: bench\n        mods:\n          web1:\n            urlpatterns: [/web1]\n            version: "1.0"\n            location: %s\n            type: TOMCAT\n            vmArgs: "%s"\n' \
  "$app" "$loc" "$vmargs" > "$approot/pub/vandscheduler/application.yaml"
cp "$build/gateway/configs/log.json" "$approot/configs/log.json"
echo '{"gatewayRetryDelayMs":200,"moduleHealthCheckInterval":100}' > "$home/conf/container.json"
echo '{"DevLogLevel":3,"LogBufferWriteRate":1,"LogBufferNum":100,"MaxFileSize":20,"MaxFileNum":20}' > "$home/conf/containerlog.json"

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
[ "$ok" = "1" ] || { echo "bench: the road did not answer" >&2; tail -30 "$work/gateway.out" "$work/modhost.out" >&2; exit 1; }

wrk_run() { # url -> "<requests/s> <p50 ms> <non-2xx>"
  local out
  out="$(taskset -c "$client_cpus" wrk -t4 -c"$connections" -d"$duration"s --latency --timeout 10s "$1")"
  echo "$out" >> "$work/wrk.log"
  echo "$out" | awk '
    function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
    /^ *50%/ { p50 = ms($2) } /^Requests\/sec/ { rps = $2 } /Non-2xx/ { bad = $NF }
    END { printf "%s %.3f %s\n", rps, p50, (bad == "" ? 0 : bad) }'
}
# Warm both paths (JIT), then measure.
taskset -c "$client_cpus" wrk -t2 -c8 -d3s "http://127.0.0.1:$tport/web1/echo/x" > /dev/null
taskset -c "$client_cpus" wrk -t2 -c8 -d3s "http://127.0.0.1:$port/web1/echo/x" > /dev/null
if [ -n "${TC_BENCH_C1:-}" ]; then  # one connection each: the latency the road adds
  for url in "http://127.0.0.1:$tport/web1/echo/x" "http://127.0.0.1:$port/web1/echo/x"; do
    echo "one connection: $url"
    taskset -c "$client_cpus" wrk -t1 -c1 -d"$duration"s --latency "$url" | grep -E " 50%|Requests/sec"
  done
fi
read -r d_rps d_p50 d_bad <<< "$(wrk_run "http://127.0.0.1:$tport/web1/echo/x")"
read -r r_rps r_p50 r_bad <<< "$(wrk_run "http://127.0.0.1:$port/web1/echo/x")"
printf '%-8s %12s %10s %8s\n' path "requests/s" "p50 ms" non2xx
printf '%-8s %12s %10s %8s\n' direct "$d_rps" "$d_p50" "$d_bad"
printf '%-8s %12s %10s %8s\n' road "$r_rps" "$r_p50" "$r_bad"
awk -v r="$r_rps" -v d="$d_rps" 'BEGIN { printf "ratio road/direct requests/s: %.3f (goal >= 0.5)\n", r / d }'
