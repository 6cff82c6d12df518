"""Hostile requests against the real binary: names that would reach another
object than the one authorized (NUL, bytes that are not UTF-8, keys past
1024 bytes, CR and LF), parameters and headers given twice so that the
decision sees another value than the handler uses, a presigned V2 URL
valid for decades, and an anonymous bucket creation whose body, read before
the decision, is larger than an anonymous caller may send. Anonymous callers meet bucket policies, a user made in
the IAM tables meets its identity policy; each request gets its S3 status
and code, and nothing stored changes.

Usage: s3_hostile_test.py <vorerero binary>. Needs
VORERERO_TEST_PG and VORERERO_TEST_PGPORT (scripts/test.sh)."""
import base64
import calendar
import hashlib
import json
import socket
import subprocess
import time
import urllib.parse

import s3fixture as fx

OPEN, PICKY, IDENTITY = "nulb", "pubb", "idb"
USER, USER_KEY, USER_SECRET = "eve", "E2EHOSTILEKEY001", "e2e-hostile-secret-0001"
SECRET_BYTES = b"protected bytes, never to change"
STORED = {"protected.txt": SECRET_BYTES, "secret.txt": b"secret", "pub/a.jpg": b"jpeg", "line": b"line bytes",
          "public/p1": b"p1", "private/x": b"x"}


def error_code(body):
    text = body.decode(errors="replace")
    start, end = text.find("<Code>"), text.find("</Code>")
    return text[start + 6:end] if start >= 0 and end > start else ""


def statement(effect, actions, resources, condition=None, principal=True):
    s = {"Effect": effect, "Action": actions, "Resource": [f"arn:aws:s3:::{r}" for r in resources]}
    if principal:
        s["Principal"] = {"AWS": ["*"]}
    if condition:
        s["Condition"] = condition
    return s


def document(*statements):
    return json.dumps({"Version": "2012-10-17", "Statement": list(statements)})




def long_key(n):
    """A key of n bytes whose path components stay short."""
    return (("d" * 200 + "/") * (n // 201))[:n - n % 201] + "k" * (n % 201)


PUBLIC_PREFIX = {"StringEquals": {"s3:prefix": "public/"}}


def open_rules(bucket, principal=True):
    """Objects may be read, written and deleted, except protected.txt; the
    bucket may be listed under public/ only."""
    return [statement("Allow", ["s3:GetObject", "s3:PutObject", "s3:DeleteObject"], [f"{bucket}/*"],
                      principal=principal),
            statement("Deny", ["s3:GetObject", "s3:PutObject", "s3:DeleteObject"], [f"{bucket}/protected.txt"], principal=principal),
            statement("Allow", ["s3:ListBucket"], [bucket], PUBLIC_PREFIX, principal=principal)]


class HostileRequests(fx.S3TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        s3 = cls.s3
        for bucket in (OPEN, PICKY, IDENTITY):
            assert s3.signed("PUT", f"/{bucket}")[0] == 200
            for key, data in STORED.items():
                assert s3.signed("PUT", f"/{bucket}/{key}", data)[0] == 200
        picky = document(statement("Allow", ["s3:GetObject"], [f"{PICKY}/pub/*.jpg"]))
        for bucket, policy in ((OPEN, document(*open_rules(OPEN))), (PICKY, picky)):
            status, _, body = s3.signed("PUT", f"/{bucket}?policy", policy.encode())
            assert status == 204, body
        # The user's rights come from an inline identity policy alone.
        fx.seed("VORERERO_TEST_IAM_SEED", s3.props, USER, USER_KEY, USER_SECRET)
        policy = document(*open_rules(IDENTITY, principal=False)).replace("'", "''")
        subprocess.run(["psql", "-q", "-v", "ON_ERROR_STOP=1", s3.db.url, "-c",
                        "INSERT INTO iam_user_policies (user_id, name, policy, size) SELECT id, 'hostile', "
                        f"'{policy}'::jsonb, {len(policy)} FROM iam_users WHERE name = '{USER}'"],
                       check=True, stdout=subprocess.DEVNULL)

    def anonymous(self, method, path, body=None, headers=None):
        return self.s3.anonymous(method, path, body, headers)

    def user(self, method, path, body=b"", headers=None):
        return self.s3.signed(method, path, body, headers, key=USER_KEY, secret=USER_SECRET)

    def keys(self, bucket):
        status, _, body = self.s3.signed("GET", f"/{bucket}?list-type=2&encoding-type=url")
        self.assertEqual(status, 200, body)
        text = body.decode()
        return {urllib.parse.unquote(part.split("</Key>")[0]) for part in text.split("<Key>")[1:]}

    def assertUnchanged(self, bucket, extra=()):
        self.assertEqual(self.keys(bucket), set(STORED) | set(extra), bucket)
        for key, data in STORED.items():
            status, _, body = self.s3.signed("GET", f"/{bucket}/{key}")
            self.assertEqual((status, body), (200, data), f"{bucket}/{key}")

    def check(self, cases):
        for name, send, want_status, want_code in cases:
            status, _, body = send()
            self.assertEqual((status, error_code(body)), (want_status, want_code), f"{name}: {body[:300]}")

    def test_names_that_would_reach_another_object(self):
        delete_long = f"<Delete><Object><Key>{long_key(1025)}</Key></Object></Delete>".encode()
        md5 = {"Content-MD5": base64.b64encode(hashlib.md5(delete_long).digest()).decode()}
        a = self.anonymous
        cases = [
            # Only pub/*.jpg may be read: the NUL must not end the name at secret.txt.
            ("GET past an allowed suffix", lambda: a("GET", f"/{PICKY}/pub/secret.txt%00.jpg"), 400,
             "InvalidArgument"),
            ("GET NUL key", lambda: a("GET", f"/{OPEN}/protected.txt%00"), 400, "InvalidArgument"),
            ("HEAD NUL key", lambda: a("HEAD", f"/{OPEN}/protected.txt%00"), 400, ""),
            ("PUT overwrite", lambda: a("PUT", f"/{OPEN}/protected.txt%00", b"overwritten"), 400,
             "InvalidArgument"),
            ("DELETE NUL key", lambda: a("DELETE", f"/{OPEN}/protected.txt%00"), 400, "InvalidArgument"),
            ("copy from NUL key", lambda: a("PUT", f"/{OPEN}/copied", b"",
                                            {"X-Amz-Copy-Source": f"{OPEN}/protected.txt%00"}), 400,
             "InvalidArgument"),
            ("copy from NUL bucket", lambda: a("PUT", f"/{OPEN}/copied", b"",
                                               {"X-Amz-Copy-Source": f"{OPEN}%00zz/protected.txt"}), 400,
             "InvalidBucketName"),
            ("NUL bucket", lambda: a("GET", f"/{OPEN}%00zz/protected.txt"), 400, "InvalidBucketName"),
            ("invalid UTF-8 key", lambda: a("PUT", f"/{OPEN}/bad%FF%FE", b"x"), 400, "InvalidArgument"),
            ("invalid UTF-8 bucket", lambda: a("GET", f"/{OPEN}%FF/line"), 400, "InvalidBucketName"),
            ("1025-byte key", lambda: a("PUT", f"/{OPEN}/{long_key(1025)}", b"x"), 400, "KeyTooLongError"),
            ("5000-byte key", lambda: a("PUT", f"/{OPEN}/{long_key(5000)}", b"x"), 400, "KeyTooLongError"),
            ("1025-byte multi-delete key", lambda: a("POST", f"/{OPEN}?delete", delete_long, md5), 400,
             "KeyTooLongError"),
            ("NUL prefix", lambda: a("GET", f"/{OPEN}?list-type=2&prefix=public/%00"), 400, "InvalidArgument"),
            ("NUL start-after", lambda: a("GET", f"/{OPEN}?list-type=2&prefix=public/&start-after=%00"), 400,
             "InvalidArgument"),
            ("NUL upload id", lambda: a("GET", f"/{OPEN}/line?uploadId=%00"), 400, "InvalidArgument"),
            # The controls: the names as they are get what the policy says.
            ("GET denied key", lambda: a("GET", f"/{OPEN}/protected.txt"), 403, "AccessDenied"),
            ("GET other .jpg", lambda: a("GET", f"/{PICKY}/pub/secret.txt"), 403, "AccessDenied"),
            ("1024-byte key", lambda: a("PUT", f"/{OPEN}/{long_key(1024)}", b"x"), 200, ""),
        ]
        self.check(cases)
        self.assertEqual(self.s3.signed("DELETE", f"/{OPEN}/{long_key(1024)}")[0], 204)
        for bucket in (OPEN, PICKY):
            self.assertUnchanged(bucket)

    def test_identity_policy_meets_the_same_refusals(self):
        u = self.user
        cases = [
            ("GET NUL key", lambda: u("GET", f"/{IDENTITY}/protected.txt%00"), 400, "InvalidArgument"),
            ("PUT overwrite", lambda: u("PUT", f"/{IDENTITY}/protected.txt%00", b"overwritten"), 400,
             "InvalidArgument"),
            ("DELETE NUL key", lambda: u("DELETE", f"/{IDENTITY}/protected.txt%00"), 400, "InvalidArgument"),
            ("copy from NUL key", lambda: u("PUT", f"/{IDENTITY}/copied", b"",
                                            {"X-Amz-Copy-Source": f"{IDENTITY}/protected.txt%00"}), 400,
             "InvalidArgument"),
            ("GET denied key", lambda: u("GET", f"/{IDENTITY}/protected.txt"), 403, "AccessDenied"),
            ("list outside public/", lambda: u("GET", f"/{IDENTITY}?list-type=2&prefix="), 403, "AccessDenied"),
            ("list public/", lambda: u("GET", f"/{IDENTITY}?list-type=2&prefix=public%2F"), 200, ""),
        ]
        self.check(cases)
        self.assertUnchanged(IDENTITY)

    def test_identity_policy_meets_repeated_parameters(self):
        status, _, body = self.user("GET", f"/{IDENTITY}?list-type=2&prefix=&prefix=public%2F")
        self.assertEqual((status, error_code(body)), (400, "InvalidArgument"), body)

    def test_one_value_decides(self):
        a = self.anonymous
        cases = [
            ("V2 repeated prefix", lambda: a("GET", f"/{OPEN}?list-type=2&prefix=&prefix=public/"), 400,
             "InvalidArgument"),
            ("V1 repeated prefix", lambda: a("GET", f"/{OPEN}?prefix=&prefix=public/"), 400, "InvalidArgument"),
            ("repeated under another escaping", lambda: a("GET", f"/{OPEN}?prefix=public/&pre%66ix="), 400,
             "InvalidArgument"),
            ("V1 listing of public/", lambda: a("GET", f"/{OPEN}?prefix=public/"), 200, ""),
            ("listing of everything", lambda: a("GET", f"/{OPEN}?list-type=2"), 403, "AccessDenied"),
        ]
        self.check(cases)
        # Two header lines of a condition's header: raw, as no client library
        # sends them.
        reply = self.raw(f"PUT /{OPEN}/copied HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                         f"X-Amz-Copy-Source: {OPEN}/line\r\nX-Amz-Copy-Source: {OPEN}/protected.txt\r\n"
                         "Connection: close\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 400"), reply)
        self.assertIn(b"<Code>InvalidArgument</Code>", reply)
        self.assertUnchanged(OPEN)

    def raw(self, head):
        """The reply to raw request bytes (str or bytes), read to the close;
        a reset after the reply (of a body left unread) ends it too."""
        with socket.create_connection(("127.0.0.1", self.s3.port), timeout=20) as sock:
            sock.sendall(head if isinstance(head, bytes) else head.encode())
            data = b""
            try:
                while chunk := sock.recv(65536):
                    data += chunk
            except ConnectionResetError:
                if not data:
                    raise
            return data

    def test_anonymous_bucket_creation_body_is_capped(self):
        # A bucket's configuration is read before the decision: an anonymous
        # caller's is refused past a few KiB, declared or chunked, without the
        # rest of it being waited for (the rest is never sent).
        cap = 64 * 1024
        config = (f"<CreateBucketConfiguration><LocationConstraint>{fx.REGION}</LocationConstraint>"
                  "</CreateBucketConfiguration>").encode()
        padded = config + b" " * cap
        head = "PUT /{} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n\r\n"
        cases = [
            ("declared 3 MiB", "anon-declared", head.format("anon-declared", f"Content-Length: {3 << 20}").encode()
             + config),
            ("declared one byte past the cap", "anon-past", head.format("anon-past", f"Content-Length: {cap + 1}")
             .encode()),
            ("chunked past the cap", "anon-chunked", head.format("anon-chunked", "Transfer-Encoding: chunked").encode()
             + f"{len(padded):x}\r\n".encode() + padded + b"\r\n"),
        ]
        for name, bucket, request in cases:
            reply = self.raw(request)
            self.assertTrue(reply.startswith(b"HTTP/1.1 400"), f"{name}: {reply[:300]}")
            self.assertIn(b"<Code>EntityTooLarge</Code>", reply, name)
            self.assertEqual(self.s3.signed("HEAD", f"/{bucket}")[0], 404, name)
        # Within the cap the policies decide, and no anonymous caller may make a bucket.
        status, _, body = self.anonymous("PUT", "/anon-small", config)
        self.assertEqual((status, error_code(body)), (403, "AccessDenied"), body)
        self.assertEqual(self.s3.signed("HEAD", "/anon-small")[0], 404)
        # A signed caller's configuration may be longer.
        status, _, body = self.s3.signed("PUT", "/signed-padded", padded)
        self.assertEqual(status, 200, body)
        self.assertEqual(self.s3.signed("HEAD", "/signed-padded")[0], 200)
        self.assertEqual(self.s3.signed("DELETE", "/signed-padded")[0], 204)

    def test_cr_and_lf_keys_are_their_own_names(self):
        a = self.anonymous
        self.assertEqual(a("PUT", f"/{OPEN}/line%0Abreak", b"lf")[0], 200)
        self.assertEqual(a("PUT", f"/{OPEN}/line%0D%0Acrlf", b"crlf")[0], 200)
        self.assertEqual(self.s3.signed("GET", f"/{OPEN}/line")[2], STORED["line"])
        self.assertEqual(a("GET", f"/{OPEN}/line%0Abreak")[2], b"lf")
        self.assertEqual(a("GET", f"/{OPEN}/line%0D%0Acrlf")[2], b"crlf")
        status, _, body = a("GET", f"/{OPEN}/line%0Aother")
        self.assertEqual((status, error_code(body)), (404, "NoSuchKey"))
        status, _, body = self.s3.signed("GET", f"/{OPEN}?list-type=2&encoding-type=url&prefix=line")
        self.assertIn(b"<Key>line%0Abreak</Key>", body)
        self.assertIn(b"<Key>line%0D%0Acrlf</Key>", body)
        self.assertEqual(self.keys(OPEN), set(STORED) | {"line\nbreak", "line\r\ncrlf"})
        for key in ("line%0Abreak", "line%0D%0Acrlf"):
            self.assertEqual(a("DELETE", f"/{OPEN}/{key}")[0], 204)
        self.assertUnchanged(OPEN)

    def test_presigned_v2_expiry_is_bounded(self):
        c = self.s3.boto3(signature_version="s3")
        year_2100 = calendar.timegm((2100, 1, 1, 0, 0, 0))
        far = c.generate_presigned_url("get_object", Params={"Bucket": OPEN, "Key": "line"},
                                       ExpiresIn=year_2100 - int(time.time()))
        self.assertIn("Expires=4102444800", far)
        status, _, body = fx.call("GET", far)
        self.assertEqual((status, error_code(body)), (403, "AccessDenied"), body)
        self.assertIn(b"604800 seconds", body)
        near = c.generate_presigned_url("get_object", Params={"Bucket": OPEN, "Key": "line"}, ExpiresIn=3600)
        self.assertEqual(fx.call("GET", near)[:3:2], (200, STORED["line"]))


if __name__ == "__main__":
    fx.main()
