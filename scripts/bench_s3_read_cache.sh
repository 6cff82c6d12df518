# Sourced by scripts/bench_s3.sh once its deployment runs (vport, work,
# psql_ and aws_ are its): database statements per 1 KiB GET of objects that
# have left the write-back cache for their region, side by side for a bucket
# without the read cache (its caching flag off: nothing of the read cache is
# looked up) and with it (the flag on: the first GET misses and fills the
# read cache, the next ones are served from it). VORERERO_BENCH_ONLY=readcache
# runs this part alone.
aws_ s3 mb s3://readcache >/dev/null
aws_ s3api put-bucket-policy --bucket readcache --policy '{"Version":"2012-10-17","Statement":[{"Effect":"Allow",
  "Principal":"*","Action":["s3:GetObject"],"Resource":["arn:aws:s3:::readcache/*"]}]}' >/dev/null
mkdir -p "$work/files/readcache"
for i in $(seq 0 63); do head -c 1024 /dev/urandom >"$work/files/readcache/k$i"; done
aws_ s3 cp --quiet --recursive "$work/files/readcache" s3://readcache/
python3 - "$vport" "$pg_base/vorerero?sslmode=disable" <<'PY'
import http.client, subprocess, sys, time
port, dsn = int(sys.argv[1]), sys.argv[2]
N = 64
def sql(q):
    return subprocess.run(["psql", "-X", "-At", dsn, "-c", q], capture_output=True, text=True, check=True).stdout.strip()
def calls():
    return int(sql("SELECT coalesce(sum(calls), 0) FROM pg_stat_statements WHERE query NOT ILIKE '%pg_stat_statements%'") or 0)
def instances(region):
    return int(sql("SELECT count(*) FROM segment_instances si JOIN virtual_regions vr ON vr.id = si.virtual_region_id "
                   "JOIN segments s ON s.id = si.segment_id JOIN virtual_buckets vb ON vb.id = s.virtual_bucket_id "
                   f"WHERE vb.name = 'readcache' AND vr.name = '{region}'"))
def wait(what, cond, seconds=180):
    deadline = time.time() + seconds
    while not cond():
        if time.time() > deadline:
            sys.exit(f"timed out waiting for {what}")
        time.sleep(0.5)
def gets():
    c = http.client.HTTPConnection("127.0.0.1", port)
    for i in range(N):
        c.request("GET", f"/readcache/k{i}")
        r = c.getresponse()
        r.read()
        if r.status != 200:
            sys.exit(f"GET answered {r.status}")
    c.close()
def per_get():
    t0 = time.monotonic(); before = calls()
    gets()
    took = time.monotonic() - t0; during = calls() - before - 1
    before = calls(); time.sleep(took); idle = calls() - before - 1
    return (during - idle) / N
# The objects leave the write-back cache first (the background copies).
wait("the copies to the region", lambda: instances("#WBC") == 0)
off = per_get()
sql("UPDATE virtual_buckets SET caching = true WHERE name = 'readcache'")
time.sleep(3)  # past the configuration cache's check interval
miss = per_get()
wait("the read-cache fills", lambda: instances("#RC") == N, 60)
hit = per_get()
print(f"statements per 1 KiB GET: read cache off {off:.2f}, on: miss and fill {miss:.2f}, hit {hit:.2f}")
PY
