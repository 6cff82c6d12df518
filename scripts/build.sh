#!/usr/bin/env bash
# Configures (once) and builds everything into build/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VORERERO_BUILD_DIR:-$root/build}"
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}"
fi
# VORERERO_BUILD_JOBS caps the parallel compiles on a shared machine.
ninja -C "$build" ${VORERERO_BUILD_JOBS:+-j "$VORERERO_BUILD_JOBS"} ${VORERERO_BUILD_TARGETS:-}
