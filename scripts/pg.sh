# Sourced: starts a throwaway PostgreSQL 15 and stops it on exit.
#
#   pg_start    initdb --locale=C -E UTF8 in a temporary directory, a private
#               socket directory and a free loopback port; exports
#               VORERERO_TEST_PGHOST, VORERERO_TEST_PGPORT, VORERERO_TEST_PGUSER,
#               VORERERO_TEST_PG (a libpq conninfo for the server's
#               "postgres" database) and VORERERO_TEST_PGRESTART (a command
#               that restarts the server, for the one test that checks
#               reconnection; it runs alone).
#   pg_stop     stops the server and removes its files (also run on EXIT).
#
# and keeps a private one in a directory of its own (scripts/run.sh):
#
#   pg_cluster_start DIR PASSWORD-FILE PORT
#               initdb of DIR/cluster on the first call (the "postgres" role's
#               password is the file's content, checked with scram-sha-256),
#               then starts it on 127.0.0.1:PORT without a Unix socket.
#   pg_cluster_stop DIR
#
# PostgreSQL refuses to run as root, so as root the server runs as the
# "postgres" system user, in a directory that user owns. For the private
# cluster DIR's parent then gets that group with search permission only
# (0710): the least that lets the server reach DIR, reading nothing else.

PG_BIN="${PG_BIN:-/usr/lib/postgresql/15/bin}"

_pg_as() {
  if [[ "$(id -u)" == 0 ]]; then
    runuser -u "$PG_USER" -- "$@"
  else
    "$@"
  fi
}

_PG_SCRIPTS="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
_pg_free_port() {
  python3 "$_PG_SCRIPTS/free_port.py"
}

_pg_user() {
  if [[ "$(id -u)" == 0 ]]; then
    PG_USER=postgres
    if ! id "$PG_USER" >/dev/null 2>&1; then
      useradd --system --no-create-home --shell /usr/sbin/nologin "$PG_USER"
    fi
  else
    PG_USER="$(id -un)"
  fi
}

pg_start() {
  _pg_user
  PG_DIR="$(mktemp -d /tmp/vorerero-pg.XXXXXX)"
  mkdir -p "$PG_DIR/data" "$PG_DIR/sock"
  [[ "$(id -u)" == 0 ]] && chown -R "$PG_USER" "$PG_DIR"
  chmod 700 "$PG_DIR"
  trap pg_stop EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM

  _pg_as "$PG_BIN/initdb" --locale=C -E UTF8 -U postgres -A trust -D "$PG_DIR/data" >"$PG_DIR/initdb.log" 2>&1 || {
    cat "$PG_DIR/initdb.log" >&2
    return 1
  }
  local port
  port="$(_pg_free_port)"
  _pg_as "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/server.log" -w -t 60 start \
    -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$PG_DIR/sock -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=300" \
    >/dev/null || {
    cat "$PG_DIR/server.log" >&2
    return 1
  }
  export VORERERO_TEST_PGHOST="$PG_DIR/sock"
  export VORERERO_TEST_PGPORT="$port"
  export VORERERO_TEST_PGUSER=postgres
  export VORERERO_TEST_PG="host=$PG_DIR/sock port=$port user=postgres dbname=postgres"
  local as=""
  [[ "$(id -u)" == 0 ]] && as="runuser -u $PG_USER -- "
  export VORERERO_TEST_PGRESTART="$as$PG_BIN/pg_ctl -D $PG_DIR/data -l $PG_DIR/server.log -m fast -w -t 60 restart"
  echo "postgres: started on 127.0.0.1:$port (socket $PG_DIR/sock)"
}

# The URL of database $1 on the throwaway server.
pg_url() {
  echo "postgres://postgres@127.0.0.1:$VORERERO_TEST_PGPORT/$1?sslmode=disable"
}

pg_stop() {
  if [[ -n "${PG_DIR:-}" && -d "$PG_DIR" ]]; then
    _pg_as "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf "$PG_DIR"
    PG_DIR=""
  fi
}

pg_cluster_start() {
  local dir="$1" pwfile="$2" port="$3" extra="${4:-}"
  _pg_user
  mkdir -p "$dir"
  chmod 700 "$dir"
  if [[ "$(id -u)" == 0 ]]; then
    chown "$PG_USER" "$dir"
    chgrp "$PG_USER" "$(dirname "$dir")"
    chmod 710 "$(dirname "$dir")"
    # The directories above the data may be closed to other users (Debian's
    # /root is 0700): the server's user alone gets leave to pass through
    # them, and nothing more.
    local up="" part
    local -a parts
    IFS=/ read -ra parts <<<"$(dirname "$(dirname "$dir")")"
    for part in "${parts[@]}"; do
      [[ -z "$part" ]] && continue
      up="$up/$part"
      if ! runuser -u "$PG_USER" -- test -x "$up" 2>/dev/null; then
        setfacl -m "u:$PG_USER:x" "$up" || break
      fi
    done
    if ! runuser -u "$PG_USER" -- test -x "$dir"; then
      echo "the $PG_USER user cannot reach $dir: the directories above it must let other users pass (o+x)" >&2
      return 1
    fi
  fi
  if [[ ! -f "$dir/cluster/PG_VERSION" ]]; then
    rm -rf "$dir/cluster"
    # The server's user reads the password from a copy of its own, gone
    # once the cluster exists.
    local copy="$dir/initdb.pw"
    install -m 600 "$pwfile" "$copy"
    if [[ "$(id -u)" == 0 ]]; then chown "$PG_USER" "$copy"; fi
    _pg_as "$PG_BIN/initdb" --locale=C -E UTF8 -U postgres -A scram-sha-256 --pwfile="$copy" -D "$dir/cluster" \
      >"$dir/initdb.log" 2>&1 || {
      rm -f "$copy"
      cat "$dir/initdb.log" >&2
      return 1
    }
    rm -f "$copy"
  fi
  _pg_as "$PG_BIN/pg_ctl" -D "$dir/cluster" -l "$dir/server.log" -w -t 60 start \
    -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories='' $extra" >/dev/null || {
    tail -n 20 "$dir/server.log" >&2
    return 1
  }
}

pg_cluster_stop() {
  _pg_user
  _pg_as "$PG_BIN/pg_ctl" -D "$1/cluster" -m fast -w -t 60 stop >/dev/null 2>&1 || true
}

# Installs what is missing, builds, and starts the throwaway server: the
# common start of the README's two commands.
prepare_with_pg() {
  local root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  "$root/scripts/setup.sh"
  "$root/scripts/build.sh"
  pg_start
}

# Writes a properties file for database $2 at $1 (secrets passphrase $3) with
# the cache settings start-up requires.
write_properties() {
  cat >"$1" <<CONF
dsn = $(pg_url "$2")
cache.remotes = 127.0.0.1:9;127.0.0.1:10
cache.dataShards = 1
cache.parityShards = 1
cache.performanceProfile = balanced
cache.obfuscateShards = off
secrets.postgres.masterPassphrase = $3
CONF
}
