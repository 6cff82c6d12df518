"""Clients nobody here wrote against the real binary: every S3 subresource on
every method reaches its handler or answers NotImplemented; version 2
signers (s3cmd, botocore) sign the subresources they sign; presigned URLs of
boto3 fetched with curl; listings paged and deleted by boto3 over keys that
XML cannot carry; protections the gateway does not give are refused; and
replies read as S3's.

Usage: s3_clients_test.py <vorerero binary>. Needs VORERERO_TEST_PG and
VORERERO_TEST_PGPORT (scripts/test.sh), the tools of s3fixture and
VORERERO_TEST_BUCKET_SEED."""
import base64
import hashlib
import os
import re
import subprocess
import unittest
import urllib.parse

import s3fixture as fx

# rclone and curl read no CA bundle here: the server is plain HTTP.
os.environ.pop("AWS_CA_BUNDLE", None)

BUCKET, EMPTY = "clients", "untouched"
# The machine's own Python, whose boto3 is newer than Debian's.
NEWER_PYTHON = os.path.expanduser("~/.pyenv/shims/python3")

# Every query key S3 reads as a subresource or an operation.
SUBRESOURCES = [
    "abac", "accelerate", "acl", "analytics", "attributes", "cors", "delete", "encryption", "events",
    "intelligent-tiering", "inventory", "legal-hold", "lifecycle", "location", "logging", "metadataConfiguration",
    "metadataInventoryTable", "metadataJournalTable", "metadataTable", "metrics", "notification", "object-lock",
    "ownershipControls", "partNumber", "policy", "policyStatus", "publicAccessBlock", "renameObject", "replication",
    "requestPayment", "restore", "retention", "select", "session", "tagging", "torrent", "uploadId", "uploads",
    "versioning", "versions", "website",
]
# (target, method, key) that reach a handler of their own.
ROUTED = {
    ("bucket", "GET", "lifecycle"), ("bucket", "PUT", "lifecycle"), ("bucket", "DELETE", "lifecycle"),
    ("bucket", "GET", "policy"), ("bucket", "PUT", "policy"), ("bucket", "DELETE", "policy"),
    ("bucket", "GET", "versioning"), ("bucket", "PUT", "versioning"), ("bucket", "GET", "location"),
    ("bucket", "GET", "uploads"), ("bucket", "GET", "versions"), ("bucket", "POST", "delete"),
    ("object", "GET", "uploadId"), ("object", "POST", "uploadId"), ("object", "DELETE", "uploadId"),
    ("object", "POST", "uploads"),
}
VALUES = {"partNumber": "1", "uploadId": "no-such-upload"}


def code_of(body):
    m = re.search(rb"<Code>([^<]+)</Code>", body or b"")
    return m.group(1).decode() if m else ""


class Clients(fx.S3TestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for name in (BUCKET, EMPTY, "pages", "listed", "keepalive"):
            fx.seed("VORERERO_TEST_BUCKET_SEED", cls.s3.props, name, fx.REGION, "Disabled", "off")
        cls.client = cls.s3.boto3()

    def error(self, f):
        import botocore.exceptions
        try:
            f()
            return "OK"
        except botocore.exceptions.ClientError as e:
            return e.response["Error"]["Code"]

    def test_every_subresource_reaches_its_handler_or_is_refused(self):
        data = b"the bytes that must survive every subresource"
        self.client.put_object(Bucket=BUCKET, Key="keep", Body=data)
        failures = []
        for target, path in (("bucket", f"/{EMPTY}"), ("object", f"/{BUCKET}/keep")):
            for method in ("GET", "HEAD", "PUT", "POST", "DELETE"):
                for key in SUBRESOURCES:
                    query = key + ("=" + VALUES[key] if key in VALUES else "")
                    body = b"<Retention><Mode>GOVERNANCE</Mode></Retention>" if method in ("PUT", "POST") else b""
                    status, _, reply = self.s3.signed(method, f"{path}?{query}", body)
                    if (target, method, key) in ROUTED:
                        continue
                    want = (501, "NotImplemented" if method != "HEAD" else "")
                    if (status, code_of(reply)) != want:
                        failures.append(f"{method} {target}?{query}: {status} {code_of(reply)}")
        self.assertEqual(failures, [])
        # Nothing was written, read as a listing or deleted.
        self.assertEqual(self.client.get_object(Bucket=BUCKET, Key="keep")["Body"].read(), data)
        self.assertEqual(self.s3.signed("HEAD", f"/{EMPTY}")[0], 200)
        self.assertEqual(
            [o["Key"] for o in self.client.list_objects_v2(Bucket=BUCKET, Prefix="keep").get("Contents", [])], ["keep"])
        self.assertEqual(self.client.list_objects_v2(Bucket=EMPTY)["KeyCount"], 0)
        # The SDK calls of the first report.
        import datetime
        until = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=1)
        for call in (
                lambda: self.client.put_object_retention(Bucket=BUCKET, Key="keep",
                                                         Retention={"Mode": "GOVERNANCE", "RetainUntilDate": until}),
                lambda: self.client.put_object_legal_hold(Bucket=BUCKET, Key="keep", LegalHold={"Status": "ON"}),
                lambda: self.client.get_object_retention(Bucket=BUCKET, Key="keep"),
                lambda: self.client.delete_bucket_encryption(Bucket=EMPTY),
                lambda: self.client.delete_public_access_block(Bucket=EMPTY),
                lambda: self.client.get_bucket_ownership_controls(Bucket=EMPTY),
                lambda: self.client.put_bucket_ownership_controls(
                    Bucket=EMPTY, OwnershipControls={"Rules": [{"ObjectOwnership": "BucketOwnerEnforced"}]}),
                lambda: self.client.get_object_lock_configuration(Bucket=BUCKET),
        ):
            self.assertEqual(self.error(call), "NotImplemented")
        self.assertEqual(self.client.get_object(Bucket=BUCKET, Key="keep")["Body"].read(), data)
        self.assertEqual(self.s3.signed("HEAD", f"/{EMPTY}")[0], 200)

    def test_s3cmds_version_2_signer_signs_the_subresources_it_signs(self):
        # s3cmd signs ?cors, and its info reads it among others.
        r = self.s3.s3cmd("info", f"s3://{BUCKET}", v2=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("SignatureDoesNotMatch", r.stdout + r.stderr)

    @unittest.skipUnless(os.path.exists(NEWER_PYTHON), "no newer Python")
    def test_botocores_version_2_signer_signs_the_subresources_it_signs(self):
        # Debian's botocore signs a path-style subresource twice ("/b?cors?cors"),
        # which no server can verify; today's signs "/b/?cors" and sends "/b?cors".
        out = self.newer_boto3(f"""
import json
import botocore.exceptions
v2 = boto3.client("s3", endpoint_url=c.meta.endpoint_url, region_name=c.meta.region_name,
                  aws_access_key_id="{self.s3.key}", aws_secret_access_key="{self.s3.secret}",
                  config=botocore.config.Config(signature_version="s3", retries={{"max_attempts": 1}},
                                                s3={{"addressing_style": "path"}}))
v2.put_object(Bucket="{BUCKET}", Key="v2", Body=b"v2")
calls = {{
    "cors": lambda: v2.get_bucket_cors(Bucket="{BUCKET}"),
    "tagging": lambda: v2.get_object_tagging(Bucket="{BUCKET}", Key="v2"),
    "replication": lambda: v2.get_bucket_replication(Bucket="{BUCKET}"),
    "restore": lambda: v2.restore_object(Bucket="{BUCKET}", Key="v2", RestoreRequest={{"Days": 1}}),
    "object-lock": lambda: v2.get_object_lock_configuration(Bucket="{BUCKET}"),
    "location": lambda: v2.get_bucket_location(Bucket="{BUCKET}"),
}}
codes = {{}}
for name, call in calls.items():
    try:
        call()
        codes[name] = "OK"
    except botocore.exceptions.ClientError as e:
        codes[name] = e.response["Error"]["Code"]
codes["body"] = v2.get_object(Bucket="{BUCKET}", Key="v2")["Body"].read().decode()
print(json.dumps(codes))
""")
        import json
        codes = json.loads(out.strip().splitlines()[-1])
        refused = {"cors", "tagging", "replication", "restore", "object-lock"}
        self.assertEqual(codes, {**{name: "NotImplemented" for name in refused}, "location": "OK", "body": "v2"})

    def presigned(self, method, path, query="", expires=300):
        """A URL presigned by botocore's query signer with query as part of it."""
        from botocore.auth import S3SigV4QueryAuth
        from botocore.awsrequest import AWSRequest
        from botocore.credentials import Credentials
        url = self.s3.endpoint + path + ("?" + query if query else "")
        req = AWSRequest(method=method, url=url)
        S3SigV4QueryAuth(Credentials(self.s3.key, self.s3.secret), "s3", self.s3.region, expires=expires).add_auth(req)
        return req.url

    def test_presigned_urls_sign_every_parameter(self):
        data = b"presigned bytes"
        self.client.put_object(Bucket=BUCKET, Key="pre/get", Body=data)
        url = self.client.generate_presigned_url("get_object", Params={"Bucket": BUCKET, "Key": "pre/get"})
        self.assertEqual(fx.curl_reply(url), (200, data))
        put = self.client.generate_presigned_url("put_object", Params={"Bucket": BUCKET, "Key": "pre/put"})
        moved = url.replace("pre/get", "pre/x")
        self.assertEqual(fx.curl_reply("-X", "PUT", "--data-binary", "sent by curl", moved)[0], 403)
        self.assertEqual(fx.curl_reply("-X", "PUT", "--data-binary", "sent by curl", put)[0], 200)
        self.assertEqual(self.client.get_object(Bucket=BUCKET, Key="pre/put")["Body"].read(), b"sent by curl")
        # X-Amz-* parameters the signer added are signed like the others, as
        # the JS SDK adds them.
        for query in ("x-amz-checksum-mode=ENABLED", "x-id=GetObject&x-amz-checksum-mode=ENABLED",
                      "response-content-type=text%2Fplain&X-Amz-Meta-A=1"):
            signed = self.presigned("GET", "/" + BUCKET + "/pre/get", query)
            self.assertEqual(fx.curl_reply(signed), (200, data), query)
        # A parameter that the signer did not sign fails the signature.
        for extra in ("x-amz-checksum-mode=ENABLED", "x-amz-acl=public-read", "extra=1"):
            status, body = fx.curl_reply(url + "&" + extra)
            self.assertEqual((status, code_of(body)), (403, "SignatureDoesNotMatch"), extra)
        status, body = fx.curl_reply(url + "&X-Amz-Security-Token=t")
        self.assertEqual(status, 403, body)
        self.assertIn(code_of(body), ("SignatureDoesNotMatch", "InvalidToken"))

    def newer_boto3(self, script):
        header = f"""
import boto3, botocore.config, subprocess, sys
c = boto3.client("s3", endpoint_url="{self.s3.endpoint}", region_name="{self.s3.region}",
                 aws_access_key_id="{self.s3.key}", aws_secret_access_key="{self.s3.secret}",
                 config=botocore.config.Config(signature_version="s3v4", retries={{"max_attempts": 1}},
                                               s3={{"addressing_style": "path"}}))
"""
        r = subprocess.run([NEWER_PYTHON, "-c", header + script], capture_output=True, text=True, timeout=120,
                           env=fx.clean_env(AWS_CONFIG_FILE="/dev/null", AWS_SHARED_CREDENTIALS_FILE="/dev/null"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    @unittest.skipUnless(os.path.exists(NEWER_PYTHON), "no newer Python")
    def test_the_newer_boto3s_presigned_get_with_checksum_mode(self):
        self.client.put_object(Bucket=BUCKET, Key="pre/newer", Body=b"newer")
        out = self.newer_boto3(f"""
url = c.generate_presigned_url("get_object", Params={{"Bucket": "{BUCKET}", "Key": "pre/newer",
                                                      "ChecksumMode": "ENABLED"}})
print(url)
""")
        url = out.strip().splitlines()[-1]
        self.assertEqual(fx.curl_reply("-H", "x-amz-checksum-mode: ENABLED", url), (200, b"newer"), url)

    def odd_keys(self, bucket):
        """Keys holding every control character and other bytes XML or a
        query cannot carry as they are; those the server refuses to store
        are left out."""
        wanted = [f"k{chr(c)}x" for c in range(1, 0x20)] + [
            "k x", "k+x", "k%x", "k/x", "k\x7f", "kk", "k&<x>", "caf\u00e9", "k?x=1#f", "k\\x", "k x/y z"]
        stored = []
        for key in wanted:
            status, _, _ = self.s3.signed("PUT", f"/{bucket}/" + urllib.parse.quote(key, safe="/"), b"v")
            if status == 200:
                stored.append(key)
        self.assertGreaterEqual(len(stored), 25, "most odd keys are stored")
        return sorted(stored, key=lambda k: k.encode())

    def test_boto3_pages_over_keys_that_xml_cannot_carry(self):
        keys = self.odd_keys("pages")
        for op, extra in (("list_objects_v2", {}), ("list_objects", {}), ("list_object_versions", {})):
            got = []
            for page in self.client.get_paginator(op).paginate(Bucket="pages", PaginationConfig={"PageSize": 3},
                                                               **extra):
                got += [o["Key"] for o in page.get("Contents", page.get("Versions", []))]
            self.assertEqual(got, keys, op)
        # The token is opaque and XML-safe; one that does not decode is refused.
        first = self.client.list_objects_v2(Bucket="pages", MaxKeys=1)
        self.assertRegex(first["NextContinuationToken"], r"^[A-Za-z0-9_-]+$")
        for token in ("%21%21", "k%20x", "a%2Bb%2F"):
            status, _, body = self.s3.signed("GET", f"/pages?list-type=2&continuation-token={token}")
            self.assertEqual((status, code_of(body)), (400, "InvalidArgument"), token)

    def test_boto3_deletes_what_a_url_encoded_listing_names(self):
        keys = self.odd_keys("listed")
        listed = self.client.list_objects_v2(Bucket="listed")
        self.assertEqual([o["Key"] for o in listed["Contents"]], keys)
        status, _, body = self.s3.signed("GET", "/listed?list-type=2&encoding-type=url&prefix=k%20x%2F&delimiter=%2F")
        self.assertIn(b"<Prefix>k%20x/</Prefix>", body)
        self.assertIn(b"<Delimiter>/</Delimiter>", body)
        self.assertIn(b"<Key>k%20x/y%20z</Key>", body)
        for o in listed["Contents"]:
            self.client.delete_object(Bucket="listed", Key=o["Key"])
        self.assertEqual(self.client.list_objects_v2(Bucket="listed")["KeyCount"], 0)
        self.client.delete_bucket(Bucket="listed")
        self.assertEqual(self.s3.signed("HEAD", "/listed")[0], 404)

    def test_boto3_writes_after_an_empty_body_on_one_connection(self):
        # botocore waits for "100 Continue" even with an empty body; a final
        # reply in its place it keeps as the next request's status line, and
        # that request then reads its real reply as garbage until the read
        # times out. No retries: a stall fails the call.
        # Only writes in a row: a request without the expectation (a GET)
        # makes botocore forget the kept status line.
        client = self.s3.boto3(read_timeout=15, retries={"total_max_attempts": 1}, max_pool_connections=1)
        bodies = (b"", b"x" * 100, b"", b"", b"y" * 5000, b"z")
        for i, body in enumerate(bodies):
            client.put_object(Bucket="keepalive", Key=str(i), Body=body)
        for i, body in enumerate(bodies):
            self.assertEqual(client.get_object(Bucket="keepalive", Key=str(i))["Body"].read(), body, i)

    def test_conditional_writes(self):
        self.client.put_object(Bucket=BUCKET, Key="cond", Body=b"first")
        etag = self.client.head_object(Bucket=BUCKET, Key="cond")["ETag"]
        steps = [
            ("create over an object", "/cond", {"If-None-Match": "*"}, 412, "PreconditionFailed"),
            ("another ETag", "/cond", {"If-Match": '"0123456789abcdef0123456789abcdef"'}, 412, "PreconditionFailed"),
            ("an ETag of a missing key", "/cond-none", {"If-Match": etag}, 404, "NoSuchKey"),
            ("no write unless another ETag", "/cond", {"If-None-Match": etag}, 501, "NotImplemented"),
            ("create a new key", "/cond-new", {"If-None-Match": "*"}, 200, ""),
            ("the latest ETag", "/cond", {"If-Match": etag}, 200, ""),
        ]
        for name, path, headers, status, code in steps:
            got, _, body = self.s3.signed("PUT", f"/{BUCKET}{path}", name.encode(), headers)
            self.assertEqual((got, code_of(body)), (status, code), name)
        self.assertEqual(self.client.get_object(Bucket=BUCKET, Key="cond")["Body"].read(), b"the latest ETag")
        self.assertEqual(self.client.get_object(Bucket=BUCKET, Key="cond-new")["Body"].read(), b"create a new key")
        self.assertEqual(self.s3.signed("HEAD", f"/{BUCKET}/cond-none")[0], 404)

        # The completion of an upload is conditional the same way; a refused
        # one leaves the upload to be completed again.
        up = self.client.create_multipart_upload(Bucket=BUCKET, Key="cond")["UploadId"]
        part = self.client.upload_part(Bucket=BUCKET, Key="cond", UploadId=up, PartNumber=1, Body=b"p" * 10)
        done = (f'<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>{part["ETag"]}</ETag></Part>'
                '</CompleteMultipartUpload>').encode()
        status, _, body = self.s3.signed("POST", f"/{BUCKET}/cond?uploadId={up}", done, {"If-None-Match": "*"})
        self.assertIn(b"PreconditionFailed", body)
        self.assertEqual(self.client.get_object(Bucket=BUCKET, Key="cond")["Body"].read(), b"the latest ETag")
        latest = self.client.head_object(Bucket=BUCKET, Key="cond")["ETag"]
        status, _, body = self.s3.signed("POST", f"/{BUCKET}/cond?uploadId={up}", done, {"If-Match": latest})
        self.assertEqual(status, 200, body)
        self.assertNotIn(b"<Error>", body)
        self.assertEqual(self.client.get_object(Bucket=BUCKET, Key="cond")["Body"].read(), b"p" * 10)

    @unittest.skipUnless(os.path.exists(NEWER_PYTHON), "no newer Python")
    def test_the_newer_boto3s_create_only_writes_race(self):
        out = self.newer_boto3(f"""
import concurrent.futures, botocore.exceptions
def put(i):
    try:
        c.put_object(Bucket="{BUCKET}", Key="race", Body=str(i).encode(), IfNoneMatch="*")
        return "won"
    except botocore.exceptions.ClientError as e:
        return e.response["Error"]["Code"]
with concurrent.futures.ThreadPoolExecutor(8) as pool:
    print(sorted(pool.map(put, range(8))))
""")
        self.assertEqual(out.strip().splitlines()[-1], str(["PreconditionFailed"] * 7 + ["won"]))

    def test_protections_not_given_are_refused(self):
        self.client.put_object(Bucket=BUCKET, Key="guarded", Body=b"first")
        refused = [
            ("PUT", "/new-sse", {"x-amz-server-side-encryption": "AES256"}),
            ("PUT", "/new-kms", {"x-amz-server-side-encryption": "aws:kms",
                                 "x-amz-server-side-encryption-aws-kms-key-id": "k"}),
            ("PUT", "/new-ssec", {"x-amz-server-side-encryption-customer-algorithm": "AES256",
                                  "x-amz-server-side-encryption-customer-key": base64.b64encode(b"k" * 32).decode(),
                                  "x-amz-server-side-encryption-customer-key-MD5":
                                      base64.b64encode(hashlib.md5(b"k" * 32).digest()).decode()}),
            ("PUT", "/new-lock", {"x-amz-object-lock-mode": "GOVERNANCE",
                                  "x-amz-object-lock-retain-until-date": "2099-01-01T00:00:00Z"}),
            ("PUT", "/new-hold", {"x-amz-object-lock-legal-hold": "ON"}),
            ("PUT", "/new-tags", {"x-amz-tagging": "a=b"}),
            ("PUT", "/guarded", {"x-amz-server-side-encryption": "AES256"}),
            ("PUT", "/new-copy", {"x-amz-copy-source": f"/{BUCKET}/guarded", "x-amz-tagging": "a=b"}),
            ("PUT", "/new-copy", {"x-amz-copy-source": f"/{BUCKET}/guarded",
                                  "x-amz-server-side-encryption": "AES256"}),
            ("PUT", "/new-copy", {"x-amz-copy-source": f"/{BUCKET}/guarded",
                                  "x-amz-copy-source-server-side-encryption-customer-algorithm": "AES256"}),
            ("POST", "/new-upload?uploads", {"x-amz-server-side-encryption": "AES256"}),
            ("POST", "/new-upload?uploads", {"x-amz-object-lock-mode": "COMPLIANCE"}),
            ("POST", "/new-upload?uploads", {"x-amz-tagging": "a=b"}),
        ]
        for method, path, headers in refused:
            status, _, body = self.s3.signed(method, f"/{BUCKET}{path}", b"second", headers)
            # Customer keys name a method nothing stores: the request is wrong.
            ssec = any("customer" in h for h in headers)
            want = (400, "InvalidRequest") if ssec else (501, "NotImplemented")
            self.assertEqual((status, code_of(body)), want, (path, headers))
        self.assertEqual(self.client.get_object(Bucket=BUCKET, Key="guarded")["Body"].read(), b"first")
        names = [o["Key"] for o in self.client.list_objects_v2(Bucket=BUCKET, Prefix="new-").get("Contents", [])]
        self.assertEqual(names, [])
        self.assertEqual(self.client.list_multipart_uploads(Bucket=BUCKET, Prefix="new-").get("Uploads", []), [])
        # A copy with the tagging directive alone asks for nothing more.
        status, _, body = self.s3.signed("PUT", f"/{BUCKET}/copied", b"",
                                         {"x-amz-copy-source": f"/{BUCKET}/guarded",
                                          "x-amz-tagging-directive": "COPY"})
        self.assertEqual(status, 200, body)

        # The parts of an upload with customer keys are refused.
        up = self.client.create_multipart_upload(Bucket=BUCKET, Key="mp")["UploadId"]
        status, _, body = self.s3.signed("PUT", f"/{BUCKET}/mp?partNumber=1&uploadId={up}", b"p" * 10,
                                         {"x-amz-server-side-encryption-customer-algorithm": "AES256"})
        self.assertEqual((status, code_of(body)), (400, "InvalidRequest"))
        self.assertEqual(self.client.list_parts(Bucket=BUCKET, Key="mp", UploadId=up).get("Parts", []), [])
        self.client.upload_part(Bucket=BUCKET, Key="mp", UploadId=up, PartNumber=1, Body=b"p" * 10)
        self.client.complete_multipart_upload(Bucket=BUCKET, Key="mp", UploadId=up, MultipartUpload={
            "Parts": [{"PartNumber": 1, "ETag": self.client.list_parts(Bucket=BUCKET, Key="mp", UploadId=up)[
                "Parts"][0]["ETag"]}]})

        # A part of an object is not served whole as if it were the part.
        for method in ("GET", "HEAD"):
            for n in ("1", "2"):
                status, _, body = self.s3.signed(method, f"/{BUCKET}/mp?partNumber={n}")
                self.assertEqual(status, 501, (method, n, body))

    def test_replies_read_as_s3s(self):
        # User metadata keeps the stored names in lower case.
        status, _, body = self.s3.signed("PUT", f"/{BUCKET}/meta", b"m",
                                         {"x-amz-meta-Colour": "red", "X-Amz-Meta-SHAPE": "round"})
        self.assertEqual(status, 200, body)
        self.assertEqual(self.client.head_object(Bucket=BUCKET, Key="meta")["Metadata"],
                         {"colour": "red", "shape": "round"})
        status, headers, _ = self.s3.signed("GET", f"/{BUCKET}/meta")
        self.assertIn("x-amz-meta-colour", [k for k in headers.keys()])

        # aws-chunked is the upload's framing, not the object's coding.
        signer = fx.V4Signer(self.s3)
        for key, sent, stored in (("gz", "gzip, aws-chunked", "gzip"), ("plain", "aws-chunked", None)):
            status, _, body = signer.put(f"/{BUCKET}/coded-{key}", b"z" * 1000, headers={"Content-Encoding": sent})
            self.assertEqual(status, 200, body)
            status, headers, _ = self.s3.signed("HEAD", f"/{BUCKET}/coded-{key}")
            self.assertEqual(headers.get("Content-Encoding"), stored, key)

        # An error document names the request of its reply.
        status, headers, body = self.s3.signed("GET", f"/{BUCKET}/no-such-key")
        self.assertEqual(status, 404)
        self.assertTrue(headers.get("x-amz-request-id"))
        self.assertIn(f"<RequestId>{headers.get('x-amz-request-id')}</RequestId>".encode(), body)

    def test_a_bucket_without_a_policy_logs_no_error(self):
        self.assertEqual(self.error(lambda: self.client.get_bucket_policy(Bucket=EMPTY)), "NoSuchBucketPolicy")
        self.error(lambda: self.client.delete_bucket_policy(Bucket=EMPTY))
        out, err = self.s3.server.output()
        self.assertNotIn("IAM service:", out + err)


if __name__ == "__main__":
    fx.main()
