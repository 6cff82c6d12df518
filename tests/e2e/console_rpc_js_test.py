"""The jayson JSON-RPC 2.0 client (tests/e2e/js, pinned in its package-lock
and installed with npm ci) against the console's service "Web" of the real
binary: the start-up properties without a token, a refusal, sign-in, and
the first listings, as a client we did not write sees them.

Usage: console_rpc_js_test.py <vorerero binary> <directory of console.mjs and
its node_modules>. Needs VORERERO_TEST_PG and VORERERO_TEST_PGPORT
(scripts/test.sh) and the tools of s3fixture."""
import json
import os
import subprocess
import sys

import boto3
import botocore.config

import console_rpc_test as ct
import s3fixture as fx


class JaysonConsole(fx.S3TestCase):

    def test_sign_in_and_browse(self):
        ct.give_admin_a_login(self.s3)
        s3 = self.s3.boto3()
        s3.create_bucket(Bucket="jayson")
        s3.put_object(Bucket="jayson", Key="docs/a", Body=b"a")
        s3.put_object(Bucket="jayson", Key="top", Body=b"top")
        r = subprocess.run(["node", os.path.join(JS_DIR, "console.mjs"), self.s3.endpoint, "admin",
                            fx.ADMIN_SECRET, "jayson"], capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        out = json.loads(r.stdout)
        self.assertEqual(out["init"]["result"]["version"], "3.2.6")
        self.assertEqual(out["denied"]["error"], {"code": 403, "message": "Access Denied."})
        self.assertTrue(out["login"]["result"]["token"])
        self.assertTrue(out["isAdmin"]["result"]["isAdmin"])
        self.assertIn("jayson", [b["name"] for b in out["buckets"]["result"]["buckets"]])
        self.assertEqual([o["name"] for o in out["objects"]["result"]["objects"]], ["docs/", "top"])
        self.assertEqual(out["unknown"]["error"]["code"], -32601)


if __name__ == "__main__":
    JS_DIR = os.path.abspath(sys.argv.pop(2))
    fx.main()
