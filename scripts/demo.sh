#!/usr/bin/env bash
# The main road of the platform, live: an HTTP request goes into `gateway`, which queues it
# for a module; `modhost` (master and a forked worker) hosts the sample C module "echo",
# pulls the request over the gateway socket, runs the module and sends its answer back.
#
#   scripts/demo.sh [--port N] [--app NAME] [--scheduler] [--data] [--once] [--no-build] [--keep]
#
#   --port N     HTTP port of the gateway on 127.0.0.1 (default: a free port)
#   --app NAME   application name (default: demo); socket paths derive from it
#   --scheduler  scheduler mode: `scheduler` serves the application's configuration (from a
#                publication posted to its "pubfiles" endpoint) and the gateway follows it; after
#                the first request a second publication upgrades the echo module to 2.0
#   --data       also start `fennservice` with a kavrin stand-in database, publish the sample
#                domain-model library (departments, employees, managers) to it, run a mutation
#                and a query, and print a GraphQL query to try with curl
#   --once       send one request, print it, stop both programs and exit (no waiting for Ctrl-C)
#   --no-build   use the build already in $BUILD_DIR (default: build/) without setup or build;
#                the same as DEMO_NO_BUILD=1
#   --keep       keep the temporary directory (configuration and logs) after the stop
#
# Without --once the demo prints a curl command and serves until Ctrl-C (or SIGTERM), then
# stops both programs cleanly (SIGTERM, waiting for their exit).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

port=""
app="demo"
once=0
use_scheduler=0
use_data=0
keep=0
no_build="${DEMO_NO_BUILD:-0}"
build="${BUILD_DIR:-$root/build}"

usage() { sed -n '2,23p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    --port) port="${2:?--port needs a number}"; shift 2 ;;
    --port=*) port="${1#--port=}"; shift ;;
    --app) app="${2:?--app needs a name}"; shift 2 ;;
    --app=*) app="${1#--app=}"; shift ;;
    --once) once=1; shift ;;
    --scheduler) use_scheduler=1; shift ;;
    --data) use_data=1; shift ;;
    --no-build) no_build=1; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "demo: unknown option: $1" >&2; usage >&2; exit 2 ;;
  esac
done

app="$(printf '%s' "$app" | tr '[:upper:]' '[:lower:]')"
if ! [[ "$app" =~ ^[a-z0-9][a-z0-9_-]{0,40}$ ]]; then
  echo "demo: the application name must be letters, digits, '-' or '_' (at most 41): $app" >&2
  exit 2
fi
if [ -n "$port" ] && ! [[ "$port" =~ ^[0-9]+$ && "$port" -ge 1 && "$port" -le 65535 ]]; then
  echo "demo: --port must be a number from 1 to 65535: $port" >&2
  exit 2
fi
gwsock="/tmp/udsgateway-$app"
innersock="/tmp/uds-modhost-inner-$app"
# A program that still runs for this application holds a listening socket (listed in /proc/net/unix).
for s in "$gwsock" "$innersock"; do
  if [ -S "$s" ] && grep -q " $s\$" /proc/net/unix; then
    echo "demo: $s is in use: another gateway or modhost runs for the application \"$app\"; choose another with --app" >&2
    exit 1
  fi
done

if [ "$no_build" != "1" ]; then
  bash scripts/setup.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  targets="gateway modhost cmod_sample_modules"
  [ "$use_scheduler" = "1" ] && targets="$targets scheduler"
  [ "$use_data" = "1" ] && targets="$targets fennservice keymat kavrinadmin fenn_fixture_company_zip"
  cmake --build "$build" -j "$(nproc)" --target $targets
fi
scheduler_bin="$build/scheduler/scheduler"
if [ "$use_scheduler" = "1" ] && [ ! -e "$scheduler_bin" ]; then
  echo "demo: $scheduler_bin is missing; run without --no-build to build it" >&2; exit 1
fi
gateway_bin="$build/gateway/bin/gateway"
modhost_bin="$build/modhost/modhost"
echo_lib="$build/tests/modules/lib/libecho.so"
for f in "$gateway_bin" "$modhost_bin" "$echo_lib"; do
  [ -e "$f" ] || { echo "demo: $f is missing; run without --no-build to build it" >&2; exit 1; }
done

# A port below the range the kernel hands out to outgoing connections, that no TCP socket
# of this machine uses (any state; /proc/net/tcp and tcp6 list them in hexadecimal).
free_port() {
  local eph_low low p
  read -r eph_low _ < /proc/sys/net/ipv4/ip_local_port_range
  low=10000; [ "$eph_low" -gt 11000 ] || low=1025
  for _ in $(seq 1 200); do
    p=$(( low + RANDOM % (eph_low - low) ))
    if [ "$p" != "$port" ] && ! awk -v p="$(printf ':%04X' "$p")" 'NR > 1 && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }' \
         /proc/net/tcp /proc/net/tcp6 2>/dev/null; then
      break
    fi
  done
  echo "$p"
}
[ -n "$port" ] || port="$(free_port)"
sport=""
if [ "$use_scheduler" = "1" ]; then sport="$(free_port)"; fi
dport=""
if [ "$use_data" = "1" ]; then dport="$(free_port)"; fi

work="$(mktemp -d /tmp/demo-XXXXXX)"
gw_pid=""
mh_pid=""
sc_pid=""
fs_pid=""

# Stops both programs: SIGTERM, then waits up to 15 s for each (SIGKILL after that).
stop_all() {
  local pid name
  for pair in "gateway:$gw_pid" "modhost:$mh_pid" "scheduler:$sc_pid" "fennservice:$fs_pid"; do
    name="${pair%%:*}"; pid="${pair#*:}"
    [ -n "$pid" ] || continue
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
    fi
  done
  for pair in "modhost:$mh_pid" "gateway:$gw_pid" "scheduler:$sc_pid" "fennservice:$fs_pid"; do
    name="${pair%%:*}"; pid="${pair#*:}"
    [ -n "$pid" ] || continue
    for _ in $(seq 1 150); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "demo: $name (pid $pid) did not stop within 15 s; killing its process group" >&2
      kill -KILL -- "-$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done
  # Workers are in modhost's process group; none may outlive it.
  [ -n "$mh_pid" ] && kill -KILL -- "-$mh_pid" 2>/dev/null || true
  gw_pid=""; mh_pid=""; sc_pid=""; fs_pid=""
  # modhost leaves its inner socket file behind when it ends; nothing listens on it any more.
  rm -f "$innersock"
}
cleanup() {
  stop_all
  if [ "$keep" = "1" ]; then
    echo "demo: configuration and logs kept in $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'echo; echo "demo: stopping the programs ..."; exit 0' INT TERM

# The application: its system configuration, its publication file listing the echo module,
# the gateway's log configuration, and the container's home with its settings.
approot="$work/app"
mkdir -p "$approot/bin" "$approot/configs" "$approot/etc/sysconf" "$approot/pub/vandscheduler" \
         "$approot/tmp" "$work/modules" "$work/modhost/conf" "$work/logs"
cp "$echo_lib" "$work/modules/"
cat > "$approot/etc/sysconf/$app-1.0.json" <<EOF
{"processes":{"gateway-1":{"local":{"ip":"127.0.0.1","port":$port,"protocol":"http"},"IR":{"ip":"127.0.0.1","port":${sport:-9}}}}}
EOF
# The publication file; in scheduler mode the scheduler reads it, else the gateway itself.
publication() {  # <application version> <echo module version>
  cat <<EOF
app:
  $app:
    "$1":
      - description: the platform's demo application
        mods:
          echo:
            urlpatterns: [/echo]
            version: "$2"
            location: $work/modules
            type: C_MODULE
EOF
}
publication 1.0 1.0 > "$approot/pub/vandscheduler/application.yaml"
cat > "$approot/configs/log.json" <<'EOF'
{"loggers":[{"name":"gateway","file_path":"gateway/gateway.log","level":"info"}]}
EOF
echo '{"gatewayRetryDelayMs":200}' > "$work/modhost/conf/container.json"
echo '{"DevLogLevel":3,"LogBufferWriteRate":1,"LogBufferNum":0,"MaxFileSize":20,"MaxFileNum":20}' \
  > "$work/modhost/conf/containerlog.json"

# Scheduler mode: the scheduler starts first and receives the publication on its "pubfiles"
# endpoint (from loopback, so it is accepted); the gateway then asks it for the configuration.
# No deployment agent runs in the demo: without STAGE_NAME the start-up fetch is skipped.
post_publication() {  # <application version> <echo module version>
  local dir="$work/pub/v$1"
  mkdir -p "$dir"
  publication "$1" "$2" > "$dir/application.yaml"
  curl -sS --max-time 30 -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
    --data "{\"port\":1,\"basePath\":\"$dir\",\"files\":{\"application.yaml\":\"1\"}}" \
    "http://127.0.0.1:$sport/rest/scheduler/v1/pubfiles"
}
if [ "$use_scheduler" = "1" ]; then
  sroot="$work/scheduler"
  mkdir -p "$sroot/etc/sysconf" "$work/pub"
  echo "{\"processes\":{\"scheduler-0\":{\"local\":{\"ip\":\"127.0.0.1\",\"port\":$sport,\"protocol\":\"http\"},\"IR\":{\"ip\":\"127.0.0.1\",\"port\":$sport}}}}" \
    > "$sroot/etc/sysconf/scheduler-1.0.json"
  echo '{"loggers":[{"name":"scheduler","file_path":"scheduler/scheduler.log","level":"info"}]}' > "$sroot/etc/log.json"
  (
    cd "$sroot"
    exec env -i PATH=/usr/bin:/bin APP_ROOT="$sroot" APP_NAME=scheduler APP_VERSION=1.0 PROCESS_NAME=scheduler \
      TMPDIR="$approot/tmp" scheduler.pubfiles.root="$work/pub" \
      setsid "$scheduler_bin" > "$work/scheduler.out" 2>&1 < /dev/null
  ) &
  sc_pid=$!
  up=0
  for _ in $(seq 1 300); do
    kill -0 "$sc_pid" 2>/dev/null || break
    if [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "http://127.0.0.1:$sport/rest/scheduler/v1/current-app-config?appName=$app")" = "200" ]; then
      up=1; break
    fi
    sleep 0.1
  done
  if [ "$up" != "1" ]; then
    echo "demo: the scheduler did not come up on 127.0.0.1:$sport within 30 s" >&2
    tail -n 30 "$work/scheduler.out" >&2 || true
    keep=1; exit 1
  fi
  code="$(post_publication 1.0 1.0)"
  if [ "$code" != "200" ]; then
    echo "demo: the scheduler refused the publication (status $code)" >&2
    tail -n 30 "$work/scheduler.out" >&2 || true
    keep=1; exit 1
  fi
  echo "demo: scheduler (pid $sc_pid) on 127.0.0.1:$sport holds application \"$app\" 1.0"
fi
mode_env="APP_RUNNING_MODE=local"
if [ "$use_scheduler" = "1" ]; then mode_env="APP_RUNNING_MODE=scheduler"; fi

# Each program in its own process group (setsid), so a stop reaches modhost's workers too.
(
  cd "$approot/bin"
  exec env -i PATH=/usr/bin:/bin APP_ROOT="$approot" APP_NAME="$app" APP_VERSION=1.0 \
    PROCESS_NAME=gateway TMPDIR="$approot/tmp" $mode_env \
    setsid "$gateway_bin" > "$work/gateway.out" 2>&1 < /dev/null
) &
gw_pid=$!
(
  cd "$work/modhost"
  exec env -i PATH=/usr/bin:/bin APP_NAME="$app" MODHOST_HOME="$work/modhost" _APP_LOG_DIR="$work/logs" \
    setsid "$modhost_bin" > "$work/modhost.out" 2>&1 < /dev/null
) &
mh_pid=$!

url="http://127.0.0.1:$port/echo/hello?name=world"
ready=0
for _ in $(seq 1 300); do
  if ! kill -0 "$gw_pid" 2>/dev/null; then break; fi
  if ! kill -0 "$mh_pid" 2>/dev/null; then break; fi
  if [ -S "$gwsock" ] && curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/"; then
    # In scheduler mode the module routes come with the configuration the gateway fetches.
    if [ "$use_scheduler" != "1" ] || \
       [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 20 "http://127.0.0.1:$port/echo/ready")" != "404" ]; then
      ready=1; break
    fi
  fi
  sleep 0.1
done
if [ "$ready" != "1" ]; then
  echo "demo: the gateway did not come up on 127.0.0.1:$port within 30 s" >&2
  echo "--- gateway output:" >&2; tail -n 30 "$work/gateway.out" >&2 || true
  echo "--- modhost output:" >&2; tail -n 30 "$work/modhost.out" >&2 || true
  keep=1
  exit 1
fi

echo "demo: gateway (pid $gw_pid) listens on 127.0.0.1:$port; modhost (pid $mh_pid) hosts the echo module"
echo "demo: GET $url"
if ! answer="$(curl -sS --max-time 60 -w '\n[HTTP status %{http_code}]' "$url")"; then
  echo "demo: the request failed" >&2
  keep=1
  exit 1
fi
echo "$answer"
status="${answer##*\[HTTP status }"; status="${status%\]}"
if [ "$status" != "200" ]; then
  echo "demo: expected status 200, got $status" >&2
  keep=1
  exit 1
fi

if [ "$use_scheduler" = "1" ]; then
  echo "demo: publishing application \"$app\" 2.0 (echo module 2.0); the gateway's upgrade long-poll picks it up"
  code="$(post_publication 2.0 2.0)"
  [ "$code" = "200" ] || { echo "demo: the scheduler refused the upgrade (status $code)" >&2; keep=1; exit 1; }
  upgraded=0
  for _ in $(seq 1 300); do
    answer="$(curl -sS --max-time 20 "$url" 2>/dev/null || true)"
    case "$answer" in init=echo@2.0*) upgraded=1; break ;; esac
    sleep 0.1
  done
  if [ "$upgraded" != "1" ]; then
    echo "demo: the gateway did not follow the upgrade within 30 s" >&2; keep=1; exit 1
  fi
  echo "demo: GET $url after the upgrade"
  echo "$answer"
fi

# Data mode: fennservice with its own APP_ROOT, a kavrin stand-in database and the sample library.
data_query=""
if [ "$use_data" = "1" ]; then
  fennservice_bin="$build/fenn/fennservice"
  sample_lib="$build/tests/fenn/libraries/fenn_fixture_company.zip"
  for f in "$fennservice_bin" "$build/ormel/ssl/keymat" "$build/platform/kavrinclient/kavrinadmin" "$sample_lib"; do
    [ -e "$f" ] || { echo "demo: $f is missing; run without --no-build to build it" >&2; keep=1; exit 1; }
  done
  # shellcheck source=scripts/fennservice-env.sh
  . "$root/scripts/fennservice-env.sh"
  if ! fenn_start "$build" "$work/fenn" "$dport" info; then
    fs_pid="${FENN_PID:-}"
    echo "demo: fennservice did not come up on 127.0.0.1:$dport within 30 s" >&2
    tail -n 30 "$work/fenn/out.txt" >&2 || true
    keep=1; exit 1
  fi
  fs_pid="$FENN_PID"
  fenn_publish "$dport" "$sample_lib" "$app" v || { keep=1; exit 1; }
  gql="http://127.0.0.1:$dport/dapo/$app/graphql"
  echo "demo: fennservice (pid $fs_pid) on 127.0.0.1:$dport serves application \"$app\" (tables created)"
  echo "demo: POST $gql (a mutation, in one transaction)"
  curl -sS --max-time 30 -H 'Content-Type: application/json' \
    --data '{"query":"mutation ($name: String) { dept { create(id: 1, name: $name) { id name } } }","variables":{"name":"sales"}}' "$gql"
  echo
  data_query="curl -sS -H 'Content-Type: application/json' --data '{\"query\":\"{ dept { data { id name } } }\"}' '$gql'"
  echo "demo: POST $gql (a query)"
  eval "$data_query"
  echo
fi

if [ "$once" = "1" ]; then
  echo "demo: stopping the programs ..."
  stop_all
  echo "demo: done"
  exit 0
fi

cat <<EOF

Try it yourself (the echo module answers with what it received):
  curl '$url'
  curl -X POST --data-binary 'any body' 'http://127.0.0.1:$port/echo/post'
Logs: $work/gateway.out and $approot/bin/gateway/ (gateway), $work/logs/ (modhost)
Press Ctrl-C to stop both programs.
EOF
if [ -n "$data_query" ]; then
  printf 'A GraphQL query against fennservice:\n  %s\n' "$data_query"
fi
while kill -0 "$gw_pid" 2>/dev/null && kill -0 "$mh_pid" 2>/dev/null; do
  sleep 1 &
  wait $! || true
done
echo "demo: a program ended by itself; stopping" >&2
keep=1
exit 1
