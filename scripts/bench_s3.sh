#!/usr/bin/env bash
# Loopback benchmark of the local deployment (scripts/run.sh in a throwaway
# data directory) beside its anchors, all in the same run: nginx (a worker per
# core) serving the same files, and `pgbench -S` (one indexed row per
# transaction) on the deployment's own PostgreSQL.
#   - 4 KiB GET at 64 connections, against pgbench -S at 64 clients and nginx;
#   - 1 MiB GET at 8 connections, against nginx serving the same file;
#   - the server's own error reply (a bucket that does not exist) at 1, 64
#     and 256 connections, against nginx answering a small fixed reply
#     (VORERERO_BENCH_ONLY=error runs this part alone);
#   - database statements per GET, HEAD and PUT (pg_stat_statements);
#   - resident memory and threads with 1,000 idle and 1,000 active connections;
#   - the write path (scripts/bench_s3_put.sh; VORERERO_BENCH_PUT=0 leaves it
#     out), then statements per 1 KiB GET without and with the read cache
#     (scripts/bench_s3_read_cache.sh).
# Each connection of wrk reads its own keys. The bucket is opened to anonymous
# reads and writes by a bucket policy, so that wrk needs no signatures.
# Needs a built tree, wrk, nginx, pgbench and awscli. Not a test: the figures
# depend on the machine and its load, which is printed beside them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/bench_lib.sh"
work="$(mktemp -d)"
chmod 711 "$work"
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"

vport="$(free_port)"
nport="$(free_port)"
eport="$(free_port)"
keys=64

# pgbench's 64 clients come on top of the server's pool.
VORERERO_SKIP_SETUP="${VORERERO_SKIP_SETUP:-1}" \
  VORERERO_PG_OPTIONS="-c shared_preload_libraries=pg_stat_statements -c max_connections=300" VORERERO_DATA_DIR="$work/data" \
  VORERERO_LISTEN="127.0.0.1:$vport" "$root/scripts/run.sh" >"$work/run.log" 2>&1 &
pids+=($!)
for _ in $(seq 600); do grep -q "^aws --endpoint-url" "$work/run.log" && break; sleep 0.2; done
grep -q "^aws --endpoint-url" "$work/run.log" || { cat "$work/run.log" >&2; exit 1; }
eval "$(grep '^export AWS_' "$work/run.log")"
aws_() { AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null aws --endpoint-url "http://127.0.0.1:$vport" "$@"; }
vpid="$(ss -Hltnp "sport = :$vport" | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2)"

# The deployment's database, for pgbench and pg_stat_statements.
dsn="$(sed -n 's/^dsn = //p' "$work/data/vorerero.properties")"
pg_base="${dsn%%/vorerero?*}"
psql_() { psql -X -q -At "$pg_base/$1?sslmode=disable" "${@:2}"; }
psql_ vorerero -c "CREATE EXTENSION IF NOT EXISTS pg_stat_statements"
psql_ postgres -c "CREATE DATABASE pgbench"
pgbench -q -i -s 10 "$pg_base/pgbench?sslmode=disable" >/dev/null 2>&1

mkdir -p "$work/files/small" "$work/files/default"
for ((i = 0; i < keys; i++)); do head -c 4096 /dev/urandom >"$work/files/small/k$i"; done
head -c $((1024 * 1024)) /dev/urandom >"$work/files/default/large"
aws_ s3api put-bucket-policy --bucket default --policy '{"Version":"2012-10-17","Statement":[{"Effect":"Allow",
  "Principal":"*","Action":["s3:GetObject","s3:PutObject"],"Resource":["arn:aws:s3:::default/*"]}]}' >/dev/null
if [[ "${VORERERO_BENCH_ONLY:-}" == put ]]; then source "$root/scripts/bench_s3_put.sh"; exit 0; fi
if [[ "${VORERERO_BENCH_ONLY:-}" == readcache ]]; then source "$root/scripts/bench_s3_read_cache.sh"; exit 0; fi

ratio() { echo "$1 $2" | awk '{ if ($2 + 0 == 0) print "-"; else printf "%.2f", $1 / $2 }'; }
# The same fixed error reply from nginx on a port of its own.
mkdir -p "$work/nginx-error"
(
  work="$work/nginx-error"
  pids=()
  start_nginx "$eport" 'return 404 "<Error><Code>NoSuchBucket</Code></Error>";'
  echo "${pids[0]}" >"$work/pid"
)
pids+=("$(cat "$work/nginx-error/pid")")
error_replies() {
  for c in 1 64 256; do
    v="$(rate "$c" "http://127.0.0.1:$vport/no-such-bucket/key")"
    n="$(rate "$c" "http://127.0.0.1:$eport/no-such-bucket/key")"
    printf "%-34s %12s %12s %12s\n" "error reply/s, $c conn vs nginx" "$v" "$n" "$(ratio "$v" "$n")"
  done
}
if [[ "${VORERERO_BENCH_ONLY:-}" == error ]]; then
  echo "load before: $(uptime | sed 's/.*load average: //')"
  printf "%-34s %12s %12s %12s\n" "" vorerero anchor ratio
  error_replies
  echo "load after: $(uptime | sed 's/.*load average: //')"
  exit 0
fi
aws_ s3 cp --quiet --recursive "$work/files/small" s3://default/small
aws_ s3 cp --quiet "$work/files/default/large" s3://default/large
cp -r "$work/files/small" "$work/files/default/small"

start_nginx "$nport" "root $work/files;"

# Request i of a connection reads key (connection's first key + i) mod keys:
# wrk keeps one script state per thread, so keys are split between threads
# and rotate over that thread's share.
cat >"$work/get.lua" <<LUA
local keys, first, n, share = $keys, 0, 0, $keys
local id = 0
setup = function(thread)
  thread:set("tid", id)
  id = id + 1
end
init = function(args)
  local threads = tonumber(os.getenv("WRK_THREADS") or "1")
  share = math.floor(keys / threads)
  first = (tid or 0) * share
end
request = function()
  n = n + 1
  return wrk.format(nil, wrk.path .. "k" .. (first + n % share))
end
LUA
get_rate() { WRK_THREADS="${VORERERO_BENCH_THREADS:-2}" rate "$@" -s "$work/get.lua"; }
transfer() { run_wrk "$@" | awk '/Transfer\/sec/ {print $2}'; }
mib() { echo "$1" | awk '/GB/ {printf "%.0f", $1 * 1024; exit} /MB/ {printf "%.0f", $1; exit} /KB/ {printf "%.2f", $1 / 1024; exit} {print $1}'; }

echo "load before: $(uptime | sed 's/.*load average: //')"
printf "%-34s %12s %12s %12s\n" "" vorerero anchor ratio
v="$(get_rate 64 "http://127.0.0.1:$vport/default/small/")"
p="$(pgbench -n -S -c 64 -j 8 -T "${VORERERO_BENCH_SECONDS:-5}" "$pg_base/pgbench?sslmode=disable" 2>/dev/null |
  awk '/^tps/ {print $3; exit}')"
n="$(get_rate 64 "http://127.0.0.1:$nport/small/")"
printf "%-34s %12s %12s %12s\n" "4 KiB GET/s, 64 conn vs pgbench -S" "$v" "$p" "$(ratio "$v" "$p")"
printf "%-34s %12s %12s %12s\n" "4 KiB GET/s, 64 conn vs nginx" "$v" "$n" "$(ratio "$v" "$n")"
v="$(mib "$(transfer 8 "http://127.0.0.1:$vport/default/large")")"
n="$(mib "$(transfer 8 "http://127.0.0.1:$nport/default/large")")"
printf "%-34s %12s %12s %12s\n" "1 MiB GET MiB/s, 8 conn vs nginx" "$v" "$n" "$(ratio "$v" "$n")"
error_replies
echo "load after: $(uptime | sed 's/.*load average: //')"

# Statements per request: the calls pg_stat_statements counted over a run of
# requests, less those of an idle stretch as long (background work).
python3 - "$vport" "$pg_base/vorerero?sslmode=disable" <<'PY'
import http.client, subprocess, sys, time
port, dsn = int(sys.argv[1]), sys.argv[2]
N = 200
def calls():
    out = subprocess.run(["psql", "-X", "-At", dsn, "-c",
                          "SELECT coalesce(sum(calls), 0) FROM pg_stat_statements "
                          "WHERE query NOT ILIKE '%pg_stat_statements%'"],
                         capture_output=True, text=True, check=True).stdout
    return int(out.strip() or 0)
def run(method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port)
    for i in range(N):
        c.request(method, path(i), body=body)
        r = c.getresponse()
        r.read()
        if r.status >= 300:
            sys.exit(f"{method} answered {r.status}")
    c.close()
def measure(name, method, path, body=None):
    t0 = time.monotonic(); before = calls()
    run(method, path, body)
    took = time.monotonic() - t0; during = calls() - before - 1
    before = calls(); time.sleep(took); idle = calls() - before - 1
    print(f"statements per {name:4}: {(during - idle) / N:.2f}")
measure("GET", "GET", lambda i: f"/default/small/k{i % 64}")
measure("HEAD", "HEAD", lambda i: f"/default/small/k{i % 64}")
measure("PUT", "PUT", lambda i: f"/default/put-{i}", b"x" * 4096)
PY

# Resident memory with 1,000 connections, first idle (each has had one reply
# and waits), then active (wrk keeps 1,000 requests in flight).
python3 - "$vport" "$vpid" 1000 <<'PY'
import socket, sys, time
port, pid, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
def status(field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
before = status("VmRSS")
conns = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /no-such-bucket/key HTTP/1.1\r\nHost: b\r\n\r\n")
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(65536)
    head, _, body = got.partition(b"\r\n\r\n")
    lengths = [l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
    if lengths:
        while len(body) < int(lengths[0].split(b":")[1]):
            body += s.recv(65536)
    else:  # chunked
        while not body.endswith(b"0\r\n\r\n"):
            body += s.recv(65536)
    conns.append(s)
time.sleep(2)
print(f"RSS, {n} idle connections: {before} KiB -> {status('VmRSS')} KiB, {status('Threads')} threads")
for s in conns:
    s.close()
PY
(
  sleep 3
  grep -E '^(VmRSS|Threads)' "/proc/$vpid/status" | tr -s ' \t' ' ' | tr '\n' ' '
) >"$work/active" &
VORERERO_BENCH_SECONDS=6 VORERERO_BENCH_THREADS=4 WRK_THREADS=4 rate 1000 -s "$work/get.lua" \
  "http://127.0.0.1:$vport/default/small/" >"$work/active-rate"
wait $!
echo "RSS, 1000 active connections: $(cat "$work/active")($(cat "$work/active-rate") GET/s)"


# The write path (VORERERO_BENCH_PUT=0 leaves it out).
if [[ "${VORERERO_BENCH_PUT:-1}" != 0 ]]; then source "$root/scripts/bench_s3_put.sh"; fi

# Statements per GET without and with the read cache.
source "$root/scripts/bench_s3_read_cache.sh"
