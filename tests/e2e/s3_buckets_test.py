"""Buckets over S3 against the real binary with a filesystem region as the
default virtual region: awscli, boto3, s3cmd and rclone make, list, locate
and remove buckets; policies, versioning and lifecycle rules are set, read
back and refused when malformed.

Usage: s3_buckets_test.py <vorerero binary>. Needs VORERERO_TEST_PG and
VORERERO_TEST_PGPORT (scripts/test.sh) and the tools of s3fixture."""
import json
import re
import shutil
import unittest

import s3fixture as fx

S3NS = "http://s3.amazonaws.com/doc/2006-03-01/"


def code_of(body):
    m = re.search(rb"<Code>([^<]+)</Code>", body)
    return m.group(1).decode() if m else body.decode(errors="replace")


def listed(s3):
    status, _, body = s3.signed("GET", "/")
    assert status == 200, body
    return re.findall(r"<Name>([^<]+)</Name>", body.decode())


class Buckets(fx.S3TestCase):

    def test_awscli_make_locate_and_list(self):
        r = self.s3.aws("s3", "mb", "s3://cli-bucket")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.s3.aws("s3api", "head-bucket", "--bucket", "cli-bucket")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.s3.aws("s3api", "get-bucket-location", "--bucket", "cli-bucket")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["LocationConstraint"], fx.REGION)
        r = self.s3.aws("s3", "ls")
        self.assertIn("cli-bucket", r.stdout, r.stderr)

    def test_boto3_s3cmd_and_rclone_make_and_list(self):
        c = self.s3.boto3()
        c.create_bucket(Bucket="boto-bucket")
        self.assertIn("boto-bucket", [b["Name"] for b in c.list_buckets()["Buckets"]])
        c.head_bucket(Bucket="boto-bucket")
        r = self.s3.s3cmd("mb", "s3://s3cmd-bucket")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = self.s3.s3cmd("ls")
        self.assertIn("s3://s3cmd-bucket", r.stdout, r.stderr)
        if shutil.which("rclone") is None:
            self.skipTest("rclone is not installed")
        r = self.s3.rclone("mkdir", "vr:rclone-bucket")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.s3.rclone("lsd", "vr:")
        self.assertIn("rclone-bucket", r.stdout, r.stderr)

    def test_removal_by_every_client(self):
        self.assertEqual(self.s3.signed("PUT", "/rm-empty")[0], 200)
        status, _, body = self.s3.signed("DELETE", "/rm-empty")
        self.assertEqual(status, 204, body)
        self.assertNotIn("rm-empty", listed(self.s3))
        status, _, body = self.s3.signed("DELETE", "/rm-empty")
        self.assertEqual((status, code_of(body)), (404, "NoSuchBucket"))
        for make, remove, name in (
                (lambda n: self.s3.aws("s3", "mb", f"s3://{n}"), lambda n: self.s3.aws("s3", "rb", f"s3://{n}"),
                 "rm-cli"),
                (lambda n: self.s3.s3cmd("mb", f"s3://{n}"), lambda n: self.s3.s3cmd("rb", f"s3://{n}"), "rm-s3cmd"),
                (lambda n: self.s3.rclone("mkdir", f"vr:{n}"), lambda n: self.s3.rclone("rmdir", f"vr:{n}"),
                 "rm-rclone")):
            if name == "rm-rclone" and shutil.which("rclone") is None:
                continue
            self.assertEqual(make(name).returncode, 0, name)
            r = remove(name)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertNotIn(name, listed(self.s3))
        c = self.s3.boto3()
        c.create_bucket(Bucket="rm-boto")
        c.delete_bucket(Bucket="rm-boto")
        self.assertNotIn("rm-boto", listed(self.s3))

    def test_listing_is_sorted_with_creation_dates_and_an_empty_owner(self):
        for name in ("list-c", "list-a", "list-b"):
            self.assertEqual(self.s3.signed("PUT", "/" + name)[0], 200)
        status, headers, body = self.s3.signed("GET", "/")
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["Content-Type"], "application/xml")
        names = [n for n in re.findall(r"<Name>([^<]+)</Name>", body.decode()) if n.startswith("list-")]
        self.assertEqual(names, ["list-a", "list-b", "list-c"])
        self.assertRegex(body.decode(), r"<CreationDate>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z</CreationDate>")
        self.assertNotIn("<Region>", body.decode())
        self.assertIn("<DisplayName></DisplayName></Owner>", body.decode())

    def test_bucket_creation_requests(self):
        cases = [
            # name, path, body, status, code or Location header
            ("empty body", "/make-empty/", b"", 200, "/make-empty"),
            ("named default region", "/make-named",
             f"<CreateBucketConfiguration><LocationConstraint>{fx.REGION}</LocationConstraint>"
             "</CreateBucketConfiguration>".encode(), 200, "/make-named"),
            ("unknown region", "/make-nowhere",
             b"<CreateBucketConfiguration><LocationConstraint>nowhere-1</LocationConstraint>"
             b"</CreateBucketConfiguration>", 400, "InvalidLocationConstraint"),
            ("plain text", "/make-text", b"make me a bucket", 400, "MalformedXML"),
            ("taken", "/make-empty", b"", 409, "BucketAlreadyOwnedByYou"),
            ("invalid name", "/Make_Invalid", b"", 400, "InvalidBucketName"),
        ]
        for name, path, body, status, want in cases:
            got, headers, reply = self.s3.signed("PUT", path, body)
            self.assertEqual(got, status, f"{name}: {reply}")
            if status == 200:
                self.assertEqual(headers["Location"], want, name)
                self.assertEqual(reply, b"", name)
            else:
                self.assertEqual(code_of(reply), want, name)
        names = listed(self.s3)
        self.assertIn("make-empty", names)
        self.assertIn("make-named", names)
        self.assertNotIn("make-nowhere", names)
        self.assertNotIn("make-text", names)

    def test_missing_bucket_answers_by_caller(self):
        self.assertEqual(self.s3.signed("HEAD", "/no-such-bucket")[0], 404)
        self.assertEqual(self.s3.anonymous("HEAD", "/no-such-bucket")[0], 403)
        status, _, body = self.s3.signed("GET", "/no-such-bucket?location")
        self.assertEqual((status, code_of(body)), (404, "NoSuchBucket"))
        status, _, body = self.s3.signed("DELETE", "/no-such-bucket")
        self.assertEqual((status, code_of(body)), (404, "NoSuchBucket"))

    def test_location_document(self):
        self.assertEqual(self.s3.signed("PUT", "/located")[0], 200)
        status, _, body = self.s3.signed("GET", "/located?location")
        self.assertEqual(status, 200, body)
        self.assertTrue(body.decode().endswith(
            f'<LocationConstraint xmlns="{S3NS}">{fx.REGION}</LocationConstraint>'), body)


def policy_for(bucket, resource=None, version="2012-10-17", action="s3:ListBucket"):
    statement = {"Effect": "Allow", "Principal": {"AWS": ["*"]}, "Action": [action],
                 "Resource": [resource or f"arn:aws:s3:::{bucket}"]}
    doc = {"Statement": [statement]}
    if version:
        doc["Version"] = version
    return json.dumps(doc)


class Policies(fx.S3TestCase):

    def test_awscli_set_read_and_delete(self):
        self.assertEqual(self.s3.signed("PUT", "/pol-cli")[0], 200)
        r = self.s3.aws("s3api", "get-bucket-policy", "--bucket", "pol-cli")
        self.assertIn("NoSuchBucketPolicy", r.stderr)
        r = self.s3.aws("s3api", "put-bucket-policy", "--bucket", "pol-cli", "--policy", policy_for("pol-cli"))
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.s3.aws("s3api", "get-bucket-policy", "--bucket", "pol-cli")
        self.assertEqual(r.returncode, 0, r.stderr)
        got = json.loads(json.loads(r.stdout)["Policy"])
        self.assertEqual(got["Version"], "2012-10-17")
        self.assertEqual(got["Statement"][0]["Resource"], ["arn:aws:s3:::pol-cli"])
        r = self.s3.aws("s3api", "delete-bucket-policy", "--bucket", "pol-cli")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.s3.aws("s3api", "get-bucket-policy", "--bucket", "pol-cli")
        self.assertIn("NoSuchBucketPolicy", r.stderr)
        r = self.s3.aws("s3api", "delete-bucket-policy", "--bucket", "pol-cli")
        self.assertIn("NoSuchBucketPolicy", r.stderr)

    def test_malformed_uploads_store_nothing(self):
        self.assertEqual(self.s3.signed("PUT", "/pol-bad")[0], 200)
        good = policy_for("pol-bad")
        exact = good[:-1] + " " * (20480 - len(good)) + "}"
        cases = [
            ("other bucket's resource", policy_for("pol-bad", resource="arn:aws:s3:::someone-else"), 400,
             "MalformedPolicy"),
            ("no Version", policy_for("pol-bad", version=None), 400, "MalformedPolicy"),
            ("not JSON", "allow everyone", 400, "MalformedPolicy"),
            ("unknown member", good[:-1] + ', "Extra": 1}', 400, "MalformedPolicy"),
            ("20481 bytes", exact + " ", 400, "EntityTooLarge"),
            ("empty", "", 411, "MissingContentLength"),
        ]
        for name, text, status, code in cases:
            got, _, body = self.s3.signed("PUT", "/pol-bad?policy", text.encode())
            self.assertEqual((got, code_of(body)), (status, code), name)
            got, _, body = self.s3.signed("GET", "/pol-bad?policy")
            self.assertEqual(code_of(body), "NoSuchBucketPolicy", name)
        # Exactly the limit is read and parsed.
        self.assertEqual(len(exact), 20480)
        got, _, body = self.s3.signed("PUT", "/pol-bad?policy", exact.encode())
        self.assertEqual(got, 204, body)

    def test_anonymous_head_by_policy(self):
        self.assertEqual(self.s3.signed("PUT", "/pol-anon")[0], 200)
        self.assertEqual(self.s3.anonymous("HEAD", "/pol-anon")[0], 403)
        got, _, body = self.s3.signed("PUT", "/pol-anon?policy", policy_for("pol-anon").encode())
        self.assertEqual(got, 204, body)
        self.assertEqual(self.s3.anonymous("HEAD", "/pol-anon")[0], 200)

    def test_anonymous_head_of_a_retired_bucket(self):
        self.assertEqual(self.s3.signed("PUT", "/pol-gone")[0], 200)
        got, _, body = self.s3.signed("PUT", "/pol-gone?policy", policy_for("pol-gone").encode())
        self.assertEqual(got, 204, body)
        self.assertEqual(self.s3.signed("DELETE", "/pol-gone")[0], 204)
        # Retired: the stored policy still lets the anonymous caller in,
        # who learns nothing about the bucket.
        self.assertEqual(self.s3.anonymous("HEAD", "/pol-gone")[0], 403)
        self.assertEqual(self.s3.signed("HEAD", "/pol-gone")[0], 404)


class Versioning(fx.S3TestCase):

    def test_states_and_refused_documents(self):
        self.assertEqual(self.s3.signed("PUT", "/ver-bucket")[0], 200)
        status, headers, body = self.s3.signed("GET", "/ver-bucket?versioning")
        self.assertEqual(status, 200, body)
        self.assertTrue(body.decode().endswith(f'<VersioningConfiguration xmlns="{S3NS}"></VersioningConfiguration>'),
                        body)
        r = self.s3.aws("s3api", "put-bucket-versioning", "--bucket", "ver-bucket", "--versioning-configuration",
                        "Status=Suspended")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.s3.aws("s3api", "get-bucket-versioning", "--bucket", "ver-bucket")
        self.assertEqual(json.loads(r.stdout)["Status"], "Suspended", r.stderr)
        r = self.s3.aws("s3api", "put-bucket-versioning", "--bucket", "ver-bucket", "--versioning-configuration",
                        "Status=Enabled")
        self.assertEqual(r.returncode, 0, r.stderr)

        def doc(status):
            return f'<VersioningConfiguration xmlns="{S3NS}"><Status>{status}</Status></VersioningConfiguration>'

        cases = [
            ("Disabled", doc("Disabled").encode(), 400, "MalformedXML"),
            ("lower case", doc("enabled").encode(), 400, "MalformedXML"),
            ("no status", b"<VersioningConfiguration/>", 400, "MalformedXML"),
            ("other root", b"<Versioning><Status>Enabled</Status></Versioning>", 400, "MalformedXML"),
            ("not XML", b"enable it", 400, "MalformedXML"),
            ("empty", b"", 411, "MissingContentLength"),
        ]
        for name, body, status, code in cases:
            got, _, reply = self.s3.signed("PUT", "/ver-bucket?versioning", body)
            self.assertEqual((got, code_of(reply)), (status, code), name)
        r = self.s3.aws("s3api", "get-bucket-versioning", "--bucket", "ver-bucket")
        self.assertEqual(json.loads(r.stdout)["Status"], "Enabled", r.stderr)
        status, _, body = self.s3.signed("GET", "/no-such-bucket?versioning")
        self.assertEqual((status, code_of(body)), (404, "NoSuchBucket"))


class Lifecycle(fx.S3TestCase):

    def test_abort_rules_only(self):
        c = self.s3.boto3()
        c.create_bucket(Bucket="life-bucket")
        import botocore.exceptions

        def code(f):
            try:
                f()
                return "OK"
            except botocore.exceptions.ClientError as e:
                return e.response["Error"]["Code"]

        self.assertEqual(code(lambda: c.get_bucket_lifecycle_configuration(Bucket="life-bucket")),
                         "NoSuchBucketLifecyclePolicy")
        # Actions the gateway does not carry out are refused as not implemented.
        for action in ({"Expiration": {"Days": 3}}, {"Transitions": [{"Days": 3, "StorageClass": "GLACIER"}]},
                       {"NoncurrentVersionExpiration": {"NoncurrentDays": 3}}):
            rule = {"ID": "x", "Status": "Enabled", **action}
            self.assertEqual(code(lambda: c.put_bucket_lifecycle_configuration(
                Bucket="life-bucket", LifecycleConfiguration={"Rules": [rule]})), "NotImplemented", action)
        self.assertEqual(code(lambda: c.get_bucket_lifecycle_configuration(Bucket="life-bucket")),
                         "NoSuchBucketLifecyclePolicy")
        status, _, body = self.s3.signed("PUT", "/life-bucket?lifecycle", b"<LifecycleConfiguration><Rule>")
        self.assertEqual((status, code_of(body)), (400, "MalformedXML"))
        abort = {"Rules": [{"ID": "tidy", "Status": "Enabled",
                            "AbortIncompleteMultipartUpload": {"DaysAfterInitiation": 7}}]}
        c.put_bucket_lifecycle_configuration(Bucket="life-bucket", LifecycleConfiguration=abort)
        got = c.get_bucket_lifecycle_configuration(Bucket="life-bucket")
        self.assertEqual(got["ResponseMetadata"]["HTTPHeaders"]["content-type"], "application/xml")
        self.assertEqual(got["Rules"][0]["ID"], "tidy")
        self.assertEqual(got["Rules"][0]["AbortIncompleteMultipartUpload"], {"DaysAfterInitiation": 7})
        status, _, body = self.s3.signed("GET", "/life-bucket?lifecycle")
        self.assertFalse(body.startswith(b"<?xml"), body)
        c.delete_bucket_lifecycle(Bucket="life-bucket")
        self.assertEqual(code(lambda: c.get_bucket_lifecycle_configuration(Bucket="life-bucket")),
                         "NoSuchBucketLifecyclePolicy")
        status, _, body = self.s3.signed("PUT", "/life-bucket?lifecycle", b"")
        self.assertEqual((status, code_of(body)), (411, "MissingContentLength"))


if __name__ == "__main__":
    fx.main()
