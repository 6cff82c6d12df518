"""A virtual bucket moved from a filesystem region to a moto_server region,
against the real binary (PostgreSQL, our cache nodes): every stored version
(0 B to 200 MiB, several per key, delete markers, unversioned keys) moves
into moto_server, reads succeed during and after the move, the filesystem
region keeps nothing, and the sync job ends "done" with its counters. Then
the server is killed (SIGKILL) mid-copy and a second process takes the job
over once its heartbeat is stale, leaving every version once in the target.

Usage: sync_test.py <vorerero binary>. Needs VORERERO_TEST_PG and
VORERERO_TEST_PGPORT (scripts/test.sh), moto_server, and the tools of
s3fixture (VORERERO_TEST_SYNC_SEED among them)."""
import hashlib
import os
import shutil
import signal
import threading
import time
import unittest

import s3fixture as fx

MOTO_REGION = "moto"
# Copies out of the write-back cache, then the moves: the runner polls
# every 15 s when idle.
SETTLE = 300
# The heartbeat timeout of the crash test's processes.
TIMEOUT = "6s"


def pattern(seed, n):
    block = hashlib.sha256(seed.encode()).digest() * 2048  # 64 KiB
    return (block * (n // len(block) + 1))[:n]


class Moto:
    """moto_server on a free loopback port."""

    def __init__(self):
        self.port = fx.free_port()
        self.endpoint = f"http://127.0.0.1:{self.port}"
        self.proc = fx.start_listener(["moto_server", "-H", "127.0.0.1", "-p", str(self.port)], "moto_server",
                                      self.port)

    def client(self):
        import boto3
        return boto3.client("s3", endpoint_url=self.endpoint, region_name="us-east-1", aws_access_key_id="testing",
                            aws_secret_access_key="testing")

    def objects(self):
        """(bucket, key, size) of everything moto holds."""
        c = self.client()
        out = []
        for b in c.list_buckets()["Buckets"]:
            for page in c.get_paginator("list_objects_v2").paginate(Bucket=b["Name"]):
                out += [(b["Name"], o["Key"], o["Size"]) for o in page.get("Contents", [])]
        return out

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class SyncCase(unittest.TestCase):
    env = {}

    def setUp(self):
        if not shutil.which("moto_server"):
            if os.environ.get("VORERERO_TEST_REQUIRE_MOTO"):
                self.fail("moto_server is not installed")
            self.skipTest("no moto_server")
        self.moto = Moto()
        self.s3 = fx.S3Server(env=fx.clean_env(**self.env))
        fx.seed("VORERERO_TEST_SYNC_SEED", self.s3.props, "s3-region", "moto", self.moto.endpoint, MOTO_REGION)

    def tearDown(self):
        self.s3.stop()
        self.moto.stop()

    def query(self, sql):
        return fx.query(self.s3.db.url, sql)

    def wait_for(self, check, limit=SETTLE):
        deadline = time.time() + limit
        while True:
            got = check()
            if got or time.time() > deadline:
                return got
            time.sleep(0.5)

    def regions_of_instances(self):
        return self.query("SELECT vr.name FROM segment_instances si "
                          "JOIN virtual_regions vr ON vr.id = si.virtual_region_id ORDER BY 1")

    def job(self, bucket):
        rows = self.query("SELECT state, transferred_total, transferred_bytes, skipped_total, "
                          "last_processed_object, last_processed_object_version, state_inactive_reason "
                          f"FROM sync_jobs WHERE bucket = '{bucket}'")
        return rows[0] if rows else None

    def region_files(self):
        found = []
        for directory, dirs, files in os.walk(self.s3.root):
            dirs[:] = [d for d in dirs if not d.startswith(".")]
            found += [os.path.join(directory, f) for f in files]
        return found

    def put_versions(self, c, bucket, versions):
        """Puts (key, data or None for a delete marker); gives (key, version id, data) of each."""
        out = []
        for key, data in versions:
            if data is None:
                r = c.delete_object(Bucket=bucket, Key=key)
                out.append((key, r.get("VersionId", "null"), None))
            else:
                r = c.put_object(Bucket=bucket, Key=key, Body=data)
                out.append((key, r.get("VersionId", "null"), data))
        return out

    def settled(self, count):
        """The data versions (count, of which an empty one may keep no
        instance) out of the write-back cache and in the filesystem region."""
        rows = self.regions_of_instances()
        return len(rows) >= count - 1 and all(r[0] == self.s3.region for r in rows)

    def moved_sizes(self, data_versions):
        """The sizes of the data versions that have an instance."""
        sizes = sorted(len(s[2]) for s in data_versions)
        if len(self.regions_of_instances()) < len(sizes):
            sizes.remove(0)
        return sizes

    def read_all(self, c, bucket, stored, skip_big=False):
        for key, vid, data in stored:
            if data is None or (skip_big and len(data) > 16 << 20):
                continue
            got = c.get_object(Bucket=bucket, Key=key, VersionId=vid)["Body"].read()
            if hashlib.sha256(got).digest() != hashlib.sha256(data).digest():
                raise AssertionError(f"{key}@{vid}: {len(got)} bytes differ from the {len(data)} put")


class BucketMovesToMoto(SyncCase):
    def test_every_version_moves_and_reads_during_and_after(self):
        c = self.s3.boto3()
        bucket = "moving"
        c.create_bucket(Bucket=bucket)
        # Unversioned first ("null" versions), then versions and markers.
        stored = self.put_versions(c, bucket, [("plain/empty", b""), ("zz-plain", pattern("zz", 3000))])
        c.put_bucket_versioning(Bucket=bucket, VersioningConfiguration={"Status": "Enabled"})
        stored += self.put_versions(c, bucket, [
            ("a", pattern("a1", 1)), ("a", pattern("a2", 1 << 20)), ("a", None), ("a", pattern("a3", 5 << 20)),
            ("gone-later", pattern("g", 10)), ("gone-later", None),
            ("big", pattern("big", 200 << 20)),
        ])
        data_versions = [s for s in stored if s[2] is not None]
        self.assertTrue(self.wait_for(lambda: self.settled(len(data_versions))),
                        f"instances: {self.regions_of_instances()}")
        sizes = self.moved_sizes(data_versions)
        self.assertGreaterEqual(len(self.region_files()), len(sizes))

        fx.seed("VORERERO_TEST_SYNC_SEED", self.s3.props, "move", bucket, MOTO_REGION)
        failures = []
        stop = threading.Event()

        def reader():
            while not stop.is_set():
                try:
                    self.read_all(c, bucket, stored, skip_big=True)
                except Exception as e:  # noqa: BLE001 - reported below
                    failures.append(repr(e))
                    return

        t = threading.Thread(target=reader)
        t.start()
        try:
            done = self.wait_for(lambda: (self.job(bucket) or [""])[0] in ("done", "inactive"))
        finally:
            stop.set()
            t.join()
        job = self.job(bucket)
        self.assertTrue(done, f"job: {job}")
        self.assertEqual(failures, [], "reads during the move")
        state, total, moved_bytes, skipped, last, last_version, reason = job
        self.assertEqual(state, "done", reason)
        self.assertEqual(int(total), len(stored), "every version, markers included, is recorded")
        self.assertEqual(int(moved_bytes), sum(len(s[2]) for s in data_versions))
        self.assertEqual(int(skipped), 0)
        self.assertEqual((last, last_version), ("zz-plain", "null"))

        self.assertEqual(self.regions_of_instances(), [[MOTO_REGION]] * len(sizes))
        self.assertEqual(self.region_files(), [], "the filesystem region keeps nothing")
        self.assertEqual(sorted(o[2] for o in self.moto.objects()), sizes)
        self.read_all(c, bucket, stored)
        listed = c.list_object_versions(Bucket=bucket)
        self.assertEqual(len(listed.get("Versions", [])) + len(listed.get("DeleteMarkers", [])), len(stored))
        # The completion's clean-up retires the filesystem region's upstream bucket.
        self.assertTrue(self.wait_for(lambda: self.query(
            "SELECT vr.name FROM upstream_buckets ub JOIN virtual_regions vr ON vr.id = ub.virtual_region_id "
            "JOIN virtual_buckets vb ON vb.id = ub.virtual_bucket_id "
            f"WHERE vb.name = '{bucket}' AND NOT vr.restricted") == [[MOTO_REGION]]),
            self.query("SELECT virtual_region_id, state FROM upstream_buckets"))


class SecondProcessTakesOver(SyncCase):
    env = {"VORERERO_SYNCJOB_TIMEOUT": TIMEOUT}

    def restart(self):
        s3 = self.s3
        s3.server = fx.Running(s3.props, s3.dir.name, fx.clean_env(**self.env))
        s3.port = s3.server.port
        s3.endpoint = f"http://127.0.0.1:{s3.port}"
        s3._wait_ready()

    def kill_and_take_over(self, bucket, stored, when):
        data_versions = [s for s in stored if s[2] is not None]
        self.assertTrue(self.wait_for(lambda: self.settled(len(data_versions))),
                        f"instances: {self.regions_of_instances()}")
        fx.seed("VORERERO_TEST_SYNC_SEED", self.s3.props, "move", bucket, MOTO_REGION)
        self.assertTrue(self.wait_for(when, 120), f"job: {self.job(bucket)}")
        self.s3.server.proc.send_signal(signal.SIGKILL)
        self.s3.server.proc.wait(timeout=30)
        self.restart()
        self.assertTrue(self.wait_for(lambda: (self.job(bucket) or [""])[0] in ("done", "inactive")),
                        f"job: {self.job(bucket)}")
        job = self.job(bucket)
        self.assertEqual(job[0], "done", job)
        # Every version once in the target: one instance per segment, in moto.
        self.assertEqual(self.regions_of_instances(), [[MOTO_REGION]] * len(data_versions))
        self.assertEqual(self.query("SELECT count(*) FROM segment_instances GROUP BY segment_id HAVING count(*) > 1"),
                         [])
        self.assertEqual(self.region_files(), [])
        self.read_all(self.s3.boto3(), bucket, stored)  # the new process's port
        registered = {r[0] for r in self.query("SELECT backend_key FROM segment_shards")}
        stray = [o for o in self.moto.objects() if o[1] not in registered]
        # A copy cut between its upload and its registration leaves its
        # object behind in the target; nothing sweeps it.
        print(f"unregistered objects left in the target: {len(stray)} {stray}")
        return job

    def test_killed_mid_copy(self):
        c = self.s3.boto3()
        bucket = "killed-copy"
        c.create_bucket(Bucket=bucket)
        c.put_bucket_versioning(Bucket=bucket, VersioningConfiguration={"Status": "Enabled"})
        stored = self.put_versions(c, bucket, [("a-big", pattern("k", 150 << 20))] +
                                   [(f"k{i}", pattern(f"k{i}", 4096)) for i in range(20)])
        # The big copy runs first; kill while it is under way.
        self.kill_and_take_over(bucket, stored, lambda: (self.job(bucket) or [""])[0] == "running")

    def test_killed_mid_listing(self):
        c = self.s3.boto3()
        bucket = "killed-list"
        c.create_bucket(Bucket=bucket)
        stored = self.put_versions(c, bucket, [(f"k{i:04d}", pattern(f"l{i}", 1024)) for i in range(300)])
        job = self.kill_and_take_over(
            bucket, stored, lambda: int((self.job(bucket) or ["", "0"])[1] or 0) >= 40)
        self.assertEqual(int(job[1]), len(stored), "resumed after the last recorded version")


if __name__ == "__main__":
    fx.main()
