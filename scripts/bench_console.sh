#!/usr/bin/env bash
# The console's ListObjects beside S3 ListObjectsV2 in the same run
# (tests/e2e/console_rpc_bench.py): a throwaway PostgreSQL, our cache nodes
# and a filesystem region. Needs a built tree. Not a test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VORERERO_BUILD_DIR:-$root/build}"
source "$root/scripts/pg.sh"
pg_start
export VORERERO_TEST_TARNEL_NODE="$build/tarnel/tarnel-node" VORERERO_TEST_IAM_SEED="$build/tests/iam_seed"
export VORERERO_TEST_REGION_SEED="$build/tests/region_seed"
cd "$root/tests/e2e"
/usr/bin/python3 console_rpc_bench.py "$build/cmd/vorerero"
