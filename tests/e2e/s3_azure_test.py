"""A bucket on a region over an Azure backend, against the real binary and
Azurite (npm's Blob Storage emulator, in memory, on a free loopback port):
objects put with boto3, one of them as a multipart upload, reach the storage
account once the copy task has moved them, and read back whole and by range
through the server.

Usage: s3_azure_test.py <vorerero binary>. Needs VORERERO_TEST_PG and
VORERERO_TEST_PGPORT (scripts/test.sh), azurite-blob (scripts/setup.sh) and
Debian's python3-azure-storage."""
import hashlib
import os
import shutil
import time
import unittest

import s3fixture as fx

ACCOUNT = "vorerero"
# The storage emulator's published development key: the gateway speaks plain HTTP.
KEY = "QzVtN0pLcGZ4UnRZd2VBc0RmR2hKa0xtTm9QcVJzVHVWd1h5WmFCY0RlRmdIaUprTG1Ob1BxUnNUdVZ3WHlaMQ=="
# The runner polls every 15 s when idle; the copy follows the put.
SETTLE = 300
MiB = 1 << 20


def pattern(n, seed):
    block = hashlib.sha256(seed.encode()).digest() * 2048
    return (block * (n // len(block) + 1))[:n]


class Azurite:
    def __init__(self):
        self.port = fx.free_port()
        env = dict(os.environ, AZURITE_ACCOUNTS=f"{ACCOUNT}:{KEY}")
        self.proc = fx.start_listener(
            ["azurite-blob", "--blobHost", "127.0.0.1", "--blobPort", str(self.port), "--inMemoryPersistence",
             "--skipApiVersionCheck", "--disableTelemetry", "--silent"], "azurite", self.port, env=env)

    @property
    def endpoint(self):
        # Loopback with the Azure storage domain in it: the provider is "azure".
        return f"http://{ACCOUNT}.blob.core.windows.net.localhost:{self.port}"

    def service(self):
        from azure.storage.blob import BlobServiceClient
        return BlobServiceClient.from_connection_string(
            f"DefaultEndpointsProtocol=http;AccountName={ACCOUNT};AccountKey={KEY};"
            f"BlobEndpoint=http://127.0.0.1:{self.port}/{ACCOUNT};")

    def blobs(self):
        """{(container, name): size} of every blob outside the gateway's records."""
        svc = self.service()
        out = {}
        for c in svc.list_containers():
            for b in svc.get_container_client(c.name).list_blobs():
                if not b.name.startswith("vorerero.sys.tmp/"):
                    out[(c.name, b.name)] = b.size
        return out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@unittest.skipUnless(shutil.which("azurite-blob"), "azurite-blob not installed (scripts/setup.sh)")
class AzureRegionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.azurite = Azurite()

        def prepare(server):
            fx.seed("VORERERO_TEST_GATEWAY_SEED", server.props, "azure", cls.azurite.endpoint, ACCOUNT, KEY, "westeurope")

        try:
            cls.s3 = fx.S3Server(prepare=prepare)
        except BaseException:
            # tearDownClass does not run after a failed setUpClass.
            cls.azurite.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        code, out, err = cls.s3.stop()
        cls.azurite.stop()
        if code != 0:
            raise AssertionError(f"server exited {code}: {out}{err}")

    def test_objects_reach_azurite_and_read_back(self):
        import boto3.s3.transfer
        client = self.s3.boto3()
        client.create_bucket(Bucket="azb")
        objects = {"empty": b"", "small": pattern(1000, "small"), "large": pattern(12 * MiB + 3, "large")}
        config = boto3.s3.transfer.TransferConfig(multipart_threshold=8 * MiB, multipart_chunksize=8 * MiB)
        for key, data in objects.items():
            client.upload_fileobj(__import__("io").BytesIO(data), "azb", key, Config=config)

        deadline = time.time() + SETTLE
        sizes = sorted(len(d) for d in objects.values())
        while time.time() < deadline:
            if sorted(self.azurite.blobs().values()) == sizes:
                break
            time.sleep(2)
        self.assertEqual(sorted(self.azurite.blobs().values()), sizes, f"not moved to Azurite after {SETTLE} s")

        for key, data in objects.items():
            with self.subTest(key=key):
                got = client.get_object(Bucket="azb", Key=key)["Body"].read()
                self.assertEqual(hashlib.md5(got).hexdigest(), hashlib.md5(data).hexdigest())
        part = client.get_object(Bucket="azb", Key="large", Range="bytes=100-199")["Body"].read()
        self.assertEqual(part, objects["large"][100:200])


if __name__ == "__main__":
    fx.main()
