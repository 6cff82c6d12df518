"""A bucket on a region over a Google Cloud Storage backend, against the real
binary and the tests' fake of the service (cmd/gateway/gcs/testing, on a free
loopback port): objects put with boto3, one of them as a multipart upload,
reach the fake once the copy task has moved them, and read back whole and by
range through the server.

Usage: s3_gcs_test.py <vorerero binary>. Needs VORERERO_TEST_PG and
VORERERO_TEST_PGPORT (scripts/test.sh) and openssl."""
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

import s3fixture as fx

PROJECT = "vorerero-e2e"
EMAIL = "gateway@vorerero-e2e.iam.gserviceaccount.com"
# The runner polls every 15 s when idle; the copy follows the put.
SETTLE = 300
MiB = 1 << 20


def pattern(n, seed):
    block = hashlib.sha256(seed.encode()).digest() * 2048
    return (block * (n // len(block) + 1))[:n]


class FakeGCS:
    def __init__(self, d):
        key = os.path.join(d, "sa.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key],
                       check=True, capture_output=True)
        modulus = subprocess.run(["openssl", "rsa", "-in", key, "-noout", "-modulus"], check=True,
                                 capture_output=True, text=True).stdout.strip().split("=", 1)[1]
        self.port = fx.free_port()
        self.proc = fx.start_listener(
            [sys.executable, os.environ["VORERERO_TEST_FAKE_GCS"], "--port", str(self.port), "--project", PROJECT,
             "--email", EMAIL, "--rsa-n", modulus, "--rsa-e", "10001"], "fake_gcs.py", self.port)
        self.key_file = os.path.join(d, "sa.json")
        with open(key) as f, open(self.key_file, "w") as out:
            json.dump({"type": "service_account", "project_id": PROJECT, "private_key_id": "k1",
                       "private_key": f.read(), "client_email": EMAIL, "token_uri": self.endpoint + "/token"}, out)

    @property
    def endpoint(self):
        return f"http://127.0.0.1:{self.port}"

    def objects(self):
        body = fx.call("GET", self.endpoint + "/_fake/objects")[2]
        return json.loads(body)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class GCSRegionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.gcs = FakeGCS(cls.tmp.name)

        def prepare(server):
            fx.seed("VORERERO_TEST_GCS_SEED", server.props, cls.gcs.endpoint, cls.gcs.key_file, "us-east1")

        try:
            cls.s3 = fx.S3Server(prepare=prepare)
        except BaseException:
            cls.gcs.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        code, out, err = cls.s3.stop()
        tokens = json.loads(fx.call("GET", cls.gcs.endpoint + "/_fake/tokens")[2])
        with open(cls.gcs.key_file) as f:
            key = json.load(f)["private_key"]
        cls.gcs.stop()
        with open(cls.gcs.key_file) as f:
            key = json.load(f)["private_key"]
        cls.tmp.cleanup()
        if code != 0:
            raise AssertionError(f"server exited {code}: {out}{err}")
        # Neither the key nor a token reaches the server's output.
        for line in key.splitlines()[1:-1]:
            if line.strip():
                assert line not in out + err, "the private key reached the log"
        assert tokens, "the server never signed in to the service"
        for token in tokens:
            assert token not in out + err, "an access token reached the log"

    def test_objects_reach_the_service_and_read_back(self):
        import boto3.s3.transfer
        client = self.s3.boto3()
        client.create_bucket(Bucket="gcsb")
        objects = {"empty": b"", "small": pattern(1000, "small"), "large": pattern(12 * MiB + 3, "large")}
        config = boto3.s3.transfer.TransferConfig(multipart_threshold=8 * MiB, multipart_chunksize=6 * MiB)
        for key, data in objects.items():
            client.upload_fileobj(__import__("io").BytesIO(data), "gcsb", key, Config=config)

        def stored():
            return sorted(size for names in self.gcs.objects().values() for size in names.values())

        deadline = time.time() + SETTLE
        sizes = sorted(len(d) for d in objects.values())
        while time.time() < deadline and stored() != sizes:
            time.sleep(2)
        self.assertEqual(stored(), sizes, f"not moved to the service after {SETTLE} s")

        for key, data in objects.items():
            with self.subTest(key=key):
                got = client.get_object(Bucket="gcsb", Key=key)["Body"].read()
                self.assertEqual(hashlib.md5(got).hexdigest(), hashlib.md5(data).hexdigest())
        part = client.get_object(Bucket="gcsb", Key="large", Range="bytes=100-199")["Body"].read()
        self.assertEqual(part, objects["large"][100:200])


if __name__ == "__main__":
    fx.main()
