"""A bucket on a region over a Backblaze B2 backend, against the real binary
and our fake B2 (cmd/gateway/b2/testing/fake_b2.py, on a free loopback
port): objects put with boto3, one of them as a multipart upload, reach the
fake once the copy task has moved them and read back whole and by range
through the server; a client that goes away mid-download ends the B2
transfer.

Usage: s3_b2_test.py <vorerero binary>. Needs VORERERO_TEST_PG and
VORERERO_TEST_PGPORT (scripts/test.sh)."""
import base64
import hashlib
import io
import json
import os
import socket
import subprocess
import sys
import time
import unittest
import urllib.request

import s3fixture as fx

FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmd", "gateway", "b2", "testing",
                    "fake_b2.py")
KEY_ID, KEY = "000e2ekeyid00001", "K000e2eapplicationkey"
# The runner polls every 15 s when idle; the copy follows the put.
SETTLE = 300
MiB = 1 << 20


def pattern(n, seed):
    block = hashlib.sha256(seed.encode()).digest() * 2048
    return (block * (n // len(block) + 1))[:n]


class FakeB2:
    def __init__(self):
        self.port = fx.free_port()
        self.proc = fx.start_listener([sys.executable, FAKE, "--port", str(self.port), "--key-id", KEY_ID, "--key",
                                       KEY], "fake B2", self.port)

    @property
    def endpoint(self):
        # Loopback with the B2 API host in it: the provider is "backblaze".
        return f"http://api.backblazeb2.com.localhost:{self.port}"

    def _post(self, path, body, headers=None):
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=json.dumps(body).encode(),
                                     headers=headers or {}, method="POST")
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read())

    def calls(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/_fake/calls", timeout=30) as r:
            return json.loads(r.read())

    def control(self, **switches):
        self._post("/_fake/control", switches)

    def files(self):
        """{(bucket, name): size} of every current file, read as a B2 client would."""
        basic = base64.b64encode(f"{KEY_ID}:{KEY}".encode()).decode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}/b2api/v2/b2_authorize_account",
                                     headers={"Authorization": "Basic " + basic})
        with urllib.request.urlopen(req, timeout=30) as r:
            auth = json.loads(r.read())
        h = {"Authorization": auth["authorizationToken"]}
        out = {}
        for b in self._post("/b2api/v2/b2_list_buckets", {"accountId": auth["accountId"]}, h)["buckets"]:
            start = None
            while True:
                q = {"bucketId": b["bucketId"], "maxFileCount": 1000}
                if start:
                    q["startFileName"] = start
                page = self._post("/b2api/v2/b2_list_file_names", q, h)
                for f in page["files"]:
                    out[(b["bucketName"], f["fileName"])] = f["contentLength"]
                start = page["nextFileName"]
                if not start:
                    break
        return out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class B2RegionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeB2()

        def prepare(server):
            fx.seed("VORERERO_TEST_GATEWAY_SEED", server.props, "b2", cls.fake.endpoint, KEY_ID, KEY, "us-west-b2")

        try:
            cls.s3 = fx.S3Server(prepare=prepare)
        except BaseException:
            # tearDownClass does not run after a failed setUpClass.
            cls.fake.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        code, out, err = cls.s3.stop()
        cls.fake.stop()
        if code != 0:
            raise AssertionError(f"server exited {code}: {out}{err}")

    def wait_in_fake(self, sizes):
        deadline = time.time() + SETTLE
        while time.time() < deadline:
            if sorted(self.fake.files().values()) == sorted(sizes):
                return
            time.sleep(2)
        self.assertEqual(sorted(self.fake.files().values()), sorted(sizes), f"not moved to B2 after {SETTLE} s")

    def test_objects_reach_b2_and_read_back(self):
        import boto3.s3.transfer
        client = self.s3.boto3()
        client.create_bucket(Bucket="b2-objects")
        objects = {"empty": b"", "small": pattern(1000, "small"), "large": pattern(12 * MiB + 3, "large")}
        config = boto3.s3.transfer.TransferConfig(multipart_threshold=8 * MiB, multipart_chunksize=8 * MiB)
        for key, data in objects.items():
            client.upload_fileobj(io.BytesIO(data), "b2-objects", key, Config=config)
        self.wait_in_fake([len(d) for d in objects.values()])

        for key, data in objects.items():
            with self.subTest(key=key):
                got = client.get_object(Bucket="b2-objects", Key=key)["Body"].read()
                self.assertEqual(hashlib.md5(got).hexdigest(), hashlib.md5(data).hexdigest())
        part = client.get_object(Bucket="b2-objects", Key="large", Range="bytes=100-199")["Body"].read()
        self.assertEqual(part, objects["large"][100:200])

        # A client that goes away part-way: the B2 download ends too.
        self.fake.control(slow_download=0.02)
        try:
            before = len(self.fake.calls())
            url = client.generate_presigned_url("get_object", Params={"Bucket": "b2-objects", "Key": "large"})
            host, port = "127.0.0.1", self.s3.port
            path = url.split(str(port), 1)[1]
            with socket.create_connection((host, port), timeout=30) as s:
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
                got = s.recv(65536)
                self.assertIn(b"200", got.split(b"\r\n", 1)[0])
            deadline = time.time() + 60
            downloads = []
            while time.time() < deadline:
                downloads = [c for c in self.fake.calls()[before:] if c.get("op") == "b2_download_file_by_name"
                             and c.get("method") == "GET"]
                if any(c.get("aborted") for c in downloads):
                    break
                time.sleep(0.5)
            self.assertTrue(any(c.get("aborted") for c in downloads), downloads)
            self.assertTrue(all(c.get("bytes", 0) < len(objects["large"]) for c in downloads if c.get("aborted")))
        finally:
            self.fake.control(slow_download=0)


if __name__ == "__main__":
    fx.main()
