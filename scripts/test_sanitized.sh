#!/usr/bin/env bash
# The sanitizer passes of CI (.ci/run runs them after scripts/test.sh):
#   build-asan  AddressSanitizer + UndefinedBehaviorSanitizer: the unit tests
#               of the core kit, HTTP, XML, digests and checksums, memory,
#               CPU, disk, system and mount information, file locks, I/O
#               helpers, MIME types, wildcards, lifecycle rules, properties,
#               the console, event-driven policies, forwarded headers,
#               credentials and tokens, object encryption and the logger;
#   build-tsan  ThreadSanitizer: the concurrency tests of the core kit
#               (channels, contexts, the pipe, the timer thread), the task
#               runner (against the private PostgreSQL), the erasure coder's
#               workers and the cache client.
# CI's time decides the selection: on a fresh clone the test command takes
# about 23 minutes and these passes about 15 more (a cold ThreadSanitizer
# tree about 4.5 minutes at -j8, the AddressSanitizer one about 8.5, the
# runs 2). The other unit tests (the S3 client, the coder, the cache, IAM,
# configuration, the object registry, policies, the command tree) are
# another 520 or so compiles per sanitizer, past that time:
# VORERERO_SANITIZE_ALL=1 runs every unit test (not labelled pg, moto or
# e2e) under AddressSanitizer, and adds the HTTP server and its worker pool
# and the composite router's fan-out (its fake upstreams run in seconds, but
# the router's library is some 300 compiles more) to ThreadSanitizer.
# Both trees use -O1 and line tables only, which a report's stack needs and
# which make a cold AddressSanitizer build about a third cheaper than -O2
# with full debug information (ThreadSanitizer's gains little). Each tree builds only the test binaries it runs. Any report
# fails the test.
#
#   scripts/test_sanitized.sh [asan|tsan]...   (default: both)
#
# VORERERO_BUILD_JOBS caps the parallel compiles, VORERERO_TEST_JOBS the
# parallel tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/pg.sh"
jobs="${VORERERO_TEST_JOBS:-$(nproc)}"
passes=("$@")
((${#passes[@]})) || passes=(asan tsan)

# configure DIR SANITIZERS
# g++ 12 warns of maybe-uninitialized members inside std::function under
# AddressSanitizer at -O1 that the plain build, which keeps the warning,
# does not see.
configure() {
  if [[ ! -f "$1/build.ninja" ]]; then
    local flags="-O1 -g1 -DNDEBUG -Wno-maybe-uninitialized"
    cmake -S "$root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORERERO_SANITIZE="$2" \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" >/dev/null
  fi
}

# build_tests DIR CTEST-ARGS...: builds the files of the tree that the
# selected tests run (their command, or an argument such as the binary a
# script drives), read from CTest's files: before the build ctest cannot
# resolve a command itself.
build_tests() {
  local dir="$1"
  shift
  mapfile -t targets < <(ctest --test-dir "$dir" -N "$@" | sed -n 's/^ *Test *#[0-9]*: //p' | python3 -c '
import os, re, sys
build = os.path.realpath(sys.argv[1])
wanted = set(sys.stdin.read().split())
for top, _, files in os.walk(build):
    if "CTestTestfile.cmake" not in files:
        continue
    for line in open(os.path.join(top, "CTestTestfile.cmake")):
        m = re.match(r"add_test\(\[=\[(.*?)\]=\] (.*)\)$", line.strip())
        if m and m.group(1) in wanted:
            for arg in re.findall(r"\"([^\"]*)\"", m.group(2)):
                if arg.startswith(build + "/"):
                    print(os.path.relpath(arg, build))
' "$dir" | sort -u)
  if ((!${#targets[@]})); then
    echo "test_sanitized: no test binary found for $*" >&2
    return 1
  fi
  ninja -C "$dir" ${VORERERO_BUILD_JOBS:+-j "$VORERERO_BUILD_JOBS"} "${targets[@]}"
}

# run_tests DIR CTEST-ARGS...
run_tests() {
  local dir="$1"
  shift
  ctest --test-dir "$dir" --no-tests=error --output-on-failure --timeout 900 -j "$jobs" "$@"
}

supp="$root/scripts/sanitizers"
failed=()
for pass in "${passes[@]}"; do
  start=$SECONDS
  case "$pass" in
    asan)
      dir="${VORERERO_ASAN_BUILD_DIR:-$root/build-asan}"
      select=(-R '^vorerero_(base|http|xml|hash|mem|mimedb|mountinfo|console|cpu|disk|edp|sys|wildcard|lock|ioutil|lifecycle|properties|auth|handlers|crypto|logger)_test$')
      [[ -n "${VORERERO_SANITIZE_ALL:-}" ]] && select=(-LE '^(pg|moto|e2e)$')
      configure "$dir" address,undefined
      build_tests "$dir" "${select[@]}"
      ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1" \
        UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
        run_tests "$dir" "${select[@]}" || failed+=(asan)
      ;;
    tsan)
      dir="${VORERERO_TSAN_BUILD_DIR:-$root/build-tsan}"
      tests='vorerero_base_test|vorerero_task_test|vorerero_task_pg_test|tarnel_test|tarnel_cache_test'
      [[ -n "${VORERERO_SANITIZE_ALL:-}" ]] && tests+='|vorerero_server_test|vorerero_bridge_router_composite_test'
      select=(-R "^($tests)\$")
      configure "$dir" thread
      build_tests "$dir" "${select[@]}"
      pg_start
      export VORERERO_TEST_REQUIRE_PG=1
      # The 100 MiB transfer takes many minutes under ThreadSanitizer and
      # meets no code the smaller reads and writes do not.
      GTEST_FILTER='-ReadWriteTest.HundredMiBThroughSixNodes' \
        TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp" \
        run_tests "$dir" "${select[@]}" || failed+=(tsan)
      pg_stop
      ;;
    *)
      echo "test_sanitized: unknown pass '$pass' (asan or tsan)" >&2
      exit 2
      ;;
  esac
  echo "sanitized: $pass done in $((SECONDS - start)) s"
done
if ((${#failed[@]})); then
  echo "sanitized: failed: ${failed[*]}" >&2
  exit 1
fi
