#!/usr/bin/env bash
# The own key manager's GenerateKey and UnsealKey per second beside
# `openssl speed rsa2048 rsa4096`, in the same run, on one core each, with
# the ratios: GenerateKey against OpenSSL's public-key operations
# (verify/s), UnsealKey against its private-key operations (sign/s).
# Usage: scripts/kms_bench.sh [build dir]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VORERERO_BUILD_DIR:-$root/build}}"
bench="$build/pkg/secrets/kms/vorerero_kms_bench"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
taskset -c 2 openssl speed -seconds 3 -mr rsa2048 rsa4096 >"$out/openssl.txt" 2>/dev/null
taskset -c 2 "$bench" --benchmark_format=json >"$out/bench.json"
python3 - "$out/openssl.txt" "$out/bench.json" <<'PY'
import json, sys
ssl = {}
for line in open(sys.argv[1]):
    # +F2:<n>:<bits>:<sign/s>:<verify/s>
    if line.startswith("+F2:"):
        _, _, bits, sign, verify = line.strip().split(":")[:5]
        ssl[int(bits)] = (float(sign), float(verify))
ours = {}
for b in json.load(open(sys.argv[2]))["benchmarks"]:
    name, bits = b["name"].split("/")[:2]
    ours[(name, int(bits))] = b["items_per_second"]
print(f"{'bits':>5} {'GenerateKey/s':>14} {'openssl verify/s':>17} {'ratio':>6} "
      f"{'UnsealKey/s':>12} {'openssl sign/s':>15} {'ratio':>6}")
for bits in (2048, 4096):
    g, u = ours[("BM_GenerateKey", bits)], ours[("BM_UnsealKey", bits)]
    sign, verify = ssl[bits]
    print(f"{bits:>5} {g:>14.0f} {verify:>17.0f} {g / verify:>6.2f} {u:>12.0f} {sign:>15.0f} {u / sign:>6.2f}")
PY
