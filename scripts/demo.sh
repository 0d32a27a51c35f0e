#!/usr/bin/env bash
# The platform, live. By default all four programs run: `scheduler` holds the application's
# configuration (and a data library), `gateway` fetches that configuration and routes HTTP
# requests, `modhost` places the application's modules in forked workers — a C module ("echo"),
# a loader-library module ("hello", type GO) and a Tomcat module ("web", a web application in
# an embedded JVM) — and `fennservice` serves the published data library over GraphQL.
#
#   scripts/demo.sh [--local | --scheduler | --data ...] [--port N] [--app NAME] [--once] [--no-build] [--keep]
#
#   (no mode)    the whole platform: scheduler, gateway in scheduler mode, modhost with the three
#                modules, fennservice; the data library is published through the scheduler; one
#                request to each module, a mutation and a query, then an upgrade of echo to 2.0
#   --local      the main road only: gateway in local mode (configuration from a file) and
#                modhost with the C module "echo"
#   --scheduler  scheduler mode with the C module only: `scheduler` serves the configuration (a
#                publication posted to its "pubfiles" endpoint); a second publication upgrades echo
#   --data       also start `fennservice` over a kavrin stand-in database with the sample library
#                (departments, employees, managers), run a mutation and a query; with --local or
#                alone: the gateway in local mode; with --scheduler: published through the scheduler
#   --port N     HTTP port of the gateway on 127.0.0.1 (default: a free port); one that another
#                program listens on ends the demo at once
#   --app NAME   application name (default: demo); socket paths derive from it
#   --once       send the requests, print the answers, stop everything and exit: 0 when every
#                answer came back as expected, 1 otherwise
#   --no-build   use the build already in $BUILD_DIR (default: build/) without setup or build;
#                the same as DEMO_NO_BUILD=1
#   --keep       keep the temporary directory (configuration and logs) after the stop
#   --print-targets  print the build targets this mode needs, one line, and exit
#
# Without --once the demo prints curl commands to try and serves until Ctrl-C (or SIGTERM), then
# stops every program cleanly (SIGTERM, waiting for their exit). The build uses
# $CMAKE_BUILD_PARALLEL_LEVEL jobs (default: every core). Sample files: scripts/demo/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

port=""
app="demo"
once=0
mode_given=0
local_mode=0
use_scheduler=0
use_data=0
keep=0
print_targets=0
no_build="${DEMO_NO_BUILD:-0}"
build="${BUILD_DIR:-$root/build}"

# The comment at the top of this file, without its "#".
usage() { awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --port) port="${2:?--port needs a number}"; shift 2 ;;
    --port=*) port="${1#--port=}"; shift ;;
    --app) app="${2:?--app needs a name}"; shift 2 ;;
    --app=*) app="${1#--app=}"; shift ;;
    --once) once=1; shift ;;
    --local) local_mode=1; mode_given=1; shift ;;
    --scheduler) use_scheduler=1; mode_given=1; shift ;;
    --data) use_data=1; mode_given=1; shift ;;
    --no-build) no_build=1; shift ;;
    --keep) keep=1; shift ;;
    --print-targets) print_targets=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "demo: unknown option: $1" >&2; usage >&2; exit 2 ;;
  esac
done
if [ "$local_mode" = "1" ] && [ "$use_scheduler" = "1" ]; then
  echo "demo: --local and --scheduler exclude each other" >&2; exit 2
fi
# The whole platform unless a mode narrows it: the loader-library and Tomcat modules come with it.
use_go=0
use_tomcat=0
if [ "$mode_given" = "0" ]; then
  use_scheduler=1; use_data=1; use_go=1; use_tomcat=1
fi

targets="gateway modhost cmod_sample_modules"
[ "$use_scheduler" = "1" ] && targets="$targets scheduler"
[ "$use_data" = "1" ] && targets="$targets fennservice keymat kavrinadmin fenn_fixture_company_zip"
[ "$use_go" = "1" ] && targets="$targets goloader_lib"
[ "$use_tomcat" = "1" ] && targets="$targets tomcatuds tomcat_fixture_app"
if [ "$print_targets" = "1" ]; then
  echo "$targets"
  exit 0
fi

app="$(printf '%s' "$app" | tr '[:upper:]' '[:lower:]')"
if ! [[ "$app" =~ ^[a-z0-9][a-z0-9_-]{0,40}$ ]]; then
  echo "demo: the application name must be letters, digits, '-' or '_' (at most 41): $app" >&2
  exit 2
fi
if [ -n "$port" ] && ! [[ "$port" =~ ^[0-9]+$ && "$port" -ge 1 && "$port" -le 65535 ]]; then
  echo "demo: --port must be a number from 1 to 65535: $port" >&2
  exit 2
fi
# A TCP socket of this machine listens on the port (/proc/net/tcp and tcp6 list them in
# hexadecimal; state 0A is LISTEN).
port_listening() {
  awk -v p="$(printf ':%04X' "$1")" 'NR > 1 && substr($2, length($2) - 4) == p && $4 == "0A" { found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
if [ -n "$port" ] && port_listening "$port"; then
  echo "demo: port $port is in use on this machine: choose another with --port, or leave --port out for a free one" >&2
  exit 1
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
  bash scripts/setup.sh --no-npm
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target $targets
fi
scheduler_bin="$build/scheduler/scheduler"
gateway_bin="$build/gateway/bin/gateway"
modhost_bin="$build/modhost/modhost"
echo_lib="$build/tests/modules/lib/libecho.so"
fennservice_bin="$build/fenn/fennservice"
sample_lib="$build/tests/fenn/libraries/fenn_fixture_company.zip"
goloader_dir="$build/platform/goloader/lib"
tomcatuds_home="$build/platform/tomcatuds"
servlet_jar="$build/tests/tomcat/fixture.jar"
needed=("$gateway_bin" "$modhost_bin" "$echo_lib")
[ "$use_scheduler" = "1" ] && needed+=("$scheduler_bin")
[ "$use_data" = "1" ] && needed+=("$fennservice_bin" "$build/ormel/ssl/keymat" "$build/platform/kavrinclient/kavrinadmin" "$sample_lib")
[ "$use_go" = "1" ] && needed+=("$goloader_dir/libgoloader.so")
[ "$use_tomcat" = "1" ] && needed+=("$tomcatuds_home/lib/tomcatuds.jar" "$servlet_jar")
for f in "${needed[@]}"; do
  [ -e "$f" ] || { echo "demo: $f is missing; run without --no-build to build it" >&2; exit 1; }
done

# A port below the range the kernel hands out to outgoing connections, that no TCP socket
# of this machine uses (any state; /proc/net/tcp and tcp6 list them in hexadecimal) and that
# the demo has not chosen already.
chosen=" $port "
free_port() {
  local eph_low low p
  read -r eph_low _ < /proc/sys/net/ipv4/ip_local_port_range
  low=10000; [ "$eph_low" -gt 11000 ] || low=1025
  for _ in $(seq 1 200); do
    p=$(( low + RANDOM % (eph_low - low) ))
    if [[ "$chosen" != *" $p "* ]] && ! awk -v p="$(printf ':%04X' "$p")" 'NR > 1 && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }' \
         /proc/net/tcp /proc/net/tcp6 2>/dev/null; then
      break
    fi
  done
  echo "$p"
}
pick_port() { local p; p="$(free_port)"; chosen="$chosen$p "; printf -v "$1" '%s' "$p"; }
[ -n "$port" ] || pick_port port
sport=""; dport=""; tport=""
[ "$use_scheduler" = "1" ] && pick_port sport
[ "$use_data" = "1" ] && pick_port dport
[ "$use_tomcat" = "1" ] && pick_port tport

work="$(mktemp -d /tmp/demo-XXXXXX)"
gw_pid=""
mh_pid=""
sc_pid=""
fs_pid=""

# not_up <program> <pid> <address>: says why a program does not serve: it ended (with its exit
# status) or it did not answer within 30 s.
not_up() {
  local st=0
  if [ -n "$2" ] && ! kill -0 "$2" 2>/dev/null; then
    wait "$2" 2>/dev/null || st=$?
    echo "demo: $1 ended with exit status $st before it served on $3" >&2
  else
    echo "demo: $1 did not come up on $3 within 30 s" >&2
  fi
}

# Stops every program: SIGTERM, then waits up to 15 s for each (SIGKILL after that).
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
  # Workers (and the JVM inside a Tomcat worker) are in modhost's process group; none may outlive it.
  [ -n "$mh_pid" ] && kill -KILL -- "-$mh_pid" 2>/dev/null || true
  gw_pid=""; mh_pid=""; sc_pid=""; fs_pid=""
  # modhost leaves its inner socket file behind when it ends; nothing listens on it any more.
  rm -f "$innersock"
}
cleanup() {
  # A second Ctrl-C or SIGTERM during the stop would end the script half way (programs not
  # waited for, the temporary directory left): the stop goes on, bounded by stop_all's waits.
  trap '' INT TERM
  stop_all
  if [ "$keep" = "1" ]; then
    echo "demo: configuration and logs kept in $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'echo; echo "demo: stopping the programs ..."; exit 0' INT TERM

# The application: its system configuration, the gateway's log configuration, the container's
# home with its settings, and the modules' files (module locations below $work/modules).
approot="$work/app"
mkdir -p "$approot/bin" "$approot/configs" "$approot/etc/sysconf" "$approot/pub/vandscheduler" \
         "$approot/tmp" "$work/modules" "$work/modhost/conf" "$work/logs"
cp "$echo_lib" "$work/modules/"
if [ "$use_go" = "1" ]; then
  # A loader-library module's location holds its reply.txt (platform/goloader).
  mkdir -p "$work/modules/hello"
  cp scripts/demo/hello/reply.txt "$work/modules/hello/"
fi
if [ "$use_tomcat" = "1" ]; then
  # Tomcat's configuration in modhost's APP_ROOT; the web application where a Tomcat module's
  # location keeps it: <location>/vand/repository/<name>@<version>/<name>/.
  cp -r tests/tomcat/conf "$approot/conf"
  webapp="$work/modules/vand/repository/web@1.0/web"
  mkdir -p "$webapp"
  cp -r scripts/demo/web/. "$webapp/"
  mkdir -p "$webapp/WEB-INF/lib"
  cp "$servlet_jar" "$webapp/WEB-INF/lib/"
fi
cat > "$approot/etc/sysconf/$app-1.0.json" <<EOF
{"processes":{"gateway-1":{"local":{"ip":"127.0.0.1","port":$port,"protocol":"http"},"IR":{"ip":"127.0.0.1","port":${sport:-9}}}}}
EOF
# The JVM options of the Tomcat module: Tomcat's home, its base (made by the worker), the Java
# side that links Tomcat to the gateway socket, the connector's port, the class path.
vm_args="vmArgs->-Xmx128m -XX:TieredStopAtLevel=1 -Dcatalina.home=/usr/share/tomcat10 -Dcatalina.base=\${CATALINA_BASE}"
vm_args="$vm_args -Dtomcatuds.home=$tomcatuds_home -Dtomcatuds.port=$tport -Dtomcatuds.retryMs=200"
vm_args="$vm_args -Djava.class.path=/usr/share/tomcat10/bin/bootstrap.jar:/usr/share/tomcat10/bin/tomcat-juli.jar:/usr/share/java/commons-daemon.jar"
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
  if [ "$use_go" = "1" ]; then
    cat <<EOF
          hello:
            urlpatterns: [/hello]
            version: "1.0"
            location: $work/modules/hello
            type: GO
EOF
  fi
  if [ "$use_tomcat" = "1" ]; then
    cat <<EOF
          web:
            urlpatterns: [/web]
            version: "1.0"
            location: $work/modules
            type: TOMCAT
            vmArgs: "$vm_args"
EOF
  fi
}
publication 1.0 1.0 > "$approot/pub/vandscheduler/application.yaml"
cat > "$approot/configs/log.json" <<'EOF'
{"loggers":[{"name":"gateway","file_path":"gateway/gateway.log","level":"info"}]}
EOF
echo '{"gatewayRetryDelayMs":200,"moduleHealthCheckInterval":100}' > "$work/modhost/conf/container.json"
echo '{"DevLogLevel":3,"LogBufferWriteRate":1,"LogBufferNum":0,"MaxFileSize":20,"MaxFileNum":20}' \
  > "$work/modhost/conf/containerlog.json"

# Data: fennservice with its own APP_ROOT, a kavrin stand-in database and a key store. It starts
# before the scheduler, which publishes the data library to it.
# shellcheck source=scripts/fennservice-env.sh
. "$root/scripts/fennservice-env.sh"
if [ "$use_data" = "1" ]; then
  if ! fenn_start "$build" "$work/fenn" "$dport" info; then
    fs_pid="${FENN_PID:-}"
    not_up fennservice "$fs_pid" "127.0.0.1:$dport"
    tail -n 30 "$work/fenn/out.txt" >&2 || true
    keep=1; exit 1
  fi
  fs_pid="$FENN_PID"
  echo "demo: fennservice (pid $fs_pid) on 127.0.0.1:$dport"
fi
# The scheduler uploads a library named "DModelLib-<application>-<version>.zip" to the data
# service; the name's "-" separates the parts, so an application name with "-" is published
# to fennservice directly.
lib_via_scheduler=0
if [ "$use_scheduler" = "1" ] && [ "$use_data" = "1" ] && [[ "$app" != *-* ]]; then lib_via_scheduler=1; fi

# Scheduler mode: the scheduler starts first and receives the publication on its "pubfiles"
# endpoint (from loopback, so it is accepted); the gateway then asks it for the configuration.
# No deployment agent runs in the demo: without STAGE_NAME the start-up fetch is skipped. The
# scheduler's internal-routing address is fennservice's, where it posts data libraries.
post_publication() {  # <application version> <echo module version> [<data library>]
  local dir="$work/pub/v$1" files="\"application.yaml\":\"1\""
  mkdir -p "$dir/lib"
  publication "$1" "$2" > "$dir/application.yaml"
  if [ -n "${3:-}" ]; then
    cp "$3" "$dir/lib/DModelLib-$app-$1.zip"
    files="$files,\"lib/DModelLib-$app-$1.zip\":\"1\""
  fi
  curl -sS --max-time 60 -o "$work/pubfiles.answer" -w '%{http_code}' -H 'Content-Type: application/json' \
    --data "{\"port\":1,\"basePath\":\"$dir\",\"files\":{$files}}" \
    "http://127.0.0.1:$sport/rest/scheduler/v1/pubfiles"
}
if [ "$use_scheduler" = "1" ]; then
  sroot="$work/scheduler"
  mkdir -p "$sroot/etc/sysconf" "$work/pub"
  echo "{\"processes\":{\"scheduler-0\":{\"local\":{\"ip\":\"127.0.0.1\",\"port\":$sport,\"protocol\":\"http\"},\"IR\":{\"ip\":\"127.0.0.1\",\"port\":${dport:-$sport}}}}}" \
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
    not_up "the scheduler" "$sc_pid" "127.0.0.1:$sport"
    tail -n 30 "$work/scheduler.out" >&2 || true
    keep=1; exit 1
  fi
  lib=""
  [ "$lib_via_scheduler" = "1" ] && lib="$sample_lib"
  code="$(post_publication 1.0 1.0 "$lib")"
  if [ "$code" != "200" ]; then
    echo "demo: the scheduler refused the publication (status $code): $(cat "$work/pubfiles.answer" 2>/dev/null)" >&2
    tail -n 30 "$work/scheduler.out" >&2 || true
    keep=1; exit 1
  fi
  echo "demo: scheduler (pid $sc_pid) on 127.0.0.1:$sport holds application \"$app\" 1.0"
  [ "$lib_via_scheduler" = "1" ] &&
    echo "demo: the scheduler published the data library DModelLib-$app-1.0.zip to fennservice (tables created)"
fi
gql_version="v1.0"
if [ "$use_data" = "1" ] && [ "$lib_via_scheduler" != "1" ]; then
  fenn_publish "$dport" "$sample_lib" "$app" "$gql_version" || { keep=1; exit 1; }
  echo "demo: the data library of \"$app\" $gql_version published to fennservice (tables created)"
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
# modhost: APP_ROOT holds Tomcat's configuration and the workers' Tomcat base directories;
# the workers find the loader library on LD_LIBRARY_PATH.
(
  cd "$work/modhost"
  exec env -i PATH=/usr/bin:/bin APP_NAME="$app" APP_ROOT="$approot" MODHOST_HOME="$work/modhost" \
    _APP_LOG_DIR="$work/logs" LD_LIBRARY_PATH="$goloader_dir" \
    setsid "$modhost_bin" > "$work/modhost.out" 2>&1 < /dev/null
) &
mh_pid=$!

gw="http://127.0.0.1:$port"
ready=0
for _ in $(seq 1 300); do
  if ! kill -0 "$gw_pid" 2>/dev/null; then break; fi
  if ! kill -0 "$mh_pid" 2>/dev/null; then break; fi
  if [ -S "$gwsock" ] && curl -s -o /dev/null --max-time 1 "$gw/"; then
    # In scheduler mode the module routes come with the configuration the gateway fetches.
    if [ "$use_scheduler" != "1" ] || \
       [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 20 "$gw/echo/ready")" != "404" ]; then
      ready=1; break
    fi
  fi
  sleep 0.1
done
if [ "$ready" != "1" ]; then
  if ! kill -0 "$gw_pid" 2>/dev/null; then
    not_up "the gateway" "$gw_pid" "127.0.0.1:$port"
  elif ! kill -0 "$mh_pid" 2>/dev/null; then
    not_up modhost "$mh_pid" "$gwsock"
  else
    not_up "the gateway" "$gw_pid" "127.0.0.1:$port"
  fi
  echo "--- gateway output:" >&2; tail -n 30 "$work/gateway.out" >&2 || true
  echo "--- modhost output:" >&2; tail -n 30 "$work/modhost.out" >&2 || true
  keep=1
  exit 1
fi
modules="the C module echo"
[ "$use_go" = "1" ] && modules="$modules, the loader-library module hello"
[ "$use_tomcat" = "1" ] && modules="$modules, the Tomcat module web"
echo "demo: gateway (pid $gw_pid) listens on 127.0.0.1:$port; modhost (pid $mh_pid) hosts $modules"

# call <what> <text the answer must hold> <curl arguments...>: sends one request, prints the
# answer and its status; 1 unless the status is 200 and the answer holds the text.
failed=0
call() {
  local what="$1" want="$2" answer status
  shift 2
  echo "demo: $what"
  if ! answer="$(curl -sS --max-time 90 -w '\n[HTTP status %{http_code}]' "$@")"; then
    echo "demo: the request failed" >&2
    failed=$((failed + 1)); return 1
  fi
  echo "$answer"
  status="${answer##*\[HTTP status }"; status="${status%\]}"
  if [ "$status" != "200" ]; then
    echo "demo: expected status 200, got $status" >&2
    failed=$((failed + 1)); return 1
  fi
  if [[ "$answer" != *"$want"* ]]; then
    echo "demo: the answer does not hold \"$want\"" >&2
    failed=$((failed + 1)); return 1
  fi
}

url="$gw/echo/hello?name=world"
call "GET $url (C module)" "url=/echo/hello" "$url" || true
if [ "$use_go" = "1" ]; then
  call "GET $gw/hello/world (loader-library module)" "GET /hello/world HTTP/1.1" "$gw/hello/world" || true
fi
if [ "$use_tomcat" = "1" ]; then
  # The first request places the module: the worker starts a JVM with Tomcat (a few seconds).
  call "POST $gw/web/echo/demo (Tomcat module: its servlet echoes the body, its headers name the path)" \
    "hello, Tomcat" -i --data-binary 'hello, Tomcat' "$gw/web/echo/demo" || true
fi

# Data mode: a mutation (in one transaction) and a query on the GraphQL endpoint of the application.
data_query=""
if [ "$use_data" = "1" ]; then
  gql="http://127.0.0.1:$dport/dapo/$app/graphql"
  # The variable "dmodelversion" names the library version the request runs against.
  call "POST $gql (a mutation)" '"name":"sales"' -H 'Content-Type: application/json' \
    --data "{\"query\":\"mutation (\$name: String) { dept { create(id: 1, name: \$name) { id name } } }\",\"variables\":{\"name\":\"sales\",\"dmodelversion\":\"$gql_version\"}}" \
    "$gql" || true
  query="{\"query\":\"{ dept { data { id name } } }\",\"variables\":{\"dmodelversion\":\"$gql_version\"}}"
  data_query="curl -sS -H 'Content-Type: application/json' --data '$query' '$gql'"
  call "POST $gql (a query)" '"name":"sales"' -H 'Content-Type: application/json' --data "$query" "$gql" || true
fi

if [ "$use_scheduler" = "1" ] && [ "$failed" = "0" ]; then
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

if [ "$failed" != "0" ]; then
  echo "demo: $failed request(s) failed; logs in $work (gateway.out, modhost.out, logs/, fenn/)" >&2
  keep=1
  exit 1
fi
if [ "$once" = "1" ]; then
  echo "demo: stopping the programs ..."
  stop_all
  echo "demo: done"
  exit 0
fi

echo
echo "Try it yourself:"
try() { printf '  %-66s # %s\n' "$1" "$2"; }
try "curl '$url'" "the C module answers with what it received"
try "curl -X POST --data-binary 'any body' '$gw/echo/post'" "its body too"
if [ "$use_go" = "1" ]; then
  try "curl '$gw/hello/anything'" "the loader-library module"
fi
if [ "$use_tomcat" = "1" ]; then
  try "curl '$gw/web/index.html'" "a static page of the Tomcat module"
  try "curl -i --data-binary 'any body' '$gw/web/echo/x'" "its servlet"
fi
if [ -n "$data_query" ]; then
  echo "  $data_query"
fi
# Where each program writes. gateway, scheduler and fennservice write every log line twice: into
# their log file (below their log home, here each one's TMPDIR) and onto standard output (the
# *.out files); modhost's master and workers write their log files in _APP_LOG_DIR.
log_line() { local what="$1"; shift; printf '  %-12s%s\n' "$what" "$*"; }
echo "Logs (standard output, then the log files):"
log_line gateway "$work/gateway.out" "$approot/tmp/gateway/gateway.log"
log_line modhost "$work/modhost.out" "$work/logs"
[ "$use_scheduler" = "1" ] && log_line scheduler "$work/scheduler.out" "$approot/tmp/scheduler/scheduler.log"
[ "$use_data" = "1" ] && log_line fennservice "$work/fenn/out.txt" "$work/fenn/tmp/fenn/fenn.log"
echo "Press Ctrl-C to stop every program."
while kill -0 "$gw_pid" 2>/dev/null && kill -0 "$mh_pid" 2>/dev/null; do
  sleep 1 &
  wait $! || true
done
echo "demo: a program ended by itself; stopping" >&2
keep=1
exit 1
