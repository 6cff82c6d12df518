"""A bucket on a region over a Swift backend, against the real binary and a
one-node Swift cluster (Debian's swift servers on free loopback ports,
started by cmd/gateway/swift/testing/swift_cluster.py): objects put with
boto3, one of them as a multipart upload, land whole in the cluster's account
once the copy task has moved them (under keys of their own in the region's
upstream bucket), and read back whole and by range through the server.

Usage: s3_swift_test.py <vorerero binary>. Needs VORERERO_TEST_PG and
VORERERO_TEST_PGPORT (scripts/test.sh) and the swift packages
(scripts/setup.sh)."""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

import s3fixture as fx

HERE = os.path.dirname(os.path.abspath(__file__))
CLUSTER = os.path.join(HERE, "..", "..", "cmd", "gateway", "swift", "testing", "swift_cluster.py")
USER, KEY = "test:tester", "testing"
# The runner polls every 15 s when idle; the copy follows the put.
SETTLE = 300
MiB = 1 << 20


def pattern(n, seed):
    block = hashlib.sha256(seed.encode()).digest() * 2048
    return (block * (n // len(block) + 1))[:n]


class Cluster:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vorerero-swift-e2e-")
        ready = os.path.join(self.dir, "ready.json")
        self.proc = subprocess.Popen(["python3", CLUSTER, os.path.join(self.dir, "data"), ready],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 240
        while not os.path.exists(ready):
            if time.time() > deadline or self.proc.poll() is not None:
                reason = self.log_tail()
                self.stop()
                raise AssertionError("the Swift cluster did not start; its log ends:\n" + reason)
            time.sleep(0.2)
        with open(ready) as f:
            self.info = json.load(f)

    def log_tail(self, lines=20):
        try:
            with open(os.path.join(self.dir, "data", "swift.log"), errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError as e:
            return str(e)

    def contents(self):
        """The MD5s of the test account's objects, each read whole: a large
        object's manifest reads as its segments' content, which the
        segments containers hold."""
        req = urllib.request.Request(self.info["auth_v1"], headers={"X-Auth-User": USER, "X-Auth-Key": KEY})
        with urllib.request.urlopen(req, timeout=10) as resp:
            url, token = resp.headers["X-Storage-Url"], resp.headers["X-Auth-Token"]
        # tempauth hands a user its live token again: the server's own.
        self.token = token

        def get(path, query=""):
            quoted = urllib.parse.quote(path)
            r = urllib.request.Request(url + quoted + query, headers={"X-Auth-Token": token})
            with urllib.request.urlopen(r, timeout=60) as resp:
                return resp.read()

        out = []
        for c in json.loads(get("", "?format=json") or b"[]"):
            if c["name"].endswith("_segments"):
                continue
            for o in json.loads(get("/" + c["name"], "?format=json") or b"[]"):
                out.append(hashlib.md5(get("/" + c["name"] + "/" + o["name"])).hexdigest())
        return sorted(out)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


@unittest.skipUnless(os.environ.get("VORERERO_TEST_REQUIRE_SWIFT") or
                     (shutil.which("swift-proxy-server") and shutil.which("memcached")),
                     "swift servers not installed (scripts/setup.sh)")
class SwiftRegionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cluster = Cluster()

        def prepare(server):
            fx.seed("VORERERO_TEST_SWIFT_SEED", server.props, cls.cluster.info["auth_v1"], USER, KEY, "swift-r")

        try:
            cls.s3 = fx.S3Server(prepare=prepare)
        except BaseException:
            cls.cluster.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        code, out, err = cls.s3.stop()
        cls.cluster.stop()
        if code != 0:
            raise AssertionError(f"server exited {code}: {out}{err}")

    def test_objects_reach_the_cluster_and_read_back(self):
        import boto3.s3.transfer
        client = self.s3.boto3()
        client.create_bucket(Bucket="swb")
        objects = {"empty": b"", "small": pattern(1000, "small"), "dir/large": pattern(12 * MiB + 3, "large")}
        config = boto3.s3.transfer.TransferConfig(multipart_threshold=6 * MiB, multipart_chunksize=6 * MiB)
        for key, data in objects.items():
            client.upload_fileobj(__import__("io").BytesIO(data), "swb", key, Config=config)

        # The copy task stores each object under a key of its own in the
        # region's upstream bucket: what lands is told by its content.
        want = sorted(hashlib.md5(d).hexdigest() for d in objects.values())
        deadline = time.time() + SETTLE
        while time.time() < deadline and self.cluster.contents() != want:
            time.sleep(2)
        self.assertEqual(self.cluster.contents(), want, f"not moved to Swift after {SETTLE} s")

        for key, data in objects.items():
            with self.subTest(key=key):
                got = client.get_object(Bucket="swb", Key=key)["Body"].read()
                self.assertEqual(hashlib.md5(got).hexdigest(), hashlib.md5(data).hexdigest())
        part = client.get_object(Bucket="swb", Key="dir/large", Range="bytes=100-199")["Body"].read()
        self.assertEqual(part, objects["dir/large"][100:200])
        listed = client.list_objects_v2(Bucket="swb", Delimiter="/")
        self.assertEqual([p["Prefix"] for p in listed.get("CommonPrefixes", [])], ["dir/"])
        out, err = self.s3.server.output()
        self.assertNotIn(self.cluster.token, out + err, "the Swift token reached the log")
        self.assertNotIn(KEY, out + err, "the Swift key reached the log")


if __name__ == "__main__":
    fx.main()
