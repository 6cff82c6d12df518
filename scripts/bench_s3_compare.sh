#!/usr/bin/env bash
# Runs scripts/bench_s3.sh over two builds in turn (A B A B ...), so that both
# see the same load over the same stretch of time; each run prints its own
# anchors and load. Usage: bench_s3_compare.sh BUILD_DIR_A BUILD_DIR_B [ROUNDS]
# (a build directory holds cmd/vorerero, tarnel/tarnel-node and
# cmd/localregion/vorerero-local-region, as build/ does).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
a="$(cd "$1" && pwd)"
b="$(cd "$2" && pwd)"
rounds="${3:-2}"
for ((i = 1; i <= rounds; i++)); do
  for build in "$a" "$b"; do
    echo "=== round $i: $build"
    VORERERO_BUILD_DIR="$build" "$root/scripts/bench_s3.sh"
  done
done
