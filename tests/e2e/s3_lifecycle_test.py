"""Bucket lifecycle rules and the task that carries them out, against the
real binary (PostgreSQL, our cache nodes): awscli's lifecycle commands and
the refusals of what the system does not carry out; uploads started with
boto3, aged in the database, aborted by the "Lifecycle: Abort Uploads" task
in pages, their parts gone from the cache nodes; a restart keeps the task's
one row and its due time.

Usage: s3_lifecycle_test.py <vorerero binary>. Needs VORERERO_TEST_PG and
VORERERO_TEST_PGPORT (scripts/test.sh) and the tools of s3fixture."""
import glob
import json
import os
import signal
import tempfile
import time
import xml.etree.ElementTree as ET

import s3fixture as fx

NS = "http://s3.amazonaws.com/doc/2006-03-01/"
# The runner polls every 15 s when idle; one walk over a few thousand
# uploads follows.
SETTLE = 120


def code_of(body):
    return ET.fromstring(body).findtext("Code") if body else None


def abort_rule(days, status="Enabled", **extra):
    return {"ID": f"abort-{days}", "Status": status, "AbortIncompleteMultipartUpload": {"DaysAfterInitiation": days},
            **extra}


class Lifecycle(fx.S3TestCase):
    def query(self, sql):
        return fx.query(self.s3.db.url, sql)

    def put_rules(self, bucket, rules):
        with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
            json.dump({"Rules": rules}, f)
            f.flush()
            return self.s3.aws("s3api", "put-bucket-lifecycle-configuration", "--bucket", bucket,
                               "--lifecycle-configuration", f"file://{f.name}")

    def error_code(self, r):
        self.assertNotEqual(r.returncode, 0, r.stdout)
        for code in ("MalformedXML", "NotImplemented", "NoSuchBucketLifecyclePolicy"):
            if f"({code})" in r.stderr:
                return code
        return r.stderr

    def test_a_put_and_b_refusals(self):
        self.assertEqual(self.s3.aws("s3api", "create-bucket", "--bucket", "rules").returncode, 0)
        thousand = [abort_rule(i % 30 + 1, "Disabled" if i % 2 else "Enabled") for i in range(1000)]
        r = self.put_rules("rules", thousand)
        self.assertEqual(r.returncode, 0, r.stderr)
        got = self.s3.aws("s3api", "get-bucket-lifecycle-configuration", "--bucket", "rules")
        self.assertEqual(got.returncode, 0, got.stderr)
        rules = json.loads(got.stdout)["Rules"]
        self.assertEqual(len(rules), 1000)
        self.assertEqual(rules[0]["AbortIncompleteMultipartUpload"], {"DaysAfterInitiation": 1})
        self.assertEqual((rules[1]["ID"], rules[1]["Status"]), ("abort-2", "Disabled"))

        refused = [
            ("1001 rules", thousand + [abort_rule(1)], "MalformedXML"),
            ("status in lower case", [abort_rule(3, "enabled")], "MalformedXML"),
            ("an empty filter", [abort_rule(3, Filter={})], "MalformedXML"),
            ("a prefix", [abort_rule(3, Filter={"Prefix": "tmp/"})], "MalformedXML"),
            ("transition with expiration",
             [abort_rule(3, Transitions=[{"Days": 30, "StorageClass": "GLACIER"}], Expiration={"Days": 40})],
             "NotImplemented"),
            ("no days", [{"ID": "x", "Status": "Enabled", "AbortIncompleteMultipartUpload": {}}], "MalformedXML"),
        ]
        for name, rules, code in refused:
            with self.subTest(name):
                self.assertEqual(self.error_code(self.put_rules("rules", rules)), code)
        # Sent raw: a document outside the S3 name space does not decode.
        body = (b"<LifecycleConfiguration><Rule><Status>Enabled</Status><AbortIncompleteMultipartUpload>"
                b"<DaysAfterInitiation>3</DaysAfterInitiation></AbortIncompleteMultipartUpload></Rule>"
                b"</LifecycleConfiguration>")
        status, _, reply = self.s3.signed("PUT", "/rules?lifecycle", body)
        self.assertEqual((status, code_of(reply)), (400, "MalformedXML"))
        status, _, _ = self.s3.signed("PUT", "/rules?lifecycle", body.replace(
            b"<LifecycleConfiguration>", f'<LifecycleConfiguration xmlns="{NS}">'.encode()))
        self.assertIn(status, (200, 204))
        # The refusals left the stored rules alone until the last put.
        got = self.s3.aws("s3api", "get-bucket-lifecycle-configuration", "--bucket", "rules")
        self.assertEqual(len(json.loads(got.stdout)["Rules"]), 1)
        r = self.s3.aws("s3api", "delete-bucket-lifecycle", "--bucket", "rules")
        self.assertEqual(r.returncode, 0, r.stderr)
        got = self.s3.aws("s3api", "get-bucket-lifecycle-configuration", "--bucket", "rules")
        self.assertEqual(self.error_code(got), "NoSuchBucketLifecyclePolicy")

    def start(self, c, bucket, key):
        return c.create_multipart_upload(Bucket=bucket, Key=key)["UploadId"]

    def age(self, bucket, days, like="%"):
        self.query("UPDATE multipart_uploads mu SET initiated = initiated - interval '1 day' * "
                   f"{days} FROM virtual_buckets vb WHERE vb.id = mu.virtual_bucket_id AND vb.name = '{bucket}' "
                   f"AND mu.key LIKE '{like}'")

    def uploads(self, bucket):
        return int(self.query("SELECT count(*) FROM multipart_uploads mu JOIN virtual_buckets vb "
                              f"ON vb.id = mu.virtual_bucket_id WHERE vb.name = '{bucket}'")[0][0])

    def task_row(self):
        return self.query("SELECT id, timeout FROM tasks WHERE name = 'Lifecycle: Abort Uploads'")

    def cached_files(self, keys):
        root = fx.CacheCluster.get().dir.name
        # A node keeps a shard under the first two hex digits of its key.
        return [f for k in keys for f in glob.glob(os.path.join(root, "node*", k[:2], k + ".data"))]

    def test_c_the_task_aborts_stale_uploads_in_pages(self):
        c = self.s3.boto3()
        for b in ("stale", "other", "disabled", "retired"):
            c.create_bucket(Bucket=b)
        for i in range(2500):
            self.start(c, "stale", f"old/{i:04d}")
        with_parts = []
        for i in range(3):
            key = f"parts/{i}"
            upload = self.start(c, "stale", key)
            c.upload_part(Bucket="stale", Key=key, UploadId=upload, PartNumber=1, Body=b"p" * 1024)
            with_parts.append(upload)
        for i in range(4):
            self.start(c, "stale", f"young/{i}")
            self.start(c, "other", f"old/{i}")
            self.start(c, "disabled", f"old/{i}")
            self.start(c, "retired", f"old/{i}")
        part_keys = [k for (k,) in self.query("SELECT upstream_etag FROM multipart_upload_parts")]
        self.assertEqual(len(part_keys), 3)
        self.assertEqual(len(self.cached_files(part_keys)), 9, "each part's three shards on the nodes")
        self.age("stale", 8, "old/%")
        self.age("stale", 8, "parts/%")
        self.age("stale", 2, "young/%")
        for b in ("other", "disabled", "retired"):
            self.age(b, 30)
        for b in ("stale", "retired"):
            self.assertEqual(self.put_rules(b, [abort_rule(7)]).returncode, 0)
        self.assertEqual(self.put_rules("disabled", [abort_rule(1, "Disabled")]).returncode, 0)
        self.query("UPDATE virtual_buckets SET state = 'retired' WHERE name = 'retired'")

        (row_id, due), = self.task_row()
        self.query(f"UPDATE tasks SET timeout = timeout - interval '1 hour' WHERE id = '{row_id}'")
        deadline = time.time() + SETTLE
        while self.uploads("stale") > 4 and time.time() < deadline:
            time.sleep(1)
        self.assertEqual(self.uploads("stale"), 4, "the young ones stay")
        for b in ("other", "disabled", "retired"):
            self.assertEqual(self.uploads(b), 4, b)
        self.assertEqual(self.cached_files(part_keys), [])
        self.assertEqual(self.query("SELECT count(*) FROM multipart_upload_parts"), [["0"]])
        # The walk rescheduled itself ten minutes on.
        deadline = time.time() + 30
        while time.time() < deadline:
            rows = self.query(f"SELECT state, timeout > '{due}' FROM tasks WHERE name = 'Lifecycle: Abort Uploads'")
            if rows == [["0", "t"]]:
                break
            time.sleep(0.5)
        self.assertEqual(rows, [["0", "t"]])

    def test_d_a_restart_keeps_one_row_and_its_due_time(self):
        before = self.task_row()
        self.assertEqual(len(before), 1)
        code, out, err = self.s3.server.stop(signal.SIGTERM)
        self.assertEqual(code, 0, out + err)
        self.s3.server = fx.Running(self.s3.props, self.s3.dir.name)
        self.s3.port = self.s3.server.port
        self.s3.endpoint = f"http://127.0.0.1:{self.s3.port}"
        self.s3._wait_ready()
        self.assertEqual(self.task_row(), before)
        self.assertEqual(len(self.query("SELECT id FROM tasks WHERE name = 'Evict Cache'")), 1)


if __name__ == "__main__":
    fx.main()
