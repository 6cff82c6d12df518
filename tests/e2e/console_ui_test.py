"""The web console in a real browser: playwright-core (tests/e2e/js, pinned
in its package-lock) drives Debian's Chromium against the real binary over
the fixture's deployment. A wrong then a right login, the bucket list, a
malformed link, a failed listing shown as a failure, an object whose name
is markup shown as text, a late listing of a folder left behind, and
logout; then the live channel and the object browser (console_live.mjs),
whose uploads, zip, metadata and deletions are checked here through S3.
Any dialog or console error fails it. Screenshots go to
VORERERO_TEST_SHOTS (default: a temporary directory).

Usage: console_ui_test.py <vorerero binary> <directory of console_ui.mjs and
its node_modules>. Needs VORERERO_TEST_PG and VORERERO_TEST_PGPORT
(scripts/test.sh) and the tools of s3fixture."""
import io
import json
import os
import subprocess
import sys
import tempfile
import zipfile

import boto3
import botocore.config

import console_rpc_test as ct
import s3fixture as fx

HOSTILE = "<img src=x onerror=alert(1)>"
VIEWER_PASSWORD = "Viewer-Console-Pass-1"


def shots_dir():
    shots = os.environ.get("VORERERO_TEST_SHOTS") or tempfile.mkdtemp(prefix="console-shots-")
    os.makedirs(shots, exist_ok=True)
    return shots


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class ConsoleInBrowser(fx.S3TestCase):

    def test_login_buckets_and_hostile_names(self):
        ct.give_admin_a_login(self.s3)
        s3 = self.s3.boto3()
        s3.create_bucket(Bucket="console-ui")
        s3.put_object(Bucket="console-ui", Key=HOSTILE, Body=b"x")
        s3.put_object(Bucket="console-ui", Key="docs/readme", Body=b"r")
        shots = shots_dir()
        r = subprocess.run(["node", os.path.join(JS_DIR, "console_ui.mjs"), self.s3.endpoint, "admin",
                            fx.ADMIN_SECRET, "console-ui", HOSTILE, shots],
                           capture_output=True, text=True, timeout=180)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        out = json.loads(r.stdout.strip().splitlines()[-1])
        self.assertTrue(out["refusal"])
        for name in ("login-refused.png", "buckets.png", "objects.png"):
            self.assertGreater(os.path.getsize(os.path.join(shots, name)), 0, name)

    def test_live_channel_and_object_browser(self):
        ct.give_admin_a_login(self.s3)
        s3 = self.s3.boto3()
        bucket, versions, empty = "console-objects", "console-versions", "console-empty"
        for b in (bucket, versions, empty):
            s3.create_bucket(Bucket=b)
        for i in range(105):
            s3.put_object(Bucket=bucket, Key=f"many/k{i:03}", Body=b"m")
        for key, size in (("sorted/b-small", 1), ("sorted/A-big", 3000), ("sorted/c-mid", 100), ("sorted/zfolder/x", 5)):
            s3.put_object(Bucket=bucket, Key=key, Body=b"s" * size)
        s3.put_object(Bucket=bucket, Key="meta.txt", Body=b"meta", Metadata={"color": "blue"})
        s3.put_object(Bucket=bucket, Key=HOSTILE, Body=b"h", Metadata={"note": HOSTILE})
        for key in ("gone.txt", "trash/one", "trash/deep/two", "kept.txt"):
            s3.put_object(Bucket=bucket, Key=key, Body=key.encode())
        zipped = {"a.txt": b"alpha", "sub/b.txt": b"bravo", "sub/deep/c.txt": b"charlie"}
        for name, body in zipped.items():
            s3.put_object(Bucket=bucket, Key="zipme/" + name, Body=body)
        s3.put_object(Bucket=bucket, Key="zipme/left-out.txt", Body=b"not selected")
        upload = s3.create_multipart_upload(Bucket=bucket, Key="big.bin")["UploadId"]
        s3.upload_part(Bucket=bucket, Key="big.bin", UploadId=upload, PartNumber=1, Body=b"p" * 1024)
        s3.put_bucket_versioning(Bucket=versions, VersioningConfiguration={"Status": "Enabled"})
        s3.put_object(Bucket=versions, Key="ver.txt", Body=b"version one")
        s3.put_object(Bucket=versions, Key="ver.txt", Body=b"version two")
        for key in ("one", "two", "three/four"):
            s3.put_object(Bucket=empty, Key=key, Body=b"e")

        iam = boto3.client("iam", endpoint_url=self.s3.endpoint, region_name=fx.REGION,
                           aws_access_key_id=self.s3.key, aws_secret_access_key=self.s3.secret,
                           config=botocore.config.Config(retries={"max_attempts": 1}))
        iam.create_user(UserName="viewer")
        iam.create_login_profile(UserName="viewer", Password=VIEWER_PASSWORD)
        # The viewer may not write into the object browser's bucket.
        iam.put_user_policy(UserName="viewer", PolicyName="s3", PolicyDocument=ct.policy(
            ct.ALLOW_S3, {"Effect": "Deny", "Action": ["s3:PutObject", "s3:DeleteObject"],
                          "Resource": [f"arn:aws:s3:::{bucket}/*"]}))

        work = tempfile.TemporaryDirectory(prefix="console-live-")
        self.addCleanup(work.cleanup)
        files = {"a.txt": b"uploaded a", "b.bin": bytes(range(256)) * 8}
        for name, body in files.items():
            write(os.path.join(work.name, "files", name), body)
        burst = {f"burst-{i}.txt": f"burst {i}".encode() for i in range(6)}
        for name, body in burst.items():
            write(os.path.join(work.name, "burst", name), body)
        # Names a URL path would misread, uploaded into a folder named "..".
        awkward = {"we#ird ?%41 name.txt": b"hash, query, percent", "gr\u00fc\u00dfe \u6771\u4eac.txt": b"unicode",
                   "..dots..txt": b"dots"}
        for name, body in awkward.items():
            write(os.path.join(work.name, "awkward", name), body)
        for name in ("refuse-me.txt", "accepted.txt", "cancel-1.txt", "cancel-2.txt", "cancel-3.txt", "late.txt"):
            write(os.path.join(work.name, "more", name), name.encode())
        tree = {"x.txt": b"in the top folder", "sub/y.txt": b"one folder down"}
        for name, body in tree.items():
            write(os.path.join(work.name, "tree", "top", name), body)
        sid = "ConsoleEditorTest"
        write(os.path.join(work.name, "policy.json"), ct.policy(
            {"Sid": sid, "Effect": "Allow", "Principal": {"AWS": ["*"]}, "Action": ["s3:GetObject"],
             "Resource": [f"arn:aws:s3:::{bucket}/*"]}).encode())
        downloads = os.path.join(work.name, "downloads")
        os.makedirs(downloads)
        fixture = {
            "endpoint": self.s3.endpoint, "shots": shots_dir(), "downloads": downloads, "hostile": HOSTILE,
            "admin": {"user": "admin", "password": fx.ADMIN_SECRET},
            "viewer": {"user": "viewer", "password": VIEWER_PASSWORD, "newPassword": VIEWER_PASSWORD + "-new"},
            "bucket": bucket, "versions": versions, "empty": empty, "made": "console-made",
            "files": [os.path.join(work.name, "files", n) for n in files],
            "burst": [os.path.join(work.name, "burst", n) for n in burst],
            "folder": os.path.join(work.name, "tree", "top"),
            "dotsFolder": "dots/../", "viewerUpload": "viewer-was-here.txt", "awkwardNames": list(awkward),
            "awkward": [os.path.join(work.name, "awkward", n) for n in awkward],
            "refusedName": "refuse-me.txt",
            "refusedPair": [os.path.join(work.name, "more", n) for n in ("refuse-me.txt", "accepted.txt")],
            "cancelled": [os.path.join(work.name, "more", f"cancel-{i}.txt") for i in (1, 2, 3)],
            "late": [os.path.join(work.name, "more", "late.txt")],
            "metaBefore": "blue", "metaAfter": "green", "metaKey": "X-Amz-Meta-Shape", "metaValue": "round",
            "multipartKey": "big.bin", "policyFile": os.path.join(work.name, "policy.json"), "policySid": sid,
        }
        with open(os.path.join(work.name, "fixture.json"), "w") as f:
            json.dump(fixture, f)
        r = subprocess.run(["node", os.path.join(JS_DIR, "console_live.mjs"), os.path.join(work.name, "fixture.json")],
                           capture_output=True, text=True, timeout=400)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        out = json.loads(r.stdout.strip().splitlines()[-1])

        def body(b, key):
            return s3.get_object(Bucket=b, Key=key)["Body"].read()

        def keys(b, prefix=""):
            return sorted(o["Key"] for p in s3.get_paginator("list_objects_v2").paginate(Bucket=b, Prefix=prefix)
                          for o in p.get("Contents", []))

        # Uploads: the files, the folder with its top folder, and without.
        for name, data in {**files, **burst}.items():
            self.assertEqual(body(bucket, "incoming/" + name), data)
        for name, data in tree.items():
            self.assertEqual(body(bucket, "incoming/top/" + name), data)
            self.assertEqual(body(bucket, "incoming/" + name), data)
        # The awkward names as they stand, under the ".." folder; the refused
        # and the cancelled uploads stored nothing.
        self.assertEqual(keys(bucket, "dots/"), sorted(["dots/../" + n for n in awkward] + ["dots/../accepted.txt", "dots/../late.txt"]))
        for name in awkward:
            self.assertNotIn(name, keys(bucket))
        # The older version through its download link.
        with open(out["versionPath"], "rb") as f:
            self.assertEqual(f.read(), b"version one")
        self.assertEqual(out["versionName"], "ver.txt")
        left = s3.list_object_versions(Bucket=versions, Prefix="ver.txt")["Versions"]
        self.assertEqual([body(versions, "ver.txt")], [b"version two"])
        self.assertEqual(len(left), 1)
        # Metadata: the changed value and the added key.
        self.assertEqual(s3.head_object(Bucket=bucket, Key="meta.txt")["Metadata"], {"color": "green", "shape": "round"})
        # Deleted: a file and a folder's subtree; a neighbour stays.
        self.assertEqual(keys(bucket, "trash/"), [])
        self.assertNotIn("gone.txt", keys(bucket))
        self.assertIn("kept.txt", keys(bucket))
        # The viewer's refused writes changed nothing.
        self.assertNotIn(fixture["viewerUpload"], keys(bucket))
        self.assertEqual(body(bucket, "meta.txt"), b"meta")
        # The aborted upload, the emptied bucket, the deleted policy.
        self.assertEqual(s3.list_multipart_uploads(Bucket=bucket).get("Uploads", []), [])
        self.assertEqual(keys(empty), [])
        with self.assertRaises(Exception):
            s3.get_bucket_policy(Bucket=bucket)
        # The zip: named after the bucket and the folder, the selected file
        # and the folder's whole subtree, nothing else.
        self.assertEqual(out["zipName"], f"{bucket}-zipme.zip")
        with open(out["zipPath"], "rb") as f:
            archive = zipfile.ZipFile(io.BytesIO(f.read()))
        self.assertIsNone(archive.testzip())
        self.assertEqual(sorted(archive.namelist()), sorted(zipped))
        for name, data in zipped.items():
            self.assertEqual(archive.read(name), data)
        self.assertEqual(out["topZipName"], f"{bucket}.zip")
        with zipfile.ZipFile(out["topZipPath"]) as top:
            self.assertEqual(top.namelist(), ["kept.txt"])
            self.assertEqual(top.read("kept.txt"), b"kept.txt")
        for name in ("dashboard", "logs", "logs-refused", "objects-sorted", "upload", "versions", "metadata",
                     "multipart", "policy", "bucket-settings", "bucket-create", "signed-out"):
            self.assertGreater(os.path.getsize(os.path.join(fixture["shots"], name + ".png")), 0, name)


if __name__ == "__main__":
    JS_DIR = os.path.abspath(sys.argv.pop(2))
    fx.main()
