"""The console's administration screens in a real browser (Debian's
Chromium driven by playwright-core, tests/e2e/js): backends on moto_server
added and removed, simple and composite regions, a bucket moved by a sync
job, IAM users, groups, policies and access keys, system settings, log
output and key management, the connection profile, and an ordinary user who
sees no administrator control. The browser script checks each change
through the RPC service; this test checks the results with the IAM and S3
clients and parses the downloaded profile. Screenshots go to
VORERERO_TEST_SHOTS (default: a temporary directory).

Usage: console_ui_admin_test.py <vorerero binary> <directory of
console_ui_admin.mjs and its node_modules>. Needs VORERERO_TEST_PG and
VORERERO_TEST_PGPORT (scripts/test.sh), moto_server, openssl and the tools
of s3fixture."""
import json
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import unittest

import boto3

import console_rpc_test as ct
import s3fixture as fx
from sync_test import Moto

HOSTILE = "<img src=x onerror=alert(1)>"
OPERATOR, OPERATOR_PASSWORD = "operator", "Operator-Console-Pass-1"
BUCKET = "ui-moving"


class AdminScreens(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not shutil.which("moto_server"):
            raise unittest.SkipTest("no moto_server")
        cls.tmp = tempfile.TemporaryDirectory(prefix="e2e-console-ui-admin-")
        cls.s3 = fx.S3Server()
        try:
            cls.moto = Moto()
        except BaseException:
            cls.s3.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        code, out, err = cls.s3.stop()
        cls.moto.stop()
        cls.tmp.cleanup()
        if code != 0:
            raise AssertionError(f"server exited {code}: {out}{err}")

    def test_admin_screens(self):
        ct.give_admin_a_login(self.s3)
        ct.S3 = self.s3  # its iam_client's server
        iam = ct.iam_client()
        iam.create_user(UserName=OPERATOR)
        iam.create_login_profile(UserName=OPERATOR, Password=OPERATOR_PASSWORD)
        iam.put_user_policy(UserName=OPERATOR, PolicyName="s3", PolicyDocument=ct.policy(
            {"Effect": "Allow", "Action": ["s3:*"], "Resource": ["arn:aws:s3:::*"]}))
        s3 = self.s3.boto3()
        s3.create_bucket(Bucket=BUCKET)
        for i in range(3):
            s3.put_object(Bucket=BUCKET, Key=f"file-{i}", Body=b"x" * (1000 + i))
        pems = []
        for i in range(3):
            pems.append(os.path.join(self.tmp.name, f"master-{i}.pem"))
            subprocess.run(["openssl", "genrsa", "-out", pems[-1], "2048"], check=True, capture_output=True)
        log_dir = os.path.join(self.tmp.name, "logs")
        os.makedirs(log_dir)
        shots = os.environ.get("VORERERO_TEST_SHOTS") or os.path.join(self.tmp.name, "shots")
        os.makedirs(shots, exist_ok=True)
        cfg = {"endpoint": self.s3.endpoint, "admin": {"user": "admin", "password": fx.ADMIN_SECRET},
               "operator": {"user": OPERATOR, "password": OPERATOR_PASSWORD}, "moto": self.moto.endpoint,
               "pems": pems, "logDir": log_dir, "bucket": BUCKET, "hostile": HOSTILE, "shots": shots,
               "region": fx.REGION}
        r = subprocess.run(["node", os.path.join(JS_DIR, "console_ui_admin.mjs"), json.dumps(cfg)],
                           capture_output=True, text=True, timeout=600)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        out = json.loads(r.stdout.strip().splitlines()[-1])

        # The bucket now lives on moto, its objects moved there by the job.
        self.assertIn("done", out["syncJob"][3])
        # (moto holds them under the server's segment names.)
        self.assertEqual(sorted(size for _, _, size in self.moto.objects()), [1000, 1001, 1002])
        self.assertEqual(s3.get_object(Bucket=BUCKET, Key="file-2")["Body"].read(), b"x" * 1002)

        # IAM as the browser left it.
        self.assertEqual(iam.get_policy(PolicyArn=self.arn(iam, "ui-read"))["Policy"]["Description"], HOSTILE)
        self.assertEqual(len(out["versions"]), 2, out["versions"])
        groups = iam.list_groups_for_user(UserName="ui-user")["Groups"]
        self.assertEqual([g["GroupName"] for g in groups], ["ui-team"])
        attached = iam.list_attached_user_policies(UserName="ui-user")["AttachedPolicies"]
        self.assertEqual([p["PolicyName"] for p in attached], ["ui-read"])
        self.assertEqual(iam.list_user_policies(UserName="ui-user")["PolicyNames"], ["ui-inline"])
        keys = iam.list_access_keys(UserName="ui-user")["AccessKeyMetadata"]
        self.assertEqual([k["AccessKeyId"] for k in keys], [out["secondKey"]])
        self.assertEqual(out["keysLeft"], [out["secondKey"]])
        self.assertNotIn("ui-passing", [g["GroupName"] for g in iam.list_groups()["Groups"]])
        self.assertEqual(sorted(u["UserName"] for u in iam.list_users()["Users"]), [OPERATOR, "ui-user"])
        # The secret shown once is the key's: it signs requests.
        user_s3 = boto3.client("s3", endpoint_url=self.s3.endpoint, region_name=fx.REGION,
                               aws_access_key_id=out["secondKey"], aws_secret_access_key=out["secondSecret"])
        self.assertEqual(user_s3.get_object(Bucket=BUCKET, Key="file-0")["Body"].read(), b"x" * 1000)

        # Settings and keys.
        self.assertEqual((out["s3Disabled"], out["s3DisabledAfter"]), (True, False))
        kms = {p["name"]: p for p in out["kms"]["kmsConfigs"]}
        self.assertEqual(out["kms"]["default"], "ui-spare")
        self.assertIsNone(kms["ui-own"]["activeKey"])
        self.assertEqual(len(kms["ui-own"]["rotatedKeys"]), 2)
        self.assertIsNotNone(kms["ui-spare"]["activeKey"])
        self.assertTrue(os.path.exists(os.path.join(log_dir, "vorerero.log")))

        # The connection profile names this server and the bucket.
        with open(out["profile"], "rb") as f:
            profile = plistlib.load(f)
        self.assertEqual((profile["Protocol"], profile["Scheme"], profile["Default Hostname"], profile["Default Port"],
                          profile["Default Path"], profile["Hostname Configurable"], profile["Port Configurable"]),
                         ("s3", "http", "127.0.0.1", str(self.s3.port), BUCKET, False, False))

        for name in ("backends", "regions", "sync", "iam-policies", "iam-groups", "iam-users", "iam-user",
                     "iam-group", "iam-policy", "system", "operator-backends", "operator-system", "operator-iam"):
            self.assertGreater(os.path.getsize(os.path.join(shots, name + ".png")), 0, name)

    @staticmethod
    def arn(iam, name):
        return next(p["Arn"] for p in iam.list_policies(Scope="Local")["Policies"] if p["PolicyName"] == name)


if __name__ == "__main__":
    JS_DIR = os.path.abspath(sys.argv.pop(2))
    fx.main()
