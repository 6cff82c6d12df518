# Sourced by scripts/bench_s3.sh once its deployment runs (vport, vpid, work,
# pg_base, psql_ and run_wrk are its): the write path beside its anchor in
# the same run, `pgbench` inserting one row per transaction with 64 clients
# on the deployment's own PostgreSQL:
#   - per PUT of 4 KiB, the PUT and the background work it leaves (drained):
#     database statements (pg_stat_statements), write transactions (xids
#     assigned), WAL flushes (pg_stat_wal), threads the server creates and
#     syncs of the server and of the cache nodes (strace: fsync, fdatasync,
#     syncfs);
#   - 4 KiB PUT/s at 64 connections for VORERERO_BENCH_PUT_SECONDS (60),
#     each connection writing keys of its own, with the task backlog sampled
#     during the run and after it until it drains;
#   - pgbench at 64 clients, one INSERT per transaction.
# VORERERO_BENCH_ONLY=put runs this part alone. Needs strace besides what
# bench_s3.sh needs.
seconds="${VORERERO_BENCH_PUT_SECONDS:-60}"
node_pids="$(pgrep -d, -f "tarnel-node --dir $work/data/" || true)"

# The tasks that each object leaves (processing, copy, removal of the cached
# instance); the periodic ones do not count.
backlog() {
  psql_ vorerero -c "SELECT count(*) FROM tasks WHERE name IN
    ('Process WBC Segment Instance', 'Copy Segment Instance', 'Delete Segment Instance')"
}
drain() {
  for _ in $(seq "${1:-600}"); do [[ "$(backlog)" == 0 ]] && return 0; sleep 0.1; done
  return 1
}

# Per PUT: 200 PUTs (VORERERO_BENCH_PER_PUT) one after the other, then their
# background work drained; the same counters over an idle stretch as long
# are taken off.
counters() {
  psql_ vorerero -c "SELECT (SELECT coalesce(sum(calls), 0) FROM pg_stat_statements
      WHERE query NOT ILIKE '%pg_stat_statements%' AND query NOT ILIKE '%pg_stat_wal%'),
    pg_snapshot_xmax(pg_current_snapshot()), (SELECT wal_sync FROM pg_stat_wal)" | tr '|' ' '
}
# The calls of each statement (summed over users), for the breakdown per PUT.
statements() {
  psql_ vorerero -F $'\t' -c "SELECT queryid, sum(calls), left(regexp_replace(min(query), '\s+', ' ', 'g'), 150)
    FROM pg_stat_statements WHERE query NOT ILIKE '%pg_stat_statements%' AND query NOT ILIKE '%pg_stat_wal%'
    GROUP BY queryid" >"$1"
}
# The statements per PUT, most frequent first: the calls over the PUTs and
# their drain less those of the idle stretch, each by its text.
statement_table() {
  awk -F'\t' -v n="$1" 'FILENAME ~ /-0$/ { c[$1] -= $2 } FILENAME ~ /-1$/ { c[$1] += $2; q[$1] = $3 }
    FILENAME ~ /-2$/ { c[$1] += $2 } FILENAME ~ /-3$/ { c[$1] -= $2; if (!($1 in q)) q[$1] = $3 }
    END { for (k in c) if (c[k] / n >= 0.05) printf "  %6.2f  %s\n", c[k] / n, q[k] }' \
    "$work/stmts-0" "$work/stmts-1" "$work/stmts-2" "$work/stmts-3" | sort -rn
}
per_put() {
  local n="${VORERERO_BENCH_PER_PUT:-200}" t0 took before after idle0 idle1
  strace -f -qq -c -e trace=clone,clone3,fork,vfork,fsync,fdatasync,syncfs -p "$vpid" -o "$work/strace-server" &
  local s1=$!
  local s2=
  if [[ -n "$node_pids" ]]; then
    strace -f -qq -c -e trace=fsync,fdatasync,syncfs -p "$node_pids" -o "$work/strace-nodes" &
    s2=$!
  fi
  sleep 1
  t0="$(date +%s.%N)"
  before="$(counters)"
  statements "$work/stmts-0"
  python3 - "$vport" "$n" <<'PY'
import http.client, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
c = http.client.HTTPConnection("127.0.0.1", port)
for i in range(n):
    c.request("PUT", f"/default/per-put-{i}", body=b"x" * 4096)
    r = c.getresponse()
    r.read()
    if r.status >= 300:
        sys.exit(f"PUT answered {r.status}")
PY
  drain 600 || echo "the backlog did not drain within 60 s" >&2
  after="$(counters)"
  statements "$work/stmts-1"
  took="$(echo "$t0 $(date +%s.%N)" | awk '{print $2 - $1}')"
  kill -INT "$s1" ${s2:+"$s2"} 2>/dev/null || true
  wait "$s1" ${s2:+"$s2"} 2>/dev/null || true
  idle0="$(counters)"
  statements "$work/stmts-2"
  sleep "$took"
  idle1="$(counters)"
  statements "$work/stmts-3"
  echo "$before $after $idle0 $idle1" | awk -v n="$n" '{
    for (i = 1; i <= 3; i++) printf "%s per PUT: %.2f\n",
      (i == 1 ? "statements" : i == 2 ? "write transactions" : "WAL flushes"),
      (($(i + 3) - $i) - ($(i + 9) - $(i + 6))) / n }'
  echo "statements per PUT, by text:"
  statement_table "$n"
  syscalls() { awk -v names="$2" 'BEGIN { split(names, w, ",") } { for (k in w) if ($NF == w[k]) s += $4 } END { print s + 0 }' "$1"; }
  echo "threads created per PUT: $(echo "$(syscalls "$work/strace-server" clone,clone3,fork,vfork) $n" | awk '{printf "%.2f", $1 / $2}')"
  echo "fsyncs per PUT, server: $(echo "$(syscalls "$work/strace-server" fsync,fdatasync,syncfs) $n" | awk '{printf "%.2f", $1 / $2}')"
  [[ -n "$s2" ]] &&
    echo "fsyncs per PUT, cache nodes: $(echo "$(syscalls "$work/strace-nodes" fsync,fdatasync,syncfs) $n" | awk '{printf "%.2f", $1 / $2}')"
  return 0
}

# Connection c of thread t writes put-<t>-<c>-<i>: keys never repeat.
cat >"$work/put.lua" <<'LUA'
local id = 0
setup = function(thread)
  thread:set("tid", id)
  id = id + 1
end
local n = 0
local body = string.rep("x", 4096)
request = function()
  n = n + 1
  return wrk.format("PUT", wrk.path .. "put-" .. (tid or 0) .. "-" .. n, nil, body)
end
done = function(summary, latency, requests)
  io.write(string.format("non-2xx: %d, socket errors and time-outs: %d\n", summary.errors.status,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
  io.write(string.format("2xx/s: %.2f\n", (summary.requests - summary.errors.status) / (summary.duration / 1e6)))
end
LUA
cat >"$work/insert.sql" <<'SQL'
\set aid random(1, 1000000)
INSERT INTO pgbench_history (tid, bid, aid, delta, mtime) VALUES (1, 1, :aid, 1, CURRENT_TIMESTAMP);
SQL

echo "load before: $(uptime | sed 's/.*load average: //')"
per_put
(
  for ((s = 5; s <= seconds; s += 5)); do
    sleep 5
    echo "backlog at ${s} s: $(backlog)"
  done
) >"$work/backlog" &
sampler=$!
# A PUT held back by the backlog waits up to a second, then gets 503
# SlowDown: wrk's 2 s time-out would count slow replies as errors.
VORERERO_BENCH_SECONDS="$seconds" run_wrk 64 --timeout 10s -s "$work/put.lua" "http://127.0.0.1:$vport/default/" \
  >"$work/wrk-put"
wait "$sampler" 2>/dev/null || true
cat "$work/backlog"
left=0
for ((s = 5; s <= 60; s += 5)); do
  sleep 5
  left="$(backlog)"
  echo "backlog ${s} s after the run: $left"
  [[ "$left" == 0 ]] && break
done
# Task runs that failed (each one a retry a minute or more later: what
# keeps the backlog from draining at once) and what the server logged as
# errors, most frequent first.
failed="$(grep -c 'failed to execute task' "$work/run.log" || true)"
echo "task runs failed: $failed"
echo "errors logged: $(grep -c $'\terror\t' "$work/run.log" || true)"
# The message without its context (request ids), five most frequent; sed
# rather than head, which would end the pipeline early under pipefail.
grep $'\terror\t' "$work/run.log" | cut -f3 | sed 's/[0-9a-f-]\{36\}/<id>/g; s/put-[0-9-]*/put-<n>/g' | cut -c1-160 |
  sort | uniq -c | sort -rn | sed -n '1,5s/^/  /p' || true
v="$(awk '/^2xx\/s/ {print $2}' "$work/wrk-put")"
grep -E 'Latency|non-2xx' "$work/wrk-put" | sed 's/^ */wrk: /'
p="$(pgbench -n -f "$work/insert.sql" -c 64 -j 8 -T "${VORERERO_BENCH_SECONDS:-10}" "$pg_base/pgbench?sslmode=disable" \
  2>/dev/null | awk '/^tps/ {print $3; exit}')"
printf "%-34s %12s %12s %12s\n" "" vorerero anchor ratio
printf "%-34s %12s %12s %12s\n" "4 KiB PUT/s (2xx), 64 conn vs pgbench insert" "$v" "$p" \
  "$(echo "$v $p" | awk '{ if ($2 + 0 == 0) print "-"; else printf "%.2f", $1 / $2 }')"
echo "load after: $(uptime | sed 's/.*load average: //')"
