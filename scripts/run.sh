#!/usr/bin/env bash
# Sets everything up, builds, starts a private PostgreSQL and runs the server
# against it until interrupted.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
source "$root/scripts/pg.sh"
pg_start
export VORERERO_DSN="$VORERERO_TEST_PG"
"${VORERERO_BUILD_DIR:-$root/build}/cmd/vorerero" "$@"
