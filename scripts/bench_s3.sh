#!/usr/bin/env bash
# Loopback benchmark of object PUTs and GETs against the local deployment
# (scripts/run.sh in a throwaway data directory), beside nginx serving the
# same files from the same disk: small PUTs and GETs per second at 1 and 64
# keep-alive connections and 1 MiB GET throughput (wrk). The bucket is opened
# to anonymous reads and writes by a bucket policy, so that wrk needs no
# signatures. Needs a built tree, wrk, nginx and awscli.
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

vport="$(free_port)"
nport="$(free_port)"

VORERERO_SKIP_SETUP=1 VORERERO_DATA_DIR="$work/data" VORERERO_LISTEN="127.0.0.1:$vport" \
  "$root/scripts/run.sh" >"$work/run.log" 2>&1 &
pids+=($!)
for _ in $(seq 600); do grep -q "^aws --endpoint-url" "$work/run.log" && break; sleep 0.2; done
grep -q "^aws --endpoint-url" "$work/run.log" || { cat "$work/run.log" >&2; exit 1; }
eval "$(grep '^export AWS_' "$work/run.log")"
aws_() { AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null aws --endpoint-url "http://127.0.0.1:$vport" "$@"; }

mkdir -p "$work/files"
head -c 1024 /dev/urandom >"$work/files/small"
head -c $((1024 * 1024)) /dev/urandom >"$work/files/large"
aws_ s3api put-bucket-policy --bucket default --policy '{"Version":"2012-10-17","Statement":[{"Effect":"Allow",
  "Principal":"*","Action":["s3:GetObject","s3:PutObject"],"Resource":["arn:aws:s3:::default/*"]}]}' >/dev/null
aws_ s3 cp --quiet "$work/files/small" s3://default/small
aws_ s3 cp --quiet "$work/files/large" s3://default/large

start_nginx "$nport" "root $work/files;"

cat >"$work/put.lua" <<'LUA'
wrk.method = "PUT"
wrk.body = string.rep("x", 1024)
local n = 0
request = function()
  n = n + 1
  return wrk.format(nil, "/default/put-" .. n)
end
LUA
transfer() { run_wrk "$@" | awk '/Transfer\/sec/ {print $2}'; }

printf "%-26s %16s %16s\n" "" vorerero nginx
for c in 1 64; do
  printf "%-26s %16s %16s\n" "1 KiB GET/s, $c conn" "$(rate "$c" "http://127.0.0.1:$vport/default/small")" \
    "$(rate "$c" "http://127.0.0.1:$nport/small")"
  printf "%-26s %16s %16s\n" "1 KiB PUT/s, $c conn" "$(rate "$c" -s "$work/put.lua" "http://127.0.0.1:$vport")" "-"
done
printf "%-26s %16s %16s\n" "1 MiB GET, 8 conn" "$(transfer 8 "http://127.0.0.1:$vport/default/large")" \
  "$(transfer 8 "http://127.0.0.1:$nport/large")"
