#!/usr/bin/env bash
# Each operator mistake the guide names says what is wrong, where the operator looks: one case
# per mistake, with the line that must appear (standard output, or the program's log).
#
#   tests/docs/mistakes.sh <build dir>
set -euo pipefail
B="$(cd "${1:?usage: mistakes.sh <build dir>}" && pwd)"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
pids=()
stop_all() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 1 150); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$p" 2>/dev/null || kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  pids=()
}
top="$(mktemp -d /tmp/mistakes-XXXXXX)"
trap 'stop_all; rm -rf "$top"' EXIT

# setup <case dir> <app>: an application in local mode with the C module "echo" and the files of
# both programs; a case changes what it needs before `start`.
setup() {
  local D="$1" APP="$2"
  PORT=$(free_port)
  mkdir -p $D/app/bin $D/app/configs $D/app/etc/sysconf $D/app/pub/vandscheduler $D/modules $D/modhost/conf $D/logs
  cp $B/tests/modules/lib/libecho.so $D/modules/
  echo "{\"processes\":{\"gateway-1\":{\"local\":{\"ip\":\"127.0.0.1\",\"port\":$PORT,\"protocol\":\"http\"},\"IR\":{\"ip\":\"127.0.0.1\",\"port\":9}}}}" \
    > $D/app/etc/sysconf/$APP-1.0.json
  echo '{"loggers":[{"name":"gateway","file_path":"gateway/gateway.log","level":"info"}]}' > $D/app/configs/log.json
  printf 'app:\n  %s:\n    "1.0":\n      - mods:\n          echo: {urlpatterns: [/echo], version: "1.0", location: %s, type: C_MODULE}\n' \
    "$APP" "$D/modules" > $D/app/pub/vandscheduler/application.yaml
  echo '{"gatewayRetryDelayMs":200}' > $D/modhost/conf/container.json
  echo '{"DevLogLevel":3,"LogBufferWriteRate":1,"LogBufferNum":0,"MaxFileSize":20,"MaxFileNum":20}' > $D/modhost/conf/containerlog.json
}
start() {  # <case dir> <app>
  local D="$1" APP="$2"
  env -C $D/app/bin APP_ROOT=$D/app APP_NAME=$APP APP_VERSION=1.0 PROCESS_NAME=gateway APP_RUNNING_MODE=local \
    setsid $B/gateway/bin/gateway -log.dir=$D/logs > $D/gateway.out 2>&1 < /dev/null &
  pids+=($!)
  env -C $D/modhost APP_NAME=$APP APP_ROOT=$D/app MODHOST_HOME=$D/modhost _APP_LOG_DIR=$D/logs \
    setsid $B/modhost/modhost > $D/modhost.out 2>&1 < /dev/null &
  pids+=($!)
  # The gateway has its routes before a case sends its request.
  wait_line 30 "application configuration loaded" "$D/logs/gateway/gateway.log" && return 0
  echo "the gateway of $D did not load its configuration"; cat $D/gateway.out
  return 1
}
# wait_line <seconds> <fixed text> <file pattern>: true once a file the pattern names (expanded
# anew each time: a log file appears when its process starts) holds the text.
wait_line() {
  local secs="$1" text="$2" pattern="$3"
  for _ in $(seq 1 $((secs * 10))); do
    # shellcheck disable=SC2086
    cat $pattern 2>/dev/null | grep -qF -- "$text" && return 0
    sleep 0.1
  done
  return 1
}
# request <path>: sent in the background (the line may come before the answer).
request() {
  curl -s -o /dev/null --max-time 60 "http://127.0.0.1:$PORT$1" &
  pids+=($!)
}

# Each case: its name, what it breaks, the request it sends (or none), where the line appears and
# the line. $D is the case's directory.
failed=0
n=0
run_case() {  # <name> <break> <request path or -> <seconds> <line> <files (globs, below $D)>
  local name="$1" breaks="$2" path="$3" secs="$4" line="$5" files="$6"
  n=$((n + 1))
  D="$top/c$n"
  local APP="mistake$n$$"
  APP="${APP:0:30}"
  setup "$D" "$APP"
  eval "$breaks"
  start "$D" "$APP"
  [ "$path" = "-" ] || request "$path"
  line="$(eval "echo \"$line\"")"
  files="${files//\$D/$D}"
  if wait_line "$secs" "$line" "$files"; then
    echo "ok   $name"
  else
    echo "FAIL $name: no line \"$line\" in $files"
    for f in $files; do [ -f "$f" ] && { echo "--- $f"; tail -n 20 "$f"; }; done
    failed=1
  fi
  stop_all
}

run_case "publication: a module key the reader does not know" \
  'sed -i "s/urlpatterns:/urlpattern:/" $D/app/pub/vandscheduler/application.yaml' - 30 \
  'module key not known, ignored: urlpattern module: echo' '$D/logs/gateway/gateway.log'
run_case "publication: a module without URL patterns" \
  'sed -i "s|urlpatterns: \[/echo\]|urlpatterns: []|" $D/app/pub/vandscheduler/application.yaml' - 30 \
  'module without URL patterns, no request reaches it: module: echo' '$D/logs/gateway/gateway.log'
run_case "a C module library that cannot be opened" \
  'rm $D/modules/libecho.so' /echo/x 60 \
  'cannot open the C module library $D/modules/libecho.so: $D/modules/libecho.so: cannot open shared object file' \
  '$D/logs/sub_Modhost_*.log'
run_case "container.json that is not JSON" \
  'echo "{\"gatewayRetryDelayMs\":" > $D/modhost/conf/container.json' - 30 \
  'modhost: the settings file $D/modhost/conf/container.json is not valid JSON (' '$D/modhost.out'
run_case "containerlog.json that is not JSON" \
  'echo "{DevLogLevel: 3}" > $D/modhost/conf/containerlog.json' - 30 \
  'LogCfg::Init parse config failed!~,$D/modhost/conf/containerlog.json' '$D/modhost.out'
run_case "a Tomcat module without Tomcat's conf/server.xml in APP_ROOT" \
  'mkdir -p $D/modules/vand/repository/web@1.0/web/WEB-INF && printf "          web: {urlpatterns: [/web], version: \"1.0\", location: %s, type: TOMCAT, vmArgs: \"vmArgs->-Xmx64m\"}\n" $D/modules >> $D/app/pub/vandscheduler/application.yaml' \
  /web/x 90 'Tomcat configuration missing: \$APP_ROOT/conf/server.xml cannot be read' '$D/logs/sub_Modhost_*.log'
run_case "a Tomcat module whose server.xml has no Service with an Engine" \
  'mkdir -p $D/modules/vand/repository/web@1.0/web/WEB-INF $D/app/conf && echo "<Server port=\"-1\"/>" > $D/app/conf/server.xml && printf "          web: {urlpatterns: [/web], version: \"1.0\", location: %s, type: TOMCAT, vmArgs: \"vmArgs->-Xmx64m\"}\n" $D/modules >> $D/app/pub/vandscheduler/application.yaml' \
  /web/x 90 'no Service with an Engine in \$APP_ROOT/conf/server.xml' '$D/logs/sub_Modhost_*.log'
[ "$failed" = "0" ] || exit 1
