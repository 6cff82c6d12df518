"""The AWS SDK for JavaScript v3's IAM client (tests/e2e/js, pinned in its
package-lock and installed with npm ci) against the real binary: users and
their access keys created and listed (users paged two at a time by the SDK's
paginator), one refusal parsed as the SDK's error, and a new key that signs
an S3 request.

Usage: iam_js_test.py <vorerero binary> <directory of iam.mjs and its
node_modules>. Needs VORERERO_TEST_PG and VORERERO_TEST_PGPORT
(scripts/test.sh) and the tools of s3fixture."""
import json
import os
import subprocess
import sys

import s3fixture as fx


class JavaScriptIAM(fx.S3TestCase):

    def test_users_keys_and_a_refusal(self):
        names = ["jsa", "jsb", "jsc"]
        env = self.s3.env(IAM_ENDPOINT=self.s3.endpoint)
        r = subprocess.run(["node", os.path.join(JS_DIR, "iam.mjs"), "/js/"] + names, capture_output=True, text=True,
                           timeout=120, env=env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        out = json.loads(r.stdout)
        self.assertEqual([c["name"] for c in out["created"]], names)
        self.assertTrue(all(c["dated"] for c in out["created"]))
        self.assertEqual(out["created"][0]["tags"], [{"Key": "sdk", "Value": "js"}])
        self.assertEqual(out["listed"], names)
        for n in names:
            self.assertEqual(out["keys"][n]["status"], "Active")
            self.assertEqual(out["keys"][n]["listed"], [out["keys"][n]["id"]])
        self.assertEqual(out["error"]["name"], "NoSuchEntityException")
        self.assertEqual(out["error"]["status"], 404)
        self.assertEqual(out["error"]["message"], "The user does not exist")
        # A key the SDK was handed signs an S3 request: it reaches the
        # policy decision, which refuses a user without rights.
        key = out["keys"]["jsa"]
        status, _, body = self.s3.signed("GET", "/", key=key["id"], secret=key["secret"])
        self.assertEqual(status, 403, body)
        self.assertIn(b"<Code>AccessDenied</Code>", body)


if __name__ == "__main__":
    JS_DIR = os.path.abspath(sys.argv.pop(2))
    fx.main()
