#!/usr/bin/env bash
# Sets everything up, builds, starts a private PostgreSQL and runs the server
# against it until interrupted.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/pg.sh"
prepare_with_pg
psql "$VORERERO_TEST_PG" -qc "CREATE DATABASE vorerero"
export VORERERO_DSN="$(pg_url vorerero)"
"${VORERERO_BUILD_DIR:-$root/build}/cmd/vorerero" "$@"
