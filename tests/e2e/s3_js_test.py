"""The AWS SDK for JavaScript v3 (tests/e2e/js, pinned in its package-lock
and installed with npm ci) against the real binary: presigned GET (with
x-amz-checksum-mode) and PUT fetched with curl, ListObjectsV2 paged three
keys at a time over keys with control characters, and PutObject of stream
bodies (with and without their length) read back byte for byte.

Usage: s3_js_test.py <vorerero binary> <directory of clients.mjs and its
node_modules>. Needs VORERERO_TEST_PG and VORERERO_TEST_PGPORT
(scripts/test.sh) and the tools of s3fixture."""
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import urllib.parse

import s3fixture as fx

BUCKET = "js"


class JavaScriptSDK(fx.S3TestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        fx.seed("VORERERO_TEST_BUCKET_SEED", cls.s3.props, BUCKET, fx.REGION, "Disabled", "off")

    def js(self, *args):
        env = self.s3.env(S3_ENDPOINT=self.s3.endpoint)
        # The SDK's warning about the Node.js release goes to stderr.
        r = subprocess.run(["node", os.path.join(JS_DIR, "clients.mjs")] + list(args), capture_output=True,
                           text=True, timeout=120, env=env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return json.loads(r.stdout)

    def test_presigned_get_and_put_fetched_with_curl(self):
        self.s3.boto3().put_object(Bucket=BUCKET, Key="pre/a b", Body=b"presigned")
        urls = self.js("presign", BUCKET, "pre/a b", "from curl")
        self.assertIn("x-amz-checksum-mode=ENABLED", urls["get"])
        self.assertIn("x-amz-sdk-checksum-algorithm=", urls["put"])
        self.assertEqual(fx.curl_reply(urls["get"]), (200, b"presigned"))
        self.assertEqual(fx.curl_reply("-X", "PUT", "--data-binary", "from curl", urls["put"])[0], 200)
        got = self.s3.boto3().get_object(Bucket=BUCKET, Key="pre/a b.put")["Body"].read()
        self.assertEqual(got, b"from curl")
        # The URL with one parameter more than was signed is refused.
        self.assertEqual(fx.curl_reply(urls["get"] + "&x-amz-foo=1")[0], 403)

    def test_paged_listing_over_keys_with_control_characters(self):
        keys = [f"c{chr(c)}k" for c in range(1, 0x20)] + ["c k", "c+k", "c%k", "c/k", "ck"]
        stored = self.js("put", BUCKET, json.dumps(keys))
        self.assertGreaterEqual(len(stored), 30, "most keys are stored")
        for k in stored:
            self.assertEqual(self.s3.signed("HEAD", f"/{BUCKET}/" + urllib.parse.quote(k))[0], 200, repr(k))
        listed = [k for k in self.js("list", BUCKET) if k.startswith("c")]
        self.assertEqual(listed, sorted(stored, key=lambda k: k.encode()))

    def test_stream_body_put_object(self):
        # Several of the SDK's and the stream's buffers, and not a multiple of either.
        data = os.urandom(3 * 1024 * 1024 + 4097)
        with tempfile.NamedTemporaryFile() as f:
            f.write(data)
            f.flush()
            for form in ("file-with-length", "file", "slices-with-length"):
                with self.subTest(form=form):
                    key = f"stream/{form}"
                    put = self.js("putstream", BUCKET, key, f.name, form)
                    self.assertEqual(put["etag"].strip('"'), hashlib.md5(data).hexdigest())
                    got = self.s3.boto3().get_object(Bucket=BUCKET, Key=key)
                    self.assertEqual(got["ContentLength"], len(data))
                    self.assertEqual(got["Body"].read(), data)


if __name__ == "__main__":
    JS_DIR = os.path.abspath(sys.argv.pop(2))
    fx.main()
