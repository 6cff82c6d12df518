"""Objects over S3 against the real binary (PostgreSQL, our cache nodes, a
filesystem region): awscli (s3 and s3api), boto3 (Debian's and the newer
one of the machine's own Python), s3cmd and rclone put, read whole and in
ranges, head, copy and delete objects; versions with delete markers;
streaming uploads whose corrupted chunk stores nothing; and malformed
requests that get their S3 error and change nothing.

Usage: s3_objects_test.py <vorerero binary>. Needs VORERERO_TEST_PG and
VORERERO_TEST_PGPORT (scripts/test.sh) and the tools of s3fixture."""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import s3fixture as fx

PLAIN, VERSIONED = "objects", "versions"
MiB = 1 << 20
# The machine's own Python, whose boto3 is newer than Debian's.
NEWER_PYTHON = os.path.expanduser("~/.pyenv/shims/python3")


def pattern(n, seed=1):
    block = hashlib.sha256(str(seed).encode()).digest() * 2048  # 64 KiB
    return (block * (n // len(block) + 1))[:n]


def md5_b64(data):
    return base64.b64encode(hashlib.md5(data).digest()).decode()


def error_code(body):
    text = body.decode(errors="replace")
    start, end = text.find("<Code>"), text.find("</Code>")
    return text[start + 6:end] if start >= 0 and end > start else ""


def delete_body(*keys, quiet=False):
    objects = "".join(f"<Object><Key>{k}</Key></Object>" for k in keys)
    q = "<Quiet>true</Quiet>" if quiet else ""
    return f'<Delete xmlns="http://s3.amazonaws.com/doc/2006-03-01/">{q}{objects}</Delete>'.encode()


class Objects(fx.S3TestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for name, versioning in ((PLAIN, "Disabled"), (VERSIONED, "Enabled")):
            fx.seed("VORERERO_TEST_BUCKET_SEED", cls.s3.props, name, fx.REGION, versioning, "off")
        cls.tmp = tempfile.TemporaryDirectory(prefix="e2e-objects-")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()
        super().tearDownClass()

    def file(self, name, data):
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def aws_ok(self, *args):
        r = self.s3.aws(*args)
        self.assertEqual(r.returncode, 0, f"{args}: {r.stdout}{r.stderr}")
        return r.stdout

    def exists(self, bucket, key):
        return self.s3.signed("HEAD", f"/{bucket}/{key}")[0] == 200

    def signed_with_body(self, method, path, signed_body, sent_body, headers=None):
        """A request signed for one body and sent with another."""
        from botocore.auth import S3SigV4Auth
        from botocore.awsrequest import AWSRequest
        from botocore.credentials import Credentials
        req = AWSRequest(method=method, url=self.s3.endpoint + path, data=signed_body, headers=headers or {})
        S3SigV4Auth(Credentials(self.s3.key, self.s3.secret), "s3", self.s3.region).add_auth(req)
        return fx.call(method, self.s3.endpoint + path, sent_body, dict(req.headers.items()))

    def test_awscli_round_trips_sizes_ranges_copies_and_deletes(self):
        for size in (0, 1, MiB, 7 * MiB + 3):
            data = pattern(size, size)
            src = self.file(f"up-{size}", data)
            self.aws_ok("s3", "cp", src, f"s3://{PLAIN}/sizes/{size}")
            down = os.path.join(self.tmp.name, f"down-{size}")
            self.aws_ok("s3", "cp", f"s3://{PLAIN}/sizes/{size}", down)
            self.assertEqual(self.read(down), data, size)

        data = pattern(100, 7)
        src = self.file("small", data)
        out = json.loads(self.aws_ok("s3api", "put-object", "--bucket", PLAIN, "--key", "dir/a b+c.txt", "--body",
                                     src, "--content-type", "text/plain", "--metadata", "colour=blue",
                                     "--content-md5", md5_b64(data)))
        self.assertEqual(out["ETag"], f'"{hashlib.md5(data).hexdigest()}"')
        head = json.loads(self.aws_ok("s3api", "head-object", "--bucket", PLAIN, "--key", "dir/a b+c.txt"))
        # Header names are sent in their canonical spelling.
        meta = {k.lower(): v for k, v in head["Metadata"].items()}
        self.assertEqual((head["ContentLength"], head["ContentType"], meta), (100, "text/plain", {"colour": "blue"}))
        part = os.path.join(self.tmp.name, "part")
        got = json.loads(self.aws_ok("s3api", "get-object", "--bucket", PLAIN, "--key", "dir/a b+c.txt", "--range",
                                     "bytes=10-19", part))
        self.assertEqual((self.read(part), got["ContentRange"]), (data[10:20], "bytes 10-19/100"))

        copied = json.loads(self.aws_ok("s3api", "copy-object", "--bucket", PLAIN, "--key", "copy.txt",
                                        "--copy-source", f"{PLAIN}/dir/a b+c.txt"))
        self.assertEqual(copied["CopyObjectResult"]["ETag"], f'"{hashlib.md5(data).hexdigest()}"')
        self.aws_ok("s3api", "copy-object", "--bucket", VERSIONED, "--key", "across.txt", "--copy-source",
                    f"{PLAIN}/copy.txt", "--metadata-directive", "REPLACE", "--metadata", "shape=round")
        head = json.loads(self.aws_ok("s3api", "head-object", "--bucket", VERSIONED, "--key", "across.txt"))
        self.assertEqual({k.lower(): v for k, v in head["Metadata"].items()}, {"shape": "round"})
        self.assertTrue(head.get("VersionId"))

        self.aws_ok("s3api", "delete-object", "--bucket", PLAIN, "--key", "copy.txt")
        self.assertFalse(self.exists(PLAIN, "copy.txt"))
        out = json.loads(self.aws_ok("s3api", "delete-objects", "--bucket", PLAIN, "--delete",
                                     json.dumps({"Objects": [{"Key": "sizes/0"}, {"Key": "sizes/1"}]})))
        self.assertEqual(sorted(d["Key"] for d in out["Deleted"]), ["sizes/0", "sizes/1"])
        self.assertFalse(self.exists(PLAIN, "sizes/0"))
        self.assertTrue(self.exists(PLAIN, f"sizes/{MiB}"))

    def test_a_large_object_goes_up_in_parts(self):
        status, _, _ = self.s3.signed("POST", f"/{PLAIN}/probe?uploads")
        if status == 501:
            self.skipTest("multipart uploads are not served by this build")
        data = pattern(200 * MiB, 3)
        src = self.file("large", data)
        r = self.s3.aws("s3", "cp", src, f"s3://{PLAIN}/large", timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        down = os.path.join(self.tmp.name, "large-down")
        self.aws_ok("s3", "cp", f"s3://{PLAIN}/large", down)
        self.assertEqual(hashlib.md5(self.read(down)).digest(), hashlib.md5(data).digest())
        os.remove(down)

    def test_boto3_ranges_versions_and_delete_markers(self):
        c = self.s3.boto3()
        data = pattern(1000, 9)
        c.put_object(Bucket=PLAIN, Key="boto/r", Body=data, ContentType="application/x-test")
        cases = [("bytes=0-9", 206, data[0:10]), ("bytes=-10", 206, data[-10:]), ("bytes=990-", 206, data[990:]),
                 ("items=0-1", 200, data), ("bytes=abc", 200, data)]
        for rng, status, want in cases:
            got = c.get_object(Bucket=PLAIN, Key="boto/r", Range=rng)
            self.assertEqual((got["ResponseMetadata"]["HTTPStatusCode"], got["Body"].read()), (status, want), rng)
        status, _, body = self.s3.signed("GET", "/objects/boto/r", headers={"Range": "bytes=5-2"})
        self.assertEqual((status, error_code(body)), (416, "InvalidRange"))
        got = c.get_object(Bucket=PLAIN, Key="boto/r", ResponseContentType="text/plain")
        self.assertEqual(got["ContentType"], "text/plain")

        v1 = c.put_object(Bucket=VERSIONED, Key="doc", Body=b"first")["VersionId"]
        v2 = c.put_object(Bucket=VERSIONED, Key="doc", Body=b"second")["VersionId"]
        self.assertNotEqual(v1, v2)
        self.assertEqual(c.get_object(Bucket=VERSIONED, Key="doc", VersionId=v1)["Body"].read(), b"first")
        copied = c.copy_object(Bucket=VERSIONED, Key="doc-v1", CopySource={"Bucket": VERSIONED, "Key": "doc",
                                                                           "VersionId": v1})
        self.assertEqual(copied.get("CopySourceVersionId"), v1)
        self.assertEqual(c.get_object(Bucket=VERSIONED, Key="doc-v1")["Body"].read(), b"first")

        marker = c.delete_object(Bucket=VERSIONED, Key="doc")
        self.assertTrue(marker["DeleteMarker"])
        for method in ("GET", "HEAD"):
            status, headers, _ = self.s3.signed(method, "/versions/doc")
            self.assertEqual((status, headers.get("x-amz-delete-marker"), headers.get("x-amz-version-id")),
                             (404, "true", marker["VersionId"]), method)
        self.assertEqual(c.get_object(Bucket=VERSIONED, Key="doc", VersionId=v2)["Body"].read(), b"second")
        c.delete_object(Bucket=VERSIONED, Key="doc", VersionId=marker["VersionId"])
        self.assertEqual(c.get_object(Bucket=VERSIONED, Key="doc")["Body"].read(), b"second")

        out = c.delete_objects(Bucket=VERSIONED, Delete={"Objects": [{"Key": "doc"}, {"Key": "doc", "VersionId": v1}]})
        deleted = {(d["Key"], d.get("VersionId", "")): d for d in out["Deleted"]}
        self.assertTrue(deleted[("doc", "")]["DeleteMarker"])
        self.assertTrue(deleted[("doc", "")]["DeleteMarkerVersionId"])
        self.assertFalse(deleted[("doc", v1)].get("DeleteMarker", False))

        # A ranged copy holds the range's bytes.
        status, _, body = self.s3.signed("PUT", "/objects/boto/ranged",
                                         headers={"x-amz-copy-source": "/objects/boto/r",
                                                  "x-amz-copy-source-range": "bytes=100-199"})
        self.assertEqual(status, 200, body)
        got = c.get_object(Bucket=PLAIN, Key="boto/ranged")
        self.assertEqual((got["ContentLength"], got["Body"].read()), (100, data[100:200]))

    @unittest.skipUnless(os.path.exists(NEWER_PYTHON), "no newer Python")
    def test_the_newer_boto3_with_its_checksum_headers(self):
        script = f"""
import boto3, botocore.config, hashlib, sys
c = boto3.client("s3", endpoint_url="{self.s3.endpoint}", region_name="{self.s3.region}",
                 aws_access_key_id="{self.s3.key}", aws_secret_access_key="{self.s3.secret}",
                 config=botocore.config.Config(signature_version="s3v4", retries={{"max_attempts": 1}},
                                               s3={{"addressing_style": "path"}}))
data = bytes(range(256)) * 400
c.put_object(Bucket="{PLAIN}", Key="newer/a", Body=data)
c.put_object(Bucket="{PLAIN}", Key="newer/b", Body=data, ChecksumAlgorithm="SHA256")
for key in ("newer/a", "newer/b"):
    assert c.get_object(Bucket="{PLAIN}", Key=key)["Body"].read() == data, key
assert c.get_object(Bucket="{PLAIN}", Key="newer/a", Range="bytes=0-3")["Body"].read() == data[:4]
c.copy_object(Bucket="{PLAIN}", Key="newer/c", CopySource={{"Bucket": "{PLAIN}", "Key": "newer/a"}})
out = c.delete_objects(Bucket="{PLAIN}", Delete={{"Objects": [{{"Key": "newer/a"}}, {{"Key": "newer/b"}}]}})
assert len(out["Deleted"]) == 2, out
print(boto3.__version__)
"""
        r = subprocess.run([NEWER_PYTHON, "-c", script], capture_output=True, text=True, timeout=120,
                           env=fx.clean_env(AWS_CONFIG_FILE="/dev/null", AWS_SHARED_CREDENTIALS_FILE="/dev/null"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(self.exists(PLAIN, "newer/c"))
        self.assertFalse(self.exists(PLAIN, "newer/a"))

    def test_s3cmd_and_rclone(self):
        data = pattern(300 * 1024, 4)
        src = self.file("s3cmd-up", data)
        for v2 in (False, True):
            key = f"s3cmd/{'v2' if v2 else 'v4'}"
            r = self.s3.s3cmd("put", src, f"s3://{PLAIN}/{key}", v2=v2)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            down = os.path.join(self.tmp.name, f"s3cmd-down-{v2}")
            r = self.s3.s3cmd("get", "--force", f"s3://{PLAIN}/{key}", down, v2=v2)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertEqual(self.read(down), data)
        r = self.s3.s3cmd("cp", f"s3://{PLAIN}/s3cmd/v4", f"s3://{PLAIN}/s3cmd/copy")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = self.s3.s3cmd("del", f"s3://{PLAIN}/s3cmd/v2")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertFalse(self.exists(PLAIN, "s3cmd/v2"))
        self.assertTrue(self.exists(PLAIN, "s3cmd/copy"))

        if shutil.which("rclone") is None:
            self.skipTest("no rclone")
        r = self._rclone("copyto", src, f"vr:{PLAIN}/rclone/a")
        if r.returncode != 0 and "NotImplemented" in r.stderr:
            # rclone asks for more than objects before it uploads.
            self.skipTest(f"rclone met an operation this build does not serve: {r.stderr[-300:]}")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # A ranged read; the bytes are not text.
        cat = subprocess.run(["rclone", "cat", "--offset", "1000", "--count", "500", f"vr:{PLAIN}/rclone/a"],
                             capture_output=True, timeout=60, env=self._rclone_env())
        self.assertEqual(cat.stdout, data[1000:1500], cat.stderr)
        r = self._rclone("copyto", f"vr:{PLAIN}/rclone/a", f"vr:{VERSIONED}/rclone/b")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = self._rclone("deletefile", f"vr:{PLAIN}/rclone/a")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertFalse(self.exists(PLAIN, "rclone/a"))
        self.assertTrue(self.exists(VERSIONED, "rclone/b"))

    def _rclone(self, *args):
        return subprocess.run(["rclone", "--retries", "1", "--low-level-retries", "1"] + list(args),
                              capture_output=True, text=True, timeout=120, env=self._rclone_env())

    def _rclone_env(self):
        # rclone refuses a CA bundle for its plain-HTTP transport.
        return fx.clean_env(AWS_CA_BUNDLE="", RCLONE_CONFIG="/dev/null", RCLONE_CONFIG_VR_TYPE="s3", RCLONE_CONFIG_VR_PROVIDER="Other",
                            RCLONE_CONFIG_VR_ENDPOINT=self.s3.endpoint, RCLONE_CONFIG_VR_ACCESS_KEY_ID=self.s3.key,
                            RCLONE_CONFIG_VR_SECRET_ACCESS_KEY=self.s3.secret,
                            RCLONE_CONFIG_VR_REGION=self.s3.region, RCLONE_CONFIG_VR_FORCE_PATH_STYLE="true")

    def test_streaming_uploads(self):
        signer = fx.V4Signer(self.s3)
        status, _, body = signer.put("/objects/stream/ten", b"0123456789")
        self.assertEqual(status, 200, body)
        self.assertEqual(self.s3.signed("GET", "/objects/stream/ten")[2], b"0123456789")

        data = pattern(200 * 1024, 5)
        status, _, body = signer.put("/objects/stream/big", data)
        self.assertEqual(status, 200, body)
        self.assertEqual(self.s3.signed("GET", "/objects/stream/big")[2], data)

        status, _, body = signer.put("/objects/stream/corrupt", data, corrupt_chunk=1)
        self.assertEqual((status, error_code(body)), (403, "SignatureDoesNotMatch"), body)
        self.assertFalse(self.exists(PLAIN, "stream/corrupt"))
        status, _, body = signer.put("/objects/stream/nolength", b"0123456789", decoded_length=False)
        self.assertEqual((status, error_code(body)), (411, "MissingContentLength"), body)
        self.assertFalse(self.exists(PLAIN, "stream/nolength"))

    def test_malformed_requests_change_nothing(self):
        data = b"hello world"
        self.assertEqual(self.s3.signed("PUT", "/objects/kept", data)[0], 200)
        cases = [
            ("wrong Content-MD5", "PUT", "/objects/bad", data, {"Content-MD5": md5_b64(b"other")}, 400, "BadDigest"),
            ("Content-MD5 not base64", "PUT", "/objects/bad", data, {"Content-MD5": "***"}, 400, "InvalidDigest"),
            ("unknown storage class", "PUT", "/objects/bad", data, {"x-amz-storage-class": "GLACIER"}, 400,
             "InvalidStorageClass"),
            ("oversized metadata", "PUT", "/objects/bad", data, {"x-amz-meta-big": "x" * 3000}, 400,
             "InvalidArgument"),
            ("copy source without a key", "PUT", "/objects/bad", b"", {"x-amz-copy-source": "/objects"}, 400,
             "InvalidArgument"),
            ("multi-delete without Content-MD5", "POST", "/objects?delete", delete_body("kept"), {}, 400,
             "MissingContentMD5"),
            ("multi-delete with a wrong Content-MD5", "POST", "/objects?delete", delete_body("kept"),
             {"Content-MD5": md5_b64(b"other")}, 400, "BadDigest"),
            ("multi-delete of bad XML", "POST", "/objects?delete", b"<Delete><Object>",
             {"Content-MD5": md5_b64(b"<Delete><Object>")}, 400, "MalformedXML"),
        ]
        for name, method, path, body, headers, status, code in cases:
            got_status, _, got_body = self.s3.signed(method, path, body, headers)
            self.assertEqual((got_status, error_code(got_body)), (status, code), f"{name}: {got_body}")
            self.assertFalse(self.exists(PLAIN, "bad"), name)
            self.assertTrue(self.exists(PLAIN, "kept"), name)

        got_status, _, got_body = self.signed_with_body("PUT", "/objects/bad", b"signed body", b"other body!")
        self.assertEqual((got_status, error_code(got_body)), (400, "XAmzContentSHA256Mismatch"), got_body)
        self.assertFalse(self.exists(PLAIN, "bad"))
        # Headers beyond what the server reads at all.
        got_status, _, _ = self.s3.signed("PUT", "/objects/bad", data, {"x-filler": "y" * (64 * 1024)})
        self.assertIn(got_status, (400, 431))
        self.assertFalse(self.exists(PLAIN, "bad"))


if __name__ == "__main__":
    fx.main()
