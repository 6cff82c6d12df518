#!/usr/bin/env bash
# Sets everything up, builds, starts a private PostgreSQL and runs the whole
# test suite. Exits non-zero on any failure. Extra arguments go to ctest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/pg.sh"
"$root/scripts/setup.sh"
"$root/scripts/check_format.sh"
"$root/scripts/check_includes.py"
prepare_with_pg
# Tests that need the database fail, rather than skip, when it is missing.
export VORERERO_TEST_REQUIRE_PG=1
# ... and so do the S3 client's suites against moto_server.
export VORERERO_TEST_REQUIRE_MOTO=1
# ... and the Swift suites against their one-node cluster (setup.sh installs it).
export VORERERO_TEST_REQUIRE_SWIFT=1
jobs="${VORERERO_TEST_JOBS:-$(nproc)}"
ctest --test-dir "${VORERERO_BUILD_DIR:-$root/build}" --output-on-failure --timeout 600 -j "$jobs" "$@"
