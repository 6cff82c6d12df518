#!/usr/bin/env bash
# DARE encryption and decryption throughput on 64 MiB beside
# `openssl speed -evp aes-256-gcm` and `chacha20-poly1305` (16 KiB blocks),
# in the same run, on one core each, with the ratios.
# Usage: scripts/dare_bench.sh [build dir]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VORERERO_BUILD_DIR:-$root/build}}"
bench="$build/cmd/crypto/vorerero_dare_bench"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
for evp in aes-256-gcm chacha20-poly1305; do
  taskset -c 2 openssl speed -seconds 3 -mr -bytes 16384 -evp "$evp" >"$out/$evp.txt" 2>/dev/null
done
taskset -c 2 "$bench" --benchmark_format=json >"$out/bench.json"
python3 - "$out" <<'PY'
import json, pathlib, sys
out = pathlib.Path(sys.argv[1])
ssl = {}
for suite, evp in ((0, "aes-256-gcm"), (1, "chacha20-poly1305")):
    for line in (out / f"{evp}.txt").read_text().splitlines():
        # +F:<n>:<name>:<bytes/s for each block size>
        if line.startswith("+F:"):
            ssl[suite] = float(line.split(":")[3]) / 1e6
ours = {}
for b in json.load(open(out / "bench.json"))["benchmarks"]:
    name, suite = b["name"].split("/")[:2]
    ours[(name, int(suite))] = b["bytes_per_second"] / 1e6
print(f"{'suite':>18} {'openssl MB/s':>13} {'encrypt MB/s':>13} {'ratio':>6} {'decrypt MB/s':>13} {'ratio':>6}")
for suite, label in ((0, "AES-256-GCM"), (1, "ChaCha20-Poly1305")):
    e, d = ours[("BM_Encrypt", suite)], ours[("BM_Decrypt", suite)]
    print(f"{label:>18} {ssl[suite]:>13.0f} {e:>13.0f} {e / ssl[suite]:>6.2f} {d:>13.0f} {d / ssl[suite]:>6.2f}")
PY
