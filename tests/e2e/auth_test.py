"""Request authentication against the running binary: users and keys seeded
into the IAM tables (iam_seed), then awscli, boto3, s3cmd (V2 and V4) and
curl --aws-sigv4 sign requests. The S3 handlers come later, so a request
that passes authentication meets the handlers (or, listing the
buckets, the refusal of a user without rights); one that does not
gets its S3 error code first.

Usage: auth_test.py <vorerero binary> <iam_seed binary>. Needs
VORERERO_TEST_PG and VORERERO_TEST_PGPORT (scripts/test.sh sets them)."""
import datetime
import re
import signal
import subprocess
import tempfile
import time

import s3fixture as fx
import server_test as st

SEED = None
KEY, SECRET = "E2EUSERKEY000001", "e2e-user-secret-key-0001"
# The administrator may do anything: its requests reach the handlers, which
# answer NoSuchBucket for the bucket "b" that does not exist.
ADMIN, ADMIN_SECRET = fx.ADMIN_KEY, fx.ADMIN_SECRET
INACTIVE = "E2EINACTIVE00001"


def code_of(text):
    m = re.search(r"<Code>([^<]+)</Code>", text) or re.search(r"\(([A-Za-z]+)\)", text)
    return m.group(1) if m else text


def expiry_of(url):
    """The instant (seconds since the epoch) a presigned URL expires, V2 or V4."""
    v2 = re.search(r"[?&]Expires=(\d+)", url)
    if v2:
        return int(v2.group(1))
    signed = re.search(r"X-Amz-Date=(\d{8}T\d{6}Z)", url).group(1)
    lifetime = int(re.search(r"X-Amz-Expires=(\d+)", url).group(1))
    at = datetime.datetime.strptime(signed, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
    return at.timestamp() + lifetime


class Authentication(st.WithDatabase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = st.Running(cls.props, cls.dir.name)
        cls.base = f"http://127.0.0.1:{cls.server.port}"
        for args in (["alice", KEY, SECRET], ["bob", INACTIVE, SECRET, "Inactive"], ["admin", ADMIN, ADMIN_SECRET]):
            r = subprocess.run([SEED, cls.props] + args, capture_output=True, text=True, timeout=60,
                               env=st.clean_env())
            assert r.returncode == 0, r.stderr
        subprocess.run(["psql", "-q", "-v", "ON_ERROR_STOP=1", cls.db.url.replace("?sslmode=disable", ""), "-c",
                        "INSERT INTO virtual_regions (id, name, state, restricted, data_shards, parity_shards, "
                        "performance_profile, discard_data_shards, is_default) VALUES (gen_random_uuid(), "
                        "'us-east-1', 'active', false, 1, 0, 'x', false, true)"], check=True,
                       stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop(signal.SIGTERM)
        super().tearDownClass()

    def aws(self, *args, key=KEY, secret=SECRET, region="us-east-1"):
        env = st.clean_env(AWS_ACCESS_KEY_ID=key, AWS_SECRET_ACCESS_KEY=secret, AWS_CONFIG_FILE="/dev/null",
                           AWS_SHARED_CREDENTIALS_FILE="/dev/null", AWS_MAX_ATTEMPTS="1")
        return subprocess.run(["aws", "--endpoint-url", self.base, "--region", region] + list(args),
                              capture_output=True, text=True, timeout=60, env=env)

    def test_awscli_outcomes(self):
        cases = [
            ("good key, no rights", {}, "AccessDenied"),
            ("wrong secret", {"secret": "not-the-secret-key"}, "SignatureDoesNotMatch"),
            ("unknown key", {"key": "E2ENOSUCHKEY0001"}, "InvalidAccessKeyId"),
            ("inactive key", {"key": INACTIVE}, "InvalidAccessKeyId"),
            ("short key", {"key": "SHORTKEY"}, "AccessDenied"),
        ]
        for name, kw, want in cases:
            r = self.aws("s3api", "list-buckets", **kw)
            self.assertEqual(code_of(r.stderr), want, f"{name}: {r.stderr}")
        # Signed for a region that is no virtual region: the reply names the
        # default one, to which awscli then redirects by itself.
        reply = st.curl("--aws-sigv4", "aws:amz:eu-west-9:s3", "--user", f"{KEY}:{SECRET}", self.base + "/b/k")
        self.assertIn("<Code>AuthorizationHeaderMalformed</Code>", reply)
        self.assertIn("expecting &#39;us-east-1&#39;</Message>", reply)
        self.assertIn("<Region>us-east-1</Region>", reply)
        r = self.aws("s3api", "get-object", "--bucket", "b", "--key", "k", "/dev/null", region="eu-west-9",
                     key=ADMIN, secret=ADMIN_SECRET)
        self.assertEqual(code_of(r.stderr), "NoSuchBucket", r.stderr)
        r = self.aws("s3api", "get-object", "--bucket", "b", "--key", "k", "/dev/null", key=ADMIN,
                     secret=ADMIN_SECRET)
        self.assertEqual(code_of(r.stderr), "NoSuchBucket", r.stderr)

    def test_awscli_signed_upload_passes_authentication(self):
        with tempfile.NamedTemporaryFile() as f:
            f.write(b"x" * 100000)
            f.flush()
            r = self.aws("s3api", "put-object", "--bucket", "b", "--key", "k", "--body", f.name, key=ADMIN,
                         secret=ADMIN_SECRET)
            self.assertEqual(code_of(r.stderr), "NoSuchBucket", r.stderr)

    def test_presigned_urls_until_they_expire(self):
        # Long enough for awscli to start and curl to ask on a loaded machine;
        # the wait then runs to the URL's own expiry.
        r = self.aws("s3", "presign", "s3://b/k", "--expires-in", "15", key=ADMIN, secret=ADMIN_SECRET)
        self.assertEqual(r.returncode, 0, r.stderr)
        url = r.stdout.strip()
        self.assertIn("NoSuchBucket", st.curl(url))
        # awscli presigns V2 (Signature=) or V4 (X-Amz-Signature=): one character of it changed.
        tampered = re.sub(r"(Signature=)(.)", lambda m: m.group(1) + ("B" if m.group(2) != "B" else "C"), url, count=1)
        self.assertNotEqual(tampered, url)
        self.assertIn("<Code>SignatureDoesNotMatch</Code>", st.curl(tampered))
        time.sleep(max(0.0, expiry_of(url) + 1.5 - time.time()))
        self.assertIn("<Code>AccessDenied</Code>", st.curl(url))
        self.assertIn("Request has expired", st.curl(url))

    def test_boto3(self):
        script = f"""
import boto3, botocore, time, urllib.request, urllib.error
def client(key, secret, sig):
    return boto3.client("s3", endpoint_url="{self.base}", region_name="us-east-1", aws_access_key_id=key,
                        aws_secret_access_key=secret,
                        config=botocore.config.Config(signature_version=sig, retries={{"max_attempts": 1}},
                                                      s3={{"addressing_style": "path"}}))
def code(f):
    try:
        f()
        return "OK"
    except botocore.exceptions.ClientError as e:
        return e.response["Error"]["Code"]
c = client("{KEY}", "{SECRET}", "s3v4")
print("v4", code(lambda: c.list_buckets()))
c = client("{ADMIN}", "{ADMIN_SECRET}", "s3v4")
print("put", code(lambda: c.put_object(Bucket="b", Key="k", Body=b"data")))
print("bad", code(lambda: client("{KEY}", "wrong-secret-key-000", "s3v4").list_buckets()))
print("inactive", code(lambda: client("{INACTIVE}", "{SECRET}", "s3v4").list_buckets()))
def fetch(url):
    try:
        urllib.request.urlopen(url, timeout=20)
        return "OK"
    except urllib.error.HTTPError as e:
        body = e.read().decode()
        return body[body.find("<Code>") + 6:body.find("</Code>")]
url = c.generate_presigned_url("get_object", Params={{"Bucket": "b", "Key": "k"}}, ExpiresIn=2)
print("presigned", fetch(url))
v2 = client("{ADMIN}", "{ADMIN_SECRET}", "s3")
url2 = v2.generate_presigned_url("get_object", Params={{"Bucket": "b", "Key": "k"}}, ExpiresIn=2)
print("presigned-v2", fetch(url2))
time.sleep(3.5)
print("expired", fetch(url))
print("expired-v2", fetch(url2))
"""
        r = subprocess.run(["/usr/bin/python3", "-c", script], capture_output=True, text=True, timeout=120,
                           env=st.clean_env())
        self.assertEqual(r.returncode, 0, r.stderr)
        got = dict(line.split(" ", 1) for line in r.stdout.split("\n") if line)
        self.assertEqual(got, {"v4": "AccessDenied", "put": "NoSuchBucket", "bad": "SignatureDoesNotMatch",
                               "inactive": "InvalidAccessKeyId", "presigned": "NoSuchBucket",
                               "presigned-v2": "NoSuchBucket", "expired": "AccessDenied",
                               "expired-v2": "AccessDenied"})

    def s3cmd(self, *args, v2=False, secret=SECRET):
        host = f"127.0.0.1:{self.server.port}"
        with tempfile.NamedTemporaryFile("w", suffix=".cfg") as cfg:
            cfg.write(f"[default]\naccess_key = {KEY}\nsecret_key = {secret}\nhost_base = {host}\n"
                      f"host_bucket = {host}\nuse_https = False\nsignature_v2 = {v2}\nbucket_location = us-east-1\n")
            cfg.flush()
            return subprocess.run(["s3cmd", "-c", cfg.name, "--no-check-md5"] + list(args), capture_output=True,
                                  text=True, timeout=60, env=st.clean_env())

    def test_s3cmd_v2_and_v4(self):
        for v2 in (False, True):
            r = self.s3cmd("ls", v2=v2)
            self.assertIn("AccessDenied", r.stdout + r.stderr, f"v2={v2}")
            r = self.s3cmd("ls", v2=v2, secret="not-the-secret-key")
            self.assertIn("SignatureDoesNotMatch", r.stdout + r.stderr, f"v2={v2}")

    def test_curl_aws_sigv4(self):
        reply = st.curl("--aws-sigv4", "aws:amz:us-east-1:s3", "--user", f"{KEY}:{SECRET}", self.base + "/")
        self.assertIn("<Code>AccessDenied</Code>", reply)
        reply = st.curl("--aws-sigv4", "aws:amz:us-east-1:s3", "--user", f"{KEY}:wrong-secret-key-00",
                        self.base + "/")
        self.assertIn("<Code>SignatureDoesNotMatch</Code>", reply)

    def test_skewed_clock(self):
        # A V4 header dated an hour ago: the request-time check refuses it.
        env = st.clean_env()
        script = f"""
import datetime, hashlib, hmac, urllib.request, urllib.error
t = datetime.datetime.utcnow() - datetime.timedelta(hours=1)
amz, day = t.strftime("%Y%m%dT%H%M%SZ"), t.strftime("%Y%m%d")
host = "127.0.0.1:{self.server.port}"
empty = hashlib.sha256(b"").hexdigest()
canon = "GET\\n/\\n\\nhost:" + host + "\\nx-amz-content-sha256:" + empty + "\\nx-amz-date:" + amz + "\\n\\nhost;x-amz-content-sha256;x-amz-date\\n" + empty
scope = day + "/us-east-1/s3/aws4_request"
sts = "AWS4-HMAC-SHA256\\n" + amz + "\\n" + scope + "\\n" + hashlib.sha256(canon.encode()).hexdigest()
k = ("AWS4{SECRET}").encode()
for part in (day, "us-east-1", "s3", "aws4_request"):
    k = hmac.new(k, part.encode(), hashlib.sha256).digest()
sig = hmac.new(k, sts.encode(), hashlib.sha256).hexdigest()
req = urllib.request.Request("http://" + host + "/", headers={{"x-amz-date": amz, "x-amz-content-sha256": empty,
    "Authorization": "AWS4-HMAC-SHA256 Credential={KEY}/" + scope + ",SignedHeaders=host;x-amz-content-sha256;x-amz-date,Signature=" + sig}})
try:
    urllib.request.urlopen(req, timeout=20)
except urllib.error.HTTPError as e:
    body = e.read().decode()
    print(body[body.find("<Code>") + 6:body.find("</Code>")])
"""
        r = subprocess.run(["/usr/bin/python3", "-c", script], capture_output=True, text=True, timeout=60, env=env)
        self.assertEqual(r.stdout.strip(), "RequestTimeTooSkewed", r.stderr)


if __name__ == "__main__":
    fx.main("SEED")
