#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the tree's sources, in
# parallel, from the build's compile_commands.json; exits non-zero on any
# finding (the checks are errors) or on a file clang cannot parse.
#
#   scripts/lint.sh              every source of the build
#   scripts/lint.sh FILE...      only these sources (a header is checked
#                                through every source that includes it)
#   scripts/lint.sh --since REV  the sources changed since REV, and those that
#                                include a header changed since REV
#
# VORERERO_BUILD_DIR is the g++ build tree (default build/; it is configured
# and its generated sources made when missing), VORERERO_LINT_JOBS the
# parallel clang-tidy processes (default: every core).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VORERERO_BUILD_DIR:-$root/build}"
tidy="${CLANG_TIDY:-clang-tidy-16}"
runner="${RUN_CLANG_TIDY:-run-clang-tidy-16}"
jobs="${VORERERO_LINT_JOBS:-$(nproc)}"

if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
fi
# The sources the protobuf and gRPC compilers generate, which others include.
mapfile -t generated < <(ninja -C "$build" -t targets all | sed -n 's/^\([^:]*\.pb\.h\): .*/\1/p')
if ((${#generated[@]})); then
  ninja -C "$build" ${VORERERO_BUILD_JOBS:+-j "$VORERERO_BUILD_JOBS"} "${generated[@]}" >/dev/null
fi

# The compile database as clang reads it: g++'s precompiled header is not
# clang's (each source includes what it uses without it), clang 16 spells the
# standard c++2b, and libstdc++'s <expected> needs the flags of
# cmake/Vorerero.cmake. Generated sources are not ours to lint.
lintdb="$build/lint"
mkdir -p "$lintdb"
python3 - "$build/compile_commands.json" "$lintdb/compile_commands.json" "$root" "$build/clang_flags.txt" <<'EOF'
import json, re, shlex, sys
src, dst, root, flags_file = sys.argv[1:]
extra = " ".join(shlex.quote(f) for f in open(flags_file).read().split())
out = []
for entry in json.load(open(src)):
    f = entry["file"]
    if not f.startswith(root + "/") or f.startswith(root + "/build"):
        continue
    cmd = re.sub(r" -include \S*cmake_pch\.hxx", "", entry["command"])
    cmd = cmd.replace(" -Winvalid-pch", "").replace(" -std=c++23", " -std=c++2b")
    # g++-only warning options clang does not know.
    cmd = re.sub(r" -Wno-(stringop-overread|stringop-overflow)\b", "", cmd)
    entry["command"] = cmd.replace(" -c ", f" {extra} -c ", 1)
    out.append(entry)
json.dump(out, open(dst, "w"), indent=1)
EOF

if [[ "${1:-}" == --since ]]; then
  rev="$2"
  cd "$root"
  mapfile -t changed < <(git diff --name-only --diff-filter=d "$rev" HEAD -- '*.cpp' '*.h')
  headers=()
  sources=()
  for f in "${changed[@]}"; do
    if [[ "$f" == *.h ]]; then headers+=("$f"); else sources+=("$f"); fi
  done
  if ((${#headers[@]})); then
    # The sources that include a changed header by its quoted path.
    quote='"'
    mapfile -t -O "${#sources[@]}" sources < <(git grep -l -F "${headers[@]/#/-e$quote}" -- '*.cpp' || true)
  fi
  set -- "${sources[@]/#/$root/}"
  cd - >/dev/null
  if ((!$#)); then
    echo "lint: no source changed since $rev"
    exit 0
  fi
fi
if (($#)); then
  # run-clang-tidy takes regular expressions: match each file exactly.
  mapfile -t patterns < <(for f in "$@"; do
    realpath "$f" | sed 's/[][\.*^$+?(){}|]/\\&/g; s/^/^/; s/$/$/'
  done)
else
  patterns=("^$root/")
fi
start=$SECONDS
status=0
"$runner" -clang-tidy-binary "$(command -v "$tidy")" -p "$lintdb" -j "$jobs" -quiet \
  -header-filter="^$root/(cmd|internal|kolvi|pkg|s3client|tarnel|tests)/" \
  "${patterns[@]}" >"$lintdb/out.txt" 2>&1 || status=$?
# Only the findings: clang-tidy's per-file counts of suppressed warnings are noise.
grep -vE '^(Suppressed [0-9]+ warnings|Use -header-filter|[0-9]+ warnings? (generated|treated as errors)|/usr/bin/clang-tidy|Running clang-tidy|Enabled checks:|    [a-z]+-)' \
  "$lintdb/out.txt" | sed '/^$/d' || true
if ((status)); then
  echo "lint: findings above (clang-tidy's full output: $lintdb/out.txt)" >&2
  exit 1
fi
echo "lint: clean ($((SECONDS - start)) s, $jobs jobs)"
