#!/usr/bin/env bash
# Sets everything up, builds, starts a private PostgreSQL and runs the server
# against it until interrupted.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/pg.sh"
prepare_with_pg
psql "$VORERERO_TEST_PG" -qc "CREATE DATABASE vorerero"
conf="$(mktemp -d)/vorerero.properties"
write_properties "$conf" vorerero local-run-only
# A fresh database starts only with an initialisation token; the first
# administrator is made by sending the request body kept beside the
# properties (private to the user).
if [ -z "${VORERERO_INIT_TOKEN:-}" ]; then
  VORERERO_INIT_TOKEN="$(openssl rand -hex 24)"
  export VORERERO_INIT_TOKEN
  body="$(dirname "$conf")/admin-init.json"
  (umask 077 && printf '{"token":"%s"}' "$VORERERO_INIT_TOKEN" >"$body")
  echo "First administrator: curl -X PUT --data-binary @$body http://127.0.0.1:9090/vorerero/api/v1/admin/init"
fi
# Serves on :9090 (or --listen) until interrupted.
"${VORERERO_BUILD_DIR:-$root/build}/cmd/vorerero" -c "$conf" "$@"
