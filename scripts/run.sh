#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole system on this machine until
# interrupted: a private PostgreSQL, three cache nodes (2 data + 1 parity
# shard), a filesystem region with a default bucket, and the server, whose
# first administrator it creates. Once the server answers it prints the
# administrator's keys as shell lines for the AWS command-line tools.
# The cache nodes take only the server: mutual TLS with certificates made
# afresh on every run into the data directory (scripts/cache_certs.sh).
#
# Everything lives in one directory private to the user, VORERERO_DATA_DIR
# (default: data/ in the repository); a later run reuses it, keys included.
# The server listens on VORERERO_LISTEN (default 127.0.0.1:9090); extra
# arguments go to the server. VORERERO_SKIP_SETUP=1 skips the set-up and the
# build (the tests run an existing build). Only the programs it runs are built.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/pg.sh"
build="${VORERERO_BUILD_DIR:-$root/build}"
if [[ "${VORERERO_SKIP_SETUP:-}" != 1 ]]; then
  "$root/scripts/setup.sh"
  # Only the programs started below, optimised (build.sh's default build
  # type); the test command builds the rest as the tests need it.
  VORERERO_BUILD_TARGETS="vorerero tarnel-node vorerero-local-region" "$root/scripts/build.sh"
fi

region=local
bucket=default
listen="${VORERERO_LISTEN:-127.0.0.1:9090}"
port="${listen##*:}"
endpoint="http://127.0.0.1:$port"

umask 077
data="${VORERERO_DATA_DIR:-$root/data}"
mkdir -p "$data"
data="$(cd "$data" && pwd)"
# pg_ctl hands the database's paths to a shell inside double quotes, where
# these characters would still be read as code.
if [[ "$data" == *[\"\$\`\\$'\n']* ]]; then
  echo "the data directory's path must not contain \", \$, \`, \\ or a new line: $data" >&2
  exit 1
fi
# One run at a time owns the directory and everything it starts from it.
# Descriptor 9 holds the lock; no child inherits it.
exec 9>"$data/run.lock"
if ! flock -n 9; then
  echo "another run is using $data" >&2
  exit 1
fi
chmod 700 "$data"
mkdir -p "$data/cache" "$data/region" "$data/logs"

# A secret generated on the first run and kept in the data directory.
secret() {
  local file="$data/$1"
  [[ -s "$file" ]] || openssl rand -hex 24 >"$file"
  chmod 600 "$file"
  cat "$file"
}
# The secrets storage is sealed with this passphrase on the first start;
# later starts refuse any other.
passphrase="$(secret master-passphrase)"
pg_password="$(secret postgres-password)"

# SIGTERM, and SIGKILL when it has not ended within 30 seconds.
stop_process() {
  local pid="$1" i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 300; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

pids=()
pg_started=
stopped=
stop_all() {
  [[ -n "$stopped" ]] && return
  stopped=1
  local i
  # The server first, so that it can still reach the cache and the database.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    stop_process "${pids[i]}"
  done
  # One a signal caught between its start and its entry in pids.
  for pid in $(jobs -p); do stop_process "$pid"; done
  if [[ -n "$pg_started" ]]; then pg_cluster_stop "$data/postgres" 9>&-; fi
}
trap stop_all EXIT
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM

pg_port="$(_pg_free_port)"
# The lock makes the cluster ours: one that a killed run left is stopped,
# and a signal while it starts stops it too.
pg_started=1
pg_cluster_stop "$data/postgres" 9>&-
# VORERERO_PG_OPTIONS: more server settings ("-c name=value ...", e.g. the
# benchmark's pg_stat_statements).
pg_cluster_start "$data/postgres" "$data/postgres-password" "$pg_port" "${VORERERO_PG_OPTIONS:-}" 9>&-
export PGPASSWORD="$pg_password"
conninfo="host=127.0.0.1 port=$pg_port user=postgres dbname=postgres"
if [[ -z "$(psql -w -Atq "$conninfo" -c "SELECT 1 FROM pg_database WHERE datname = 'vorerero'")" ]]; then
  psql -w -q "$conninfo" -c "CREATE DATABASE vorerero"
fi
unset PGPASSWORD

wait_for_port() {
  local pid="$1" port="$2" i
  for ((i = 0; i < 300; i++)); do
    kill -0 "$pid" 2>/dev/null || return 1
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

tls="$data/cache-tls"
"$root/scripts/cache_certs.sh" "$tls"
remotes=()
for i in 0 1 2; do
  node_port="$(_pg_free_port)"
  mkdir -p "$data/cache/node$i"
  "$build/tarnel/tarnel-node" --dir "$data/cache/node$i" --listen "127.0.0.1:$node_port" \
    --cert "$tls/node.pem" --key "$tls/node-key.pem" --client-ca "$tls/ca.pem" \
    >"$data/logs/cache-node$i.log" 2>&1 9>&- &
  pids+=($!)
  wait_for_port "$!" "$node_port" || {
    echo "cache node $i did not start: see $data/logs/cache-node$i.log" >&2
    exit 1
  }
  remotes+=("127.0.0.1:$node_port")
done

props="$data/vorerero.properties"
cat >"$props" <<CONF
dsn = postgres://postgres:$pg_password@127.0.0.1:$pg_port/vorerero?sslmode=disable
cache.remotes = $(IFS=';'; echo "${remotes[*]}")
cache.dataShards = 2
cache.parityShards = 1
cache.performanceProfile = balanced
cache.obfuscateShards = off
cache.caFile = $tls/ca.pem
cache.certFile = $tls/client.pem
cache.keyFile = $tls/client-key.pem
secrets.postgres.masterPassphrase = $passphrase
CONF

"$build/cmd/localregion/vorerero-local-region" "$props" "$data/region" "$region" "$bucket" \
  >"$data/logs/local-region.log" 2>&1 9>&- || {
  cat "$data/logs/local-region.log" >&2
  exit 1
}

# The first administrator is made once, through the admin API, with a token
# that only the server and the data directory see, and only until it is made.
creds="$data/admin-credentials.json"
init_body="$data/admin-init.json"
if [[ ! -s "$creds" && ! -s "$init_body" ]]; then
  printf '{"token":"%s"}' "$(openssl rand -hex 24)" >"$init_body"
fi
(
  export VORERERO_LISTEN="$listen"
  if [[ ! -s "$creds" ]]; then
    VORERERO_INIT_TOKEN="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$init_body")"
    export VORERERO_INIT_TOKEN
  fi
  exec "$build/cmd/vorerero" -c "$props" "$@" 9>&-
) &
server=$!
pids+=("$server")

# True once $1 itself listens on 127.0.0.1:$2: an answer on the port alone
# could come from another program that holds it, which would then be sent
# the first administrator's token.
listens_itself() {
  python3 - "$1" "$2" <<'PY'
import os, sys
pid, port = sys.argv[1], int(sys.argv[2])
inodes = set()
for table in ("/proc/net/tcp", "/proc/net/tcp6"):
    try:
        rows = open(table).read().splitlines()[1:]
    except OSError:
        continue
    for row in rows:
        f = row.split()
        if f[3] == "0A" and int(f[1].rsplit(":", 1)[1], 16) == port:
            inodes.add(f"socket:[{f[9]}]")
try:
    fds = os.listdir(f"/proc/{pid}/fd")
except OSError:
    sys.exit(1)
for fd in fds:
    try:
        if os.readlink(f"/proc/{pid}/fd/{fd}") in inodes:
            sys.exit(0)
    except OSError:
        pass
sys.exit(1)
PY
}

answered=
for ((i = 0; i < 600; i++)); do
  kill -0 "$server" 2>/dev/null || break
  if listens_itself "$server" "$port"; then
    code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$endpoint/vorerero/api/v1/info" || true)"
    if [[ "$code" != 000 ]]; then
      answered=1
      break
    fi
  fi
  sleep 0.1
done
if [[ -z "$answered" ]]; then
  wait "$server" || exit $?
  echo "the server did not answer on $endpoint" >&2
  exit 1
fi

if [[ ! -s "$creds" ]]; then
  # The keys are in the one reply: a request that may have reached the
  # server is never sent again (a second one only gets 400), and a slow
  # reply is waited for. Only a refused connection or a failure the server
  # reports (it then made nothing) is tried again.
  code=
  for ((i = 0; i < 100; i++)); do
    sent=0
    code="$(curl -s -o "$creds.new" -w '%{http_code}' --max-time 600 -X PUT --data-binary @"$init_body" \
      "$endpoint/vorerero/api/v1/admin/init")" || sent=$?
    [[ "$sent" == 0 && "$code" == 5?? ]] || [[ "$sent" == 7 ]] || break
    sleep 0.2
  done
  if [[ "$code" != 200 ]]; then
    rm -f "$creds.new"
    echo "the first administrator could not be created (HTTP $code); $creds is missing" >&2
    exit 1
  fi
  mv "$creds.new" "$creds"
fi
chmod 600 "$creds"
rm -f "$init_body"

key_of() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$creds" "$1"; }
printf '\nvorerero is ready; its data lives in %s. In another shell:\n\n' "$data"
printf 'export AWS_ACCESS_KEY_ID=%q\nexport AWS_SECRET_ACCESS_KEY=%q\nexport AWS_DEFAULT_REGION=%q\n' \
  "$(key_of accessKey)" "$(key_of secretKey)" "$region"
printf 'aws --endpoint-url %s s3 ls\n\n' "$endpoint"

# Until the server ends or a signal stops everything.
status=0
wait "$server" || status=$?
exit "$status"
