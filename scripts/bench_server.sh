#!/usr/bin/env bash
# Loopback benchmark of the running server: S3 error replies per second at
# 1, 64 and 256 keep-alive connections (wrk), beside nginx answering a small
# static reply in the same run, and the resident memory per idle keep-alive
# connection with VORERERO_BENCH_IDLE (10000) of them open.
# Needs a built tree (ninja -C build vorerero), wrk and nginx.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/pg.sh"
source "$root/scripts/bench_lib.sh"
pg_start >/dev/null
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pg_stop
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"  # 10,000 connections on each side

vport="$(free_port)"
nport="$(free_port)"

psql -q "$VORERERO_TEST_PG" -c "CREATE DATABASE bench"
write_properties "$work/vorerero.properties" bench bench-only
# The access log goes to the console: keep it out of the measurement. A fresh
# database starts only with a token for its first administrator.
VORERERO_INIT_TOKEN="$(openssl rand -hex 24)" \
  "$root/build/cmd/vorerero" --listen "127.0.0.1:$vport" -c "$work/vorerero.properties" >/dev/null 2>&1 &
pids+=($!)
vpid=$!

start_nginx "$nport" 'return 501 "<Error><Code>NotImplemented</Code></Error>";'
wait_for_listener "$vport"

printf "%-12s %14s %14s %8s\n" connections "vorerero req/s" "nginx req/s" ratio
for c in 1 64 256; do
  v="$(rate "$c" "http://127.0.0.1:$vport/bucket/key")"
  n="$(rate "$c" "http://127.0.0.1:$nport/bucket/key")"
  printf "%-12s %14s %14s %8.2f\n" "$c" "$v" "$n" "$(echo "$v / $n" | bc -l)"
done

# Idle keep-alive connections: each has served one request and waits.
python3 - "$vport" "$vpid" "${VORERERO_BENCH_IDLE:-10000}" <<'PY'
import socket, sys, time
port, pid, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
time.sleep(1)
before = rss()
conns = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /bucket/key HTTP/1.1\r\nHost: b\r\n\r\n")
    # One whole reply: its head, then the body its Content-Length names (an
    # error reply carries one) or, chunked, up to the last chunk.
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(65536)
    head, _, body = got.partition(b"\r\n\r\n")
    length = [int(l.split(b":", 1)[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
    while (len(body) < length[0]) if length else not body.endswith(b"0\r\n\r\n"):
        body += s.recv(65536)
    conns.append(s)
time.sleep(2)
after = rss()
print(f"idle keep-alive connections: {n}; RSS {before} KiB -> {after} KiB; "
      f"{(after - before) * 1024 / n:.0f} bytes per connection")
PY
