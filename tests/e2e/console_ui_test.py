"""The web console in a real browser: playwright-core (tests/e2e/js, pinned
in its package-lock) drives Debian's Chromium against the real binary over
the fixture's deployment. A wrong then a right login, the bucket list, a
malformed link, a failed listing shown as a failure, an object whose name
is markup shown as text, a late listing of a folder left behind, and
logout; any dialog or console error fails it. Screenshots go to VORERERO_TEST_SHOTS (default: a
temporary directory).

Usage: console_ui_test.py <vorerero binary> <directory of console_ui.mjs and
its node_modules>. Needs VORERERO_TEST_PG and VORERERO_TEST_PGPORT
(scripts/test.sh) and the tools of s3fixture."""
import json
import os
import subprocess
import sys
import tempfile

import console_rpc_test as ct
import s3fixture as fx

HOSTILE = "<img src=x onerror=alert(1)>"


class ConsoleInBrowser(fx.S3TestCase):

    def test_login_buckets_and_hostile_names(self):
        ct.give_admin_a_login(self.s3)
        s3 = self.s3.boto3()
        s3.create_bucket(Bucket="console-ui")
        s3.put_object(Bucket="console-ui", Key=HOSTILE, Body=b"x")
        s3.put_object(Bucket="console-ui", Key="docs/readme", Body=b"r")
        shots = os.environ.get("VORERERO_TEST_SHOTS") or tempfile.mkdtemp(prefix="console-shots-")
        os.makedirs(shots, exist_ok=True)
        r = subprocess.run(["node", os.path.join(JS_DIR, "console_ui.mjs"), self.s3.endpoint, "admin",
                            fx.ADMIN_SECRET, "console-ui", HOSTILE, shots],
                           capture_output=True, text=True, timeout=180)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        out = json.loads(r.stdout.strip().splitlines()[-1])
        self.assertTrue(out["refusal"])
        for name in ("login-refused.png", "buckets.png", "objects.png"):
            self.assertGreater(os.path.getsize(os.path.join(shots, name)), 0, name)


if __name__ == "__main__":
    JS_DIR = os.path.abspath(sys.argv.pop(2))
    fx.main()
