#!/usr/bin/env bash
# The sync engine beside `rclone copy` in the same run (tests/e2e/sync_bench.py):
# a throwaway PostgreSQL, our cache nodes, a filesystem region and a
# moto_server region. Needs a built tree, moto_server and rclone. Not a test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VORERERO_BUILD_DIR:-$root/build}"
source "$root/scripts/pg.sh"
pg_start
export VORERERO_TEST_TARNEL_NODE="$build/tarnel/tarnel-node" VORERERO_TEST_IAM_SEED="$build/tests/iam_seed"
export VORERERO_TEST_REGION_SEED="$build/tests/region_seed" VORERERO_TEST_SYNC_SEED="$build/tests/sync_seed"
cd "$root/tests/e2e"
/usr/bin/python3 sync_bench.py "$build/cmd/vorerero"
