"""Buckets on replicated and erasure-coded regions, against the real binary
(PostgreSQL, our cache nodes): a 1+2 replication region and a 2+1 erasure
region over a filesystem backend, moto_server and npm's s3rver, and a
4+2 region that discards its data shards over six filesystem backends.
Objects put with awscli are moved in by the copy task (the largest through
its multipart path), read back whole, by range and by suffix, and their
shard objects checked on every backend; then reads go on with M backends
down and fail with an S3 error, before any body, with M + 1 down.

Usage: s3_composite_test.py <vorerero binary>. Needs VORERERO_TEST_PG and
VORERERO_TEST_PGPORT (scripts/test.sh), moto_server and the tools of
s3fixture; s3rver from VORERERO_TEST_S3RVER or the PATH (a filesystem
backend stands in without it)."""
import hashlib
import os
import shutil
import tempfile
import time
import unittest

import s3fixture as fx

# The runner polls every 15 s when idle; the copy follows the put.
SETTLE = 300
# The copy task's part size: an object above it takes the multipart path.
PART = 100 * (1 << 20)
SIZES = [0, 1, 65535, 65536, 65537, PART + 1]


def pattern(n, seed):
    block = hashlib.sha256(seed.encode()).digest() * 2048  # 64 KiB
    return (block * (n // len(block) + 1))[:n]


def s3rver_binary():
    """npm's s3rver, from VORERERO_TEST_S3RVER or the PATH, or None."""
    return os.environ.get("VORERERO_TEST_S3RVER") or shutil.which("s3rver")


class S3Process:
    """moto_server or s3rver on a free loopback port, with its key pair."""

    def __init__(self, kind, directory, port=None):
        self.port = port or fx.free_port()
        if kind == "moto":
            self.key, self.secret = "motokey", "motosecret"
            args = ["moto_server", "-H", "127.0.0.1", "-p", str(self.port)]
        else:
            self.key, self.secret = "S3RVER", "S3RVER"
            data = os.path.join(directory, f"s3rver-{self.port}")
            os.makedirs(data)
            args = [s3rver_binary(), "-d", data, "-a", "127.0.0.1", "-p", str(self.port), "--silent"]
        self.proc = fx.start_listener(args, kind, self.port)

    @property
    def endpoint(self):
        return f"http://127.0.0.1:{self.port}"

    def client(self):
        import boto3
        import botocore.config
        return boto3.client("s3", endpoint_url=self.endpoint, region_name="us-east-1", aws_access_key_id=self.key,
                            aws_secret_access_key=self.secret,
                            config=botocore.config.Config(s3={"addressing_style": "path"}))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class CompositeRegionCase(unittest.TestCase):
    """One server whose default region is the layout's composite region.
    BACKENDS lists "fs", "moto" or "s3rver" per upstream, in shard order;
    without s3rver its upstreams are filesystem backends."""
    DATA, PARITY, DISCARD, BACKENDS = 1, 2, False, ["fs", "s3rver", "moto"]

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="e2e-composite-")
        cls.roots, cls.motos, specs = [], [], []
        kinds = list(cls.BACKENDS)
        if "s3rver" in kinds and not s3rver_binary():
            print("s3rver not found (npm install s3rver, or VORERERO_TEST_S3RVER): a filesystem backend instead")
            kinds = ["fs" if k == "s3rver" else k for k in kinds]
        for i, kind in enumerate(kinds):
            if kind == "fs":
                root = os.path.join(cls.tmp.name, f"fs{i}")
                os.makedirs(root)
                cls.roots.append(root)
                cls.motos.append(None)
                specs.append(f"fs:{root}")
            else:
                server = S3Process(kind, cls.tmp.name)
                cls.roots.append(None)
                cls.motos.append(server)
                specs.append(f"s3:{server.endpoint}:{server.key}:{server.secret}")
        discard = "1" if cls.DISCARD else "0"

        def prepare(server):
            fx.seed("VORERERO_TEST_COMPOSITE_SEED", server.props, "spread", cls.DATA, discard, *specs)

        cls.s3 = fx.S3Server(prepare=prepare)

    @classmethod
    def tearDownClass(cls):
        code, out, err = cls.s3.stop()
        for m in cls.motos:
            if m:
                m.stop()
        cls.tmp.cleanup()
        if code != 0:
            raise AssertionError(f"server exited {code}: {out}{err}")

    def query(self, sql):
        return fx.query(self.s3.db.url, sql)

    def shards(self, key):
        """(shard index, size, backend bucket, backend key, backend name) of the moved instance of key."""
        return self.query(
            "SELECT sh.shard_idx, sh.size, sh.backend_bucket, sh.backend_key, b.name FROM objects o "
            "JOIN object_segments os ON os.object_id = o.id JOIN segment_instances si ON si.segment_id = os.segment_id "
            "JOIN virtual_regions vr ON vr.id = si.virtual_region_id AND NOT vr.restricted "
            "JOIN segment_shards sh ON sh.segment_instance_id = si.id "
            "JOIN upstream_regions ur ON ur.id = sh.upstream_region_id JOIN backends b ON b.id = ur.backend_id "
            f"WHERE o.key = '{key}' AND o.latest ORDER BY sh.shard_idx")

    def stored(self, upstream, bucket, key):
        """The bytes of a shard object on upstream i, or None."""
        if self.roots[upstream]:
            for directory, _, files in os.walk(self.roots[upstream]):
                path = os.path.join(directory, key)
                if key in files and os.path.basename(os.path.dirname(path)) == bucket:
                    with open(path, "rb") as f:
                        return f.read()
            return None
        try:
            return self.motos[upstream].client().get_object(Bucket=bucket, Key=key)["Body"].read()
        except Exception:  # noqa: BLE001 - a missing object
            return None

    def get(self, key, byte_range=None):
        client = self.s3.boto3()
        args = {"Bucket": self.bucket, "Key": key}
        if byte_range:
            args["Range"] = byte_range
        return client.get_object(**args)["Body"].read()

    def upstream_of(self, backend_name):
        """The seed names backend i of the region "spread-<i>"."""
        return int(backend_name.rsplit("-", 1)[1])

    def take_down(self, i):
        if self.roots[i]:
            os.rename(self.roots[i], self.roots[i] + ".down")
        else:
            self.motos[i].stop()  # killed: moto's objects are gone with it

    def bring_up(self, i):
        if self.roots[i]:
            os.rename(self.roots[i] + ".down", self.roots[i])

    def test_objects_are_spread_read_back_and_survive_m_failures(self):
        self.bucket = "spread"
        r = self.s3.aws("s3api", "create-bucket", "--bucket", self.bucket)
        self.assertEqual(r.returncode, 0, r.stderr)
        objects = {f"obj-{n}": pattern(n, f"{self.DATA}+{self.PARITY}-{n}") for n in SIZES}
        with tempfile.TemporaryDirectory() as tmp:
            for key, data in objects.items():
                src = os.path.join(tmp, key)
                with open(src, "wb") as f:
                    f.write(data)
                r = self.s3.aws("s3", "cp", src, f"s3://{self.bucket}/{key}", timeout=600)
                self.assertEqual(r.returncode, 0, r.stderr)

        deadline = time.time() + SETTLE
        pending = set(objects)
        while pending and time.time() < deadline:
            pending = {k for k in pending if len(self.shards(k)) != len(self.BACKENDS)}
            time.sleep(2)
        self.assertFalse(pending, f"not moved after {SETTLE} s")

        first = self.DATA if self.DISCARD else 0
        for key, data in objects.items():
            with self.subTest(key=key):
                rows = self.shards(key)
                self.assertEqual([int(r[0]) for r in rows], list(range(first, first + len(self.BACKENDS))))
                for idx, size, bucket, bkey, region in rows:
                    shard = self.stored(self.upstream_of(region), bucket, bkey)
                    self.assertIsNotNone(shard, f"shard {idx} missing on {region}")
                    self.assertEqual(len(shard), int(size))
                    if self.DATA == 1:
                        self.assertEqual(shard, data, "a replica is a whole copy")
                    elif len(data) > 0:
                        self.assertLess(len(shard), len(data) + 64 * 1024, "a coded shard holds part of the data")
                self.assertEqual(self.get(key), data)
                if data:
                    n = len(data)
                    self.assertEqual(self.get(key, f"bytes={n // 3}-{n // 2}"), data[n // 3:n // 2 + 1])
                    self.assertEqual(self.get(key, f"bytes={n // 2}-"), data[n // 2:])
                    self.assertEqual(self.get(key, "bytes=-10"), data[-10:])
                    self.assertEqual(self.get(key, f"bytes=-{n + 100}"), data)

        big = f"obj-{PART + 1}"
        down = list(range(self.PARITY))
        try:
            for i in down:
                self.take_down(i)
            self.assertEqual(self.get(big), objects[big], f"read with {self.PARITY} backends down")
            self.take_down(self.PARITY)
            down.append(self.PARITY)
            import botocore.exceptions
            client = self.s3.boto3(read_timeout=60, connect_timeout=10)
            with self.assertRaises(botocore.exceptions.ClientError) as failed:
                client.get_object(Bucket=self.bucket, Key="obj-65537")["Body"].read()
            self.assertGreaterEqual(failed.exception.response["ResponseMetadata"]["HTTPStatusCode"], 500)
        finally:
            for i in down:
                self.bring_up(i)


class Erasure21(CompositeRegionCase):
    DATA, PARITY, DISCARD, BACKENDS = 2, 1, False, ["s3rver", "moto", "fs"]


class Erasure42DiscardingDataShards(CompositeRegionCase):
    DATA, PARITY, DISCARD, BACKENDS = 4, 2, True, ["fs"] * 6


class KilledBackend(CompositeRegionCase):
    """A backend killed while a shard streams into it fails the copy with
    its error, and the copy task's retry lands once the backend is back."""
    DATA, PARITY, DISCARD, BACKENDS = 2, 1, False, ["fs", "moto", "fs"]
    test_objects_are_spread_read_back_and_survive_m_failures = None

    def streamed_bytes(self):
        total = 0
        for directory, _, files in os.walk(self.roots[0]):
            total += sum(os.path.getsize(os.path.join(directory, f)) for f in files if not f.endswith(".json"))
        return total

    def test_a_killed_backend_fails_the_write_and_the_retry_lands(self):
        self.bucket = "durable"
        r = self.s3.aws("s3api", "create-bucket", "--bucket", self.bucket)
        self.assertEqual(r.returncode, 0, r.stderr)
        upstream = self.query("SELECT ub.name FROM upstream_buckets ub JOIN upstream_regions ur "
                              "ON ur.id = ub.upstream_region_id JOIN backends b ON b.id = ur.backend_id "
                              "WHERE b.name = 'spread-1'")[0][0]
        # Stop the S3 backend before the upload: the write lands in the
        # cache, and no copy to that backend can finish before it is gone.
        port = self.motos[1].port
        self.motos[1].stop()
        data = pattern(60 << 20, "durable")
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "in")
            with open(src, "wb") as f:
                f.write(data)
            r = self.s3.aws("s3", "cp", src, f"s3://{self.bucket}/big.bin", timeout=600)
            self.assertEqual(r.returncode, 0, r.stderr)
        # The copy runs: the filesystem backend beside the stopped one takes bytes.
        deadline = time.time() + SETTLE
        while self.streamed_bytes() == 0 and time.time() < deadline:
            time.sleep(0.05)
        self.assertGreater(self.streamed_bytes(), 0, "the copy never started")

        deadline = time.time() + 90
        failed = False
        while not failed and time.time() < deadline:
            out, err = self.s3.server.output()
            failed = "copy segment instance" in out + err
            time.sleep(1)
        self.assertTrue(failed, "the copy did not fail with the backend gone")
        self.assertEqual(self.shards("big.bin"), [], "nothing recorded for a failed copy")

        self.motos[1] = S3Process("moto", self.tmp.name, port)
        self.motos[1].client().create_bucket(Bucket=upstream)
        deadline = time.time() + SETTLE
        while len(self.shards("big.bin")) != 3 and time.time() < deadline:
            time.sleep(2)
        self.assertEqual(len(self.shards("big.bin")), 3, "the retry did not land")
        self.assertEqual(self.get("big.bin"), data)


if __name__ == "__main__":
    fx.main()
