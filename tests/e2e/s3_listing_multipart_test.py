"""Listings and multipart uploads over S3 against the real binary, our cache
nodes and a filesystem region: awscli (s3 and s3api), boto3, s3cmd and
rclone page through listings with prefixes and delimiters and upload, copy,
complete and abort multipart uploads; malformed requests get their S3
errors and store nothing.

Usage: s3_listing_multipart_test.py <vorerero binary>. Needs
VORERERO_TEST_PG and VORERERO_TEST_PGPORT (scripts/test.sh), the tools of
s3fixture and VORERERO_TEST_BUCKET_SEED."""
import hashlib
import json
import os
import re
import tempfile

import s3fixture as fx

# rclone refuses a custom CA bundle with its own transport; the server is plain HTTP.
os.environ.pop("AWS_CA_BUNDLE", None)

KEYS = ["a/1", "a/2", "a/b/3", "c", "d e", "z"]


def code_of(text):
    m = re.search(r"<Code>([^<]+)</Code>", text) or re.search(r"\(([A-Za-z]+)\)", text)
    return m.group(1) if m else text


class ListingMultipart(fx.S3TestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for bucket, versioning in (("lists", "Disabled"), ("versioned", "Enabled"), ("parts", "Disabled")):
            fx.seed("VORERERO_TEST_BUCKET_SEED", cls.s3.props, bucket, fx.REGION, versioning)
        cls.client = cls.s3.boto3()
        for key in KEYS:
            cls.put("lists", key, key.encode())

    @classmethod
    def put(cls, bucket, key, data):
        """An object made the multipart way, in one part."""
        c = cls.client
        upload = c.create_multipart_upload(Bucket=bucket, Key=key)["UploadId"]
        etag = c.upload_part(Bucket=bucket, Key=key, UploadId=upload, PartNumber=1, Body=data)["ETag"]
        return c.complete_multipart_upload(Bucket=bucket, Key=key, UploadId=upload,
                                           MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": etag}]})

    def aws_json(self, *args):
        r = self.s3.aws(*args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout) if r.stdout.strip() else {}

    def test_awscli_lists_across_pages(self):
        r = self.s3.aws("s3", "ls", "s3://lists", "--recursive", "--page-size", "2")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([line.split(None, 3)[3] for line in r.stdout.splitlines()], KEYS)
        r = self.s3.aws("s3", "ls", "s3://lists/a/", "--page-size", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([line.split()[-1] for line in r.stdout.splitlines()], ["1", "2", "b/"])

        v1 = self.aws_json("s3api", "list-objects", "--bucket", "lists", "--delimiter", "/", "--page-size", "1")
        self.assertEqual([p["Prefix"] for p in v1["CommonPrefixes"]], ["a/"])
        self.assertEqual([o["Key"] for o in v1["Contents"]], ["c", "d e", "z"])
        v2 = self.aws_json("s3api", "list-objects-v2", "--bucket", "lists", "--prefix", "a/", "--delimiter", "/",
                           "--page-size", "1")
        self.assertEqual([o["Key"] for o in v2["Contents"]], ["a/1", "a/2"])
        self.assertEqual([p["Prefix"] for p in v2["CommonPrefixes"]], ["a/b/"])
        one = self.aws_json("s3api", "list-objects-v2", "--bucket", "lists", "--max-items", "1")
        self.assertEqual(one["Contents"][0]["ETag"], '"%s-1"' % hashlib.md5(
            bytes.fromhex(hashlib.md5(b"a/1").hexdigest())).hexdigest())
        self.assertEqual(one["Contents"][0]["Size"], 3)

        first = self.put("versioned", "k", b"one")
        second = self.put("versioned", "k", b"two")
        versions = self.aws_json("s3api", "list-object-versions", "--bucket", "versioned", "--page-size", "1")
        self.assertEqual([(v["Key"], v["VersionId"], v["IsLatest"]) for v in versions["Versions"]],
                         [("k", second["VersionId"], True), ("k", first["VersionId"], False)])

    def test_awscli_multipart_steps_and_a_large_copy(self):
        up = self.aws_json("s3api", "create-multipart-upload", "--bucket", "parts", "--key", "joined")["UploadId"]
        with tempfile.NamedTemporaryFile() as f:
            f.write(os.urandom(5 * 1024 * 1024))
            f.flush()
            p1 = self.aws_json("s3api", "upload-part", "--bucket", "parts", "--key", "joined", "--upload-id", up,
                               "--part-number", "1", "--body", f.name)["ETag"]
        p2 = self.aws_json("s3api", "upload-part-copy", "--bucket", "parts", "--key", "joined", "--upload-id", up,
                           "--part-number", "2", "--copy-source", "lists/d e",
                           "--copy-source-range", "bytes=0-1")["CopyPartResult"]["ETag"]
        self.assertEqual(p2, '"%s"' % hashlib.md5(b"d ").hexdigest())
        parts = self.aws_json("s3api", "list-parts", "--bucket", "parts", "--key", "joined", "--upload-id", up)
        self.assertEqual([(p["PartNumber"], p["Size"]) for p in parts["Parts"]], [(1, 5 * 1024 * 1024), (2, 2)])
        uploads = self.aws_json("s3api", "list-multipart-uploads", "--bucket", "parts")
        self.assertEqual([(u["Key"], u["UploadId"]) for u in uploads["Uploads"]], [("joined", up)])
        done = self.aws_json("s3api", "complete-multipart-upload", "--bucket", "parts", "--key", "joined",
                             "--upload-id", up, "--multipart-upload",
                             json.dumps({"Parts": [{"PartNumber": 1, "ETag": p1}, {"PartNumber": 2, "ETag": p2}]}))
        self.assertTrue(done["ETag"].endswith('-2"'), done)

        dropped = self.aws_json("s3api", "create-multipart-upload", "--bucket", "parts", "--key", "dropped")
        self.aws_json("s3api", "abort-multipart-upload", "--bucket", "parts", "--key", "dropped", "--upload-id",
                      dropped["UploadId"])
        self.assertNotIn("Uploads", self.aws_json("s3api", "list-multipart-uploads", "--bucket", "parts"))

        # 200 MiB goes up in parts of awscli's choosing.
        with tempfile.NamedTemporaryFile() as f:
            block = os.urandom(1024 * 1024)
            for _ in range(200):
                f.write(block)
            f.flush()
            r = self.s3.aws("s3", "cp", f.name, "s3://parts/big.bin", timeout=300)
            self.assertEqual(r.returncode, 0, r.stderr)
        listed = self.aws_json("s3api", "list-objects-v2", "--bucket", "parts", "--prefix", "big")["Contents"]
        self.assertEqual(listed[0]["Size"], 200 * 1024 * 1024)
        self.assertRegex(listed[0]["ETag"], r'-\d+"$')

    def test_boto3_pages_and_malformed_requests(self):
        c = self.client
        pages = c.get_paginator("list_objects_v2").paginate(Bucket="lists", Delimiter="/",
                                                            PaginationConfig={"PageSize": 2})
        keys, prefixes = [], []
        for page in pages:
            keys += [o["Key"] for o in page.get("Contents", [])]
            prefixes += [p["Prefix"] for p in page.get("CommonPrefixes", [])]
        self.assertEqual((prefixes, keys), (["a/"], ["c", "d e", "z"]))

        up = c.create_multipart_upload(Bucket="parts", Key="target")["UploadId"]
        path = "/parts/target?uploadId=" + up
        bad = [
            ("part number above 10000", "PUT", "/parts/target?partNumber=10001&uploadId=" + up, b"x", "InvalidArgument"),
            ("unknown upload id", "PUT", "/parts/target?partNumber=1&uploadId=nope", b"x", "NoSuchUpload"),
            ("completion not XML", "POST", path, b"not xml", "MalformedXML"),
            ("completion without parts", "POST", path, b"<CompleteMultipartUpload/>", "MalformedXML"),
            ("completion out of order", "POST", path,
             b"<CompleteMultipartUpload><Part><PartNumber>2</PartNumber><ETag>a</ETag></Part>"
             b"<Part><PartNumber>1</PartNumber><ETag>b</ETag></Part></CompleteMultipartUpload>", "InvalidPartOrder"),
            ("completion naming a part twice", "POST", path,
             b"<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>a</ETag></Part>"
             b"<Part><PartNumber>1</PartNumber><ETag>a</ETag></Part></CompleteMultipartUpload>", "InvalidPartOrder"),
            ("parts listing max-parts ten", "GET", path + "&max-parts=ten", b"", "InvalidArgument"),
            ("abort of an unknown upload", "DELETE", "/parts/target?uploadId=nope", b"", "NoSuchUpload"),
        ]
        for name, method, target, body, want in bad:
            with self.subTest(name):
                status, _, reply = self.s3.signed(method, target, body)
                self.assertGreaterEqual(status, 400, reply)
                self.assertEqual(code_of(reply.decode()), want, reply)
        status, _, reply = self.s3.signed("PUT", "/parts/target?partNumber=1&uploadId=" + up, b"other",
                                          {"Content-MD5": "XUFAKrxLKna5cZ2REBfFkg=="})  # of "hello"
        self.assertEqual(code_of(reply.decode()), "BadDigest", reply)
        self.assertEqual(c.list_parts(Bucket="parts", Key="target", UploadId=up).get("Parts", []), [],
                         "nothing was stored")

        # A copied range is a part of that range's length.
        p1 = c.upload_part_copy(Bucket="parts", Key="target", UploadId=up, PartNumber=1,
                                CopySource={"Bucket": "lists", "Key": "a/b/3"}, CopySourceRange="bytes=2-4")
        self.assertEqual(p1["CopyPartResult"]["ETag"], '"%s"' % hashlib.md5(b"b/3").hexdigest())
        self.assertEqual([p["Size"] for p in c.list_parts(Bucket="parts", Key="target", UploadId=up)["Parts"]], [3])
        c.abort_multipart_upload(Bucket="parts", Key="target", UploadId=up)

    def test_s3cmd_and_rclone(self):
        r = self.s3.s3cmd("ls", "s3://lists/a/")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"DIR\s+s3://lists/a/b/")
        self.assertIn("s3://lists/a/1", r.stdout)
        r = self.s3.rclone("lsf", "-R", "vr:lists")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(line for line in r.stdout.splitlines() if not line.endswith("/")), sorted(KEYS))

        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "large.bin")
            with open(src, "wb") as f:
                f.write(os.urandom(24 * 1024 * 1024))
            r = self.s3.rclone("copyto", src, "vr:parts/rclone/large.bin", "--s3-upload-cutoff", "5M",
                               "--s3-chunk-size", "5M", "--s3-no-head", "--s3-no-check-bucket", "--no-check-dest",
                               timeout=300)
            self.assertEqual(r.returncode, 0, r.stderr)
        r = self.s3.rclone("lsl", "vr:parts/rclone")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(str(24 * 1024 * 1024), r.stdout)


if __name__ == "__main__":
    fx.main()
