"""Gateway-side encryption against the real binary: a bucket encrypted with
the system's own KMS, written with boto3 (single PUTs, a multipart upload
with parts 1 and 3) and awscli, read whole, inside one package, across
parts and by suffix, copied; no plaintext lies in the region or the cache;
writes with SSE-C keys are refused.

Usage: s3_encryption_test.py <vorerero binary>. Needs VORERERO_TEST_PG and
VORERERO_TEST_PGPORT (scripts/test.sh) and openssl."""
import base64
import hashlib
import json
import os
import subprocess
import tempfile
import unittest

import s3fixture as fx

API = "/vorerero/api/v1"
BUCKET = "sealed"
PLAIN_BUCKET = "plain"
MARK = b"PLAINTEXT-MARKER-0123456789"


def body(n, seed):
    """n bytes that carry the marker, so plaintext at rest is found."""
    out = bytearray()
    i = 0
    while len(out) < n:
        out += MARK + hashlib.sha256(f"{seed}-{i}".encode()).digest()
        i += 1
    return bytes(out[:n])


def multipart(client, bucket, key, parts):
    """Uploads parts, a list of (part number, bytes), as one object."""
    up = client.create_multipart_upload(Bucket=bucket, Key=key)["UploadId"]
    done = [{"PartNumber": n, "ETag": client.upload_part(Bucket=bucket, Key=key, UploadId=up, PartNumber=n,
                                                         Body=p)["ETag"]} for n, p in parts]
    client.complete_multipart_upload(Bucket=bucket, Key=key, UploadId=up, MultipartUpload={"Parts": done})


def files_under(*roots):
    for root in roots:
        for d, _, names in os.walk(root):
            for name in names:
                yield os.path.join(d, name)


class Encryption(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.s3 = fx.S3Server()
        cls.client = cls.s3.boto3()

    @classmethod
    def tearDownClass(cls):
        code, out, err = cls.s3.stop()
        if code != 0:
            raise AssertionError(f"server exited {code}: {out}{err}")

    def api(self, method, path, body=None, want=200):
        data = b"" if body is None else json.dumps(body).encode()
        status, _, reply = self.s3.signed(method, API + path, data)
        self.assertEqual(status, want, reply)
        return json.loads(reply) if reply else None

    def test_encrypted_bucket(self):
        pem = subprocess.run(["openssl", "genrsa", "2048"], capture_output=True, check=True).stdout
        self.api("POST", "/encryption/kms", {"name": "own", "key": base64.b64encode(pem).decode()}, want=201)
        self.api("PUT", "/encryption", {"defaultKms": "own"})
        for b in (BUCKET, PLAIN_BUCKET):
            self.client.create_bucket(Bucket=b)
        vb = self.api("GET", f"/vbuckets/{BUCKET}")
        self.assertTrue(self.api("PUT", f"/vbuckets/{vb['id']}", {"encryption": True})["encryption"])

        small = body(1000, "small")
        big = body(200000, "big")
        self.client.put_object(Bucket=BUCKET, Key="small", Body=small)
        put = self.client.put_object(Bucket=BUCKET, Key="big", Body=big)
        # The ETag is the plaintext's MD5, as any S3 client checks it.
        self.assertEqual(put["ETag"].strip('"'), hashlib.md5(big).hexdigest())
        self.client.put_object(Bucket=BUCKET, Key="empty", Body=b"")
        with tempfile.NamedTemporaryFile() as f:
            f.write(small)
            f.flush()
            r = self.s3.aws("s3", "cp", f.name, f"s3://{BUCKET}/cli")
            self.assertEqual(r.returncode, 0, r.stderr)

        part1, part3 = body(5 * 1024 * 1024 + 100, "p1"), body(70000, "p3")
        multipart(self.client, BUCKET, "multi", [(1, part1), (3, part3)])
        multi = part1 + part3
        # A part number no part key is derived for is the client's error.
        up = self.client.create_multipart_upload(Bucket=BUCKET, Key="bad-part")["UploadId"]
        status, _, reply = self.s3.signed("PUT", f"/{BUCKET}/bad-part?partNumber=0&uploadId={up}", b"x")
        self.assertEqual(status, 400, reply)
        self.assertIn(b"<Code>InvalidPart</Code>", reply)

        def get(key, rng=None):
            args = {"Bucket": BUCKET, "Key": key}
            if rng:
                args["Range"] = rng
            return self.client.get_object(**args)["Body"].read()

        self.assertEqual(get("small"), small)
        self.assertEqual(get("big"), big)
        self.assertEqual(get("empty"), b"")
        self.assertEqual(get("cli"), small)
        self.assertEqual(get("multi"), multi)
        self.assertEqual(self.client.head_object(Bucket=BUCKET, Key="big")["ContentLength"], len(big))
        cases = [
            ("big", "bytes=70000-70009", big[70000:70010]),          # inside the second package
            ("big", "bytes=65530-65545", big[65530:65546]),          # across packages
            ("big", "bytes=-10", big[-10:]),                         # suffix in the short last package
            ("multi", f"bytes={len(part1) - 5}-{len(part1) + 5}", multi[len(part1) - 5:len(part1) + 6]),
            ("multi", "bytes=-70001", multi[-70001:]),
            ("multi", f"bytes={len(part1) + 69999}-", multi[-1:]),
        ]
        for key, rng, want in cases:
            self.assertEqual(get(key, rng), want, (key, rng))

        # Nothing the encrypted bucket holds lies in the clear: neither in
        # the region's directory nor on the cache nodes.
        self.assertEqual(self.plaintext_files(), [])

        # A copy within the bucket and into a plain one reads back the same.
        self.client.copy_object(Bucket=BUCKET, Key="big-copy", CopySource={"Bucket": BUCKET, "Key": "big"})
        self.assertEqual(get("big-copy"), big)
        self.assertEqual(self.plaintext_files(), [])
        self.client.copy_object(Bucket=PLAIN_BUCKET, Key="out", CopySource={"Bucket": BUCKET, "Key": "multi"})
        self.assertEqual(self.client.get_object(Bucket=PLAIN_BUCKET, Key="out")["Body"].read(), multi)
        # The plain copy shows that the search finds plaintext where it lies.
        self.assertNotEqual(self.plaintext_files(), [])
        self.client.copy_object(Bucket=BUCKET, Key="in", CopySource={"Bucket": PLAIN_BUCKET, "Key": "out"})
        self.assertEqual(get("in"), multi)

    def plaintext_files(self):
        hits = []
        for path in files_under(self.s3.root, fx.CacheCluster.get().dir.name):
            try:
                with open(path, "rb") as f:
                    if MARK in f.read():
                        hits.append(path)
            except OSError:
                continue
        return hits

    def test_ssec_writes_are_refused(self):
        key = b"k" * 32
        headers = {"x-amz-server-side-encryption-customer-algorithm": "AES256",
                   "x-amz-server-side-encryption-customer-key": base64.b64encode(key).decode(),
                   "x-amz-server-side-encryption-customer-key-MD5": base64.b64encode(hashlib.md5(key).digest()).decode()}
        self.client.create_bucket(Bucket="ssec")
        status, _, reply = self.s3.signed("PUT", "/ssec/obj", b"data", headers)
        self.assertEqual(status, 400, reply)
        self.assertIn(b"<Code>InvalidRequest</Code>", reply)
        self.assertEqual(self.client.list_objects_v2(Bucket="ssec").get("KeyCount"), 0)


if __name__ == "__main__":
    fx.main()
