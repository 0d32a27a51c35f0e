# Sourced by scripts/demo.sh and bench/dataservice/http_bench.sh: starts fennservice from a build
# with its own APP_ROOT, a kavrin stand-in database (kavrinadmin; the password encrypted into a
# key store made by keymat) and a schema root, and publishes a library to it.
#
#   fenn_start <build dir> <work dir> <port> <log level>   sets FENN_PID; 1 when it did not come up
#   fenn_publish <port> <zip> <app> <version>               1 unless answered 200 with an empty body

fenn_start() {
  local build="$1" dir="$2" port="$3" level="$4" pw="fenn#$RANDOM$RANDOM" cipher
  local admin="$build/platform/kavrinclient/kavrinadmin" keymat="$build/ormel/ssl/keymat"
  mkdir -p "$dir/etc/sysconf" "$dir/schemas" "$dir/kavrin" "$dir/tmp"
  "$admin" --data-dir "$dir/kavrin" create 127.0.0.1:1611 > /dev/null
  printf '%s' "$pw" | "$admin" --data-dir "$dir/kavrin" adduser 127.0.0.1:1611 zezivazurazir > /dev/null
  "$keymat" setup "$dir/keys" > /dev/null
  printf '%s' "$pw" | "$keymat" encrypt --dir "$dir/keys" --mask "$dir/keys/mask.bin" --out "$dir/pw.txt" > /dev/null
  cipher="$(tr -d '\n' < "$dir/pw.txt")"
  printf '%s\n' "{\"processes\":{\"fennservice-0\":{\"local\":{\"ip\":\"127.0.0.1\",\"port\":$port,\"protocol\":\"http\"},\"IR\":{\"ip\":\"127.0.0.1\",\"port\":$port}}}," \
    "\"databases\":{\"zezivazurazir\":[{\"serverName\":\"127.0.0.1\",\"port\":1611,\"passwd\":\"$cipher\",\"user\":\"zezivazurazir\",\"type\":\"kavrin\",\"dbName\":\"zezivazurazir\"}]}}" \
    > "$dir/etc/sysconf/fennservice-1.0.json"
  echo '{}' > "$dir/etc/dbconf.json"
  echo "{\"loggers\":[{\"name\":\"quillon/fenn\",\"file_path\":\"fenn/fenn.log\",\"level\":\"$level\"}]}" > "$dir/etc/log.json"
  (
    cd "$dir"
    exec env -i PATH=/usr/bin:/bin APP_ROOT="$dir" APP_NAME=fennservice APP_VERSION=1.0 PROCESS_NAME=fennservice \
      TMPDIR="$dir/tmp" KAVRIN_DATA_DIR="$dir/kavrin" CIPHER_ROOT="$dir/keys" CIPHER_MASK_FILE="$dir/keys/mask.bin" \
      fennservice.schemaroot="$dir/schemas" setsid "$build/fenn/fennservice" > "$dir/out.txt" 2>&1 < /dev/null
  ) &
  FENN_PID=$!
  for _ in $(seq 1 300); do
    kill -0 "$FENN_PID" 2>/dev/null || return 1
    if [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "http://127.0.0.1:$port/dapo/dataprovider/healthcheck")" = "200" ]; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

fenn_publish() {
  local reply
  reply="$(curl -sS --max-time 60 -w '[%{http_code}]' -F "file=@$2" "http://127.0.0.1:$1/dapo/pubschema?appname=$3&appver=$4")"
  [ "$reply" = "[200]" ] || { echo "fennservice refused the library $2: $reply" >&2; return 1; }
}
