"""The S3 client library's bucket configuration calls against the real
binary, through tests/e2e/s3client_config_probe: policy and versioning are
set, read and removed; tagging, replication and notification are refused
with 501 NotImplemented, which the client reports as an ErrorResponse.

The lifecycle document the client writes has no name space and always a
Filter; the server takes only documents in the S3 name space without one,
so it refuses the write as MalformedXML, then has no lifecycle to answer
with, and the removal is done.

Usage: s3client_config_test.py <vorerero binary> <probe binary>. Needs
VORERERO_TEST_PG and VORERERO_TEST_PGPORT (scripts/test.sh)."""
import json
import subprocess

import s3fixture as fx


class ClientConfiguration(fx.S3TestCase):

    def test_configuration_calls(self):
        out = subprocess.run([PROBE, f"127.0.0.1:{self.s3.port}", self.s3.key, self.s3.secret, "probe-bucket"],
                             capture_output=True, text=True, timeout=120, env=fx.clean_env())
        self.assertEqual(out.returncode, 0, out.stderr)
        calls = {}
        for line in out.stdout.splitlines():
            r = json.loads(line)
            calls[r["call"]] = r
        done = ["MakeBucket", "SetBucketPolicy", "GetBucketPolicy", "RemoveBucketPolicy", "GetBucketPolicy removed",
                "EnableVersioning", "GetBucketVersioning enabled", "SuspendVersioning",
                "GetBucketVersioning suspended", "RemoveBucketLifecycle"]
        for name in done:
            self.assertTrue(calls[name]["ok"], calls[name])
        self.assertEqual(json.loads(calls["GetBucketPolicy"]["result"])["Statement"][0]["Action"],
                         ["s3:GetObject"])
        self.assertEqual(calls["GetBucketPolicy removed"]["result"], "")
        self.assertEqual(calls["GetBucketVersioning enabled"]["result"], "Enabled")
        self.assertEqual(calls["GetBucketVersioning suspended"]["result"], "Suspended")
        refused = {"SetBucketLifecycle": (400, "MalformedXML"),
                   "GetBucketLifecycle": (404, "NoSuchBucketLifecyclePolicy"),
                   "GetBucketLifecycle removed": (404, "NoSuchBucketLifecyclePolicy")}
        for name, (status, code) in refused.items():
            self.assertEqual((calls[name]["ok"], calls[name]["status"], calls[name]["code"]), (False, status, code),
                             calls[name])
        for name in ["SetBucketTagging", "GetBucketTagging", "RemoveBucketTagging", "SetBucketReplication",
                     "GetBucketReplication", "RemoveBucketReplication", "RemoveAllBucketNotification",
                     "GetBucketNotification"]:
            self.assertEqual((calls[name]["ok"], calls[name]["status"], calls[name]["code"]),
                             (False, 501, "NotImplemented"), calls[name])


if __name__ == "__main__":
    fx.main("PROBE")
