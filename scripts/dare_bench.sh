#!/usr/bin/env bash
# DARE encryption and decryption throughput on 64 MiB beside
# `openssl speed -evp aes-256-gcm` and `chacha20-poly1305` (16 KiB blocks),
# in the same run, on one core each, with the ratios; then 64 MiB GETs of an
# encrypted and a plain bucket via the server (scripts/run.sh), as a ratio.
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

# 64 MiB GETs via the server (scripts/run.sh in a throwaway data directory),
# an encrypted bucket beside a plain one, alternating, in the same run.
work="$(mktemp -d)"
chmod 711 "$work"
server=""
trap 'if [[ -n "$server" ]]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$out" "$work"' EXIT
source "$root/scripts/bench_lib.sh"
vport="$(free_port)"
VORERERO_SKIP_SETUP="${VORERERO_SKIP_SETUP:-1}" VORERERO_DATA_DIR="$work/data" VORERERO_LISTEN="127.0.0.1:$vport" \
  "$root/scripts/run.sh" >"$work/run.log" 2>&1 &
server=$!
for _ in $(seq 600); do grep -q "^aws --endpoint-url" "$work/run.log" && break; sleep 0.2; done
grep -q "^aws --endpoint-url" "$work/run.log" || { cat "$work/run.log" >&2; exit 1; }
eval "$(grep '^export AWS_' "$work/run.log")"
python3 - "http://127.0.0.1:$vport" <<'PY'
import base64, json, os, subprocess, sys, time
import boto3, botocore.config
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
import urllib.request
endpoint = sys.argv[1]
key, secret, region = (os.environ[k] for k in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_DEFAULT_REGION"))
def admin(method, path, body):
    req = AWSRequest(method=method, url=endpoint + "/vorerero/api/v1" + path, data=json.dumps(body).encode())
    S3SigV4Auth(Credentials(key, secret), "s3", region).add_auth(req)
    with urllib.request.urlopen(urllib.request.Request(req.url, data=req.body, method=method,
                                                       headers=dict(req.headers.items()))) as r:
        return json.loads(r.read() or b"null")
s3 = boto3.client("s3", endpoint_url=endpoint, region_name=region, aws_access_key_id=key,
                  aws_secret_access_key=secret,
                  config=botocore.config.Config(s3={"addressing_style": "path"}))
pem = subprocess.run(["openssl", "genrsa", "2048"], capture_output=True, check=True).stdout
admin("POST", "/encryption/kms", {"name": "bench", "key": base64.b64encode(pem).decode()})
admin("PUT", "/encryption", {"defaultKms": "bench"})
for b in ("bench-enc", "bench-plain"):
    s3.create_bucket(Bucket=b)
vb = admin("GET", "/vbuckets/bench-enc", None)
admin("PUT", f"/vbuckets/{vb['id']}", {"encryption": True})
data = os.urandom(64 << 20)
for b in ("bench-enc", "bench-plain"):
    s3.put_object(Bucket=b, Key="o", Body=data)
took = {"bench-enc": [], "bench-plain": []}
for _ in range(int(os.environ.get("VORERERO_BENCH_ROUNDS", "5"))):
    for b in took:
        t0 = time.monotonic()
        got = s3.get_object(Bucket=b, Key="o")["Body"].read()
        took[b].append(time.monotonic() - t0)
        if got != data:
            sys.exit(f"{b}: the GET returned other bytes")
mib = {b: 64 / min(t) for b, t in took.items()}
print(f"64 MiB GET via the server (best of {len(took['bench-enc'])}): encrypted {mib['bench-enc']:.0f} MiB/s, "
      f"plain {mib['bench-plain']:.0f} MiB/s, ratio {mib['bench-enc'] / mib['bench-plain']:.2f}")
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
