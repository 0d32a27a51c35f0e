# Sourced by split.sh and floor.sh (with root, build, work and server_cpus set): starts fennservice
# from the build on a free port with the stand-in database, pins it (all threads) to $server_cpus,
# publishes the fixture library as "bench", seeds 200 departments and writes two wrk scripts of the
# paged query: $work/cached.lua (the same arguments on every request) and $work/uncached.lua (a
# filter bound different per request, defeating the result cache; the page stays the same 20 rows).
# Checks that both forms answer those 20 rows. Sets port, pid (fennservice), db (its SQLite file)
# and url.
port=$(( 20000 + RANDOM % 20000 ))
. "$root/scripts/fennservice-env.sh"
fenn_start "$build" "$work" "$port" warn || { echo "fennservice did not start" >&2; cat "$work/out.txt" >&2; exit 1; }
pid="$FENN_PID"
taskset -a -cp "$server_cpus" "$pid" > /dev/null
fenn_publish "$port" "$build/tests/fenn/libraries/fenn_fixture_company.zip" bench v
db="$("$build/platform/kavrinclient/kavrinadmin" --data-dir "$work/kavrin" path 127.0.0.1:1611)"
sqlite3 "$db" \
  "with recursive n(i) as (select 1 union all select i + 1 from n where i < 200) insert into dept (id, name) select i, 'dept' || i from n;"

cat > "$work/cached.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"query":"query ($n: Int) { dept(pagecond: {first: $n}, orderbycond: [{field: \\"id\\"}]) { data { id name } pageinfo { hasNextPage } } }","variables":{"n":20}}'
LUA
cat > "$work/uncached.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local threads = 0
function setup(thread) thread:set("tid", threads); threads = threads + 1 end
local k = 0
function request()
  k = k + 1
  local body = string.format('{"query":"query ($n: Int, $f: String) { dept(filtercond: $f, pagecond: {first: $n}, orderbycond: [{field: \\"id\\"}]) { data { id name } pageinfo { hasNextPage } } }","variables":{"n":20,"f":"lt(id,%d)"}}', 1000000000 + k * 16 + tid)
  return wrk.format(nil, nil, nil, body)
end
LUA

# Both bodies must answer the same page before anything is measured.
for mode in cached uncached; do
  if [ "$mode" = cached ]; then body='{"query":"query ($n: Int) { dept(pagecond: {first: $n}, orderbycond: [{field: \"id\"}]) { data { id name } pageinfo { hasNextPage } } }","variables":{"n":20}}'
  else body='{"query":"query ($n: Int, $f: String) { dept(filtercond: $f, pagecond: {first: $n}, orderbycond: [{field: \"id\"}]) { data { id name } pageinfo { hasNextPage } } }","variables":{"n":20,"f":"lt(id,1000000000)"}}'; fi
  reply="$(curl -sS --max-time 10 -H 'Content-Type: application/json' -d "$body" "http://127.0.0.1:$port/dapo/bench/graphql")"
  printf '%s' "$reply" | python3 -c 'import json,sys; d=json.load(sys.stdin); r=d["data"]["dept"]["data"]; assert "errors" not in d and len(r)==20 and r[0]["id"]==1, d' \
    || { echo "$mode query answered wrongly: ${reply:0:300}" >&2; exit 1; }
done

url="http://127.0.0.1:$port/dapo/bench/graphql"
