"""Event-driven policies against the real binary and the test tree's
stand-in Tika server: start-up with the switches, an empty URL and the
server down; the policy endpoints of the admin API and their codes; and
objects put with awscli leaving the cache: a "*.tmp" policy's expiry is in
the registry, a PDF is stored encrypted, other objects are untouched.

Usage: edp_test.py <vorerero binary>. Needs VORERERO_TEST_PG and
VORERERO_TEST_PGPORT (scripts/test.sh)."""
import atexit
import base64
import json
import os
import subprocess
import tempfile
import time
import unittest

import s3fixture as fx

FAKE_TIKA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tika", "fake_tika.py")
# The runner polls every 15 s when idle; processing and the copy follow.
SETTLE = 150


class FakeTika:
    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", FAKE_TIKA, "--port", "0"], stdout=subprocess.PIPE,
                                     text=True)
        # Also stopped when setUpClass fails (tearDownClass then never
        # runs): a leftover server holds the test runner's output pipe open.
        atexit.register(self.stop)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "PORT":
            self.stop()
            raise AssertionError("fake Tika did not start")
        self.url = "http://127.0.0.1:%d" % int(line[1])

    def requests(self):
        return json.loads(fx.call("GET", self.url + "/_fake/requests")[2])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


def document(pid, conditions, actions, **extra):
    doc = {"id": pid, "name": pid + " policy", "created-by": "admin", "created-at": "2026-01-01T00:00:00Z",
           "conditions": conditions, "actions": actions}
    doc.update(extra)
    return json.dumps(doc)


ENCRYPT_PDF = document("pdf", [{"filetype-filter": {"filetype": ["pdf"]}}], [{"action": "encrypt"}])
EXPIRE_TMP = document("tmp", [{"filetype-filter": {"filetype": ["tmp"]}}],
                      [{"action": "expire", "arguments": {"days": 1}}])


def start_up_checks(s3):
    """Start-ups that end before serving, on the suite's database."""
    def start(*args):
        return fx.run(["--listen", f"127.0.0.1:{fx.free_port()}", "-c", s3.props] + list(args), cwd=s3.dir.name)

    both = start("--enable-edp", "--disable-edp")
    s3.startup = {"both": both}
    s3.startup["no url"] = start("--enable-edp")
    s3.startup["down"] = start("--tika-url", f"http://127.0.0.1:{fx.free_port()}")


class EventDrivenPolicies(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tika = FakeTika()
        cls.s3 = fx.S3Server(prepare=start_up_checks, args=["--tika-url", cls.tika.url])

    @classmethod
    def tearDownClass(cls):
        code, out, err = cls.s3.stop()
        cls.tika.stop()
        if code != 0:
            raise AssertionError(f"server exited {code}: {out}{err}")

    def api(self, method, path, body=None):
        status, reply = self.s3.admin(method, path, body)
        return status, json.loads(reply) if reply else None

    def test_1_start_up(self):
        r = self.s3.startup["both"]
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("can not use the --enable-edp and --disable-edp flags at the same time", r.stdout + r.stderr)
        r = self.s3.startup["no url"]
        self.assertIn("event driven policies need the URL of the tika server", r.stdout + r.stderr)
        r = self.s3.startup["down"]
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Unable to start event driven policies subsystem", r.stdout + r.stderr)
        # The switch stays on from the earlier start; this server checked
        # the stand-in's version.
        self.assertIn({"method": "GET", "path": "/version"},
                      [{"method": q["method"], "path": q["path"]} for q in self.tika.requests()])

    def test_2_endpoints(self):
        status, made = self.api("POST", "/edp", {"document": ENCRYPT_PDF, "description": "PDFs encrypted"})
        self.assertEqual(status, 201, made)
        self.assertEqual(made, {"id": "pdf", "name": "pdf policy", "description": "PDFs encrypted",
                                "created-at": "2026-01-01T00:00:00Z", "created-by": "admin"})
        self.assertEqual(self.api("POST", "/edp", {"document": EXPIRE_TMP})[0], 201)
        status, page = self.api("GET", "/edp", {"max-items": 1})
        self.assertEqual(status, 200, page)
        self.assertTrue(page["is-truncated"])
        self.assertEqual([p["id"] for p in page["policies"]], ["pdf"])
        status, rest = self.api("GET", "/edp", {"max-items": 1, "continuation-marker": page["marker"]})
        self.assertEqual([p["id"] for p in rest["policies"]], ["tmp"])
        self.assertEqual((rest["is-truncated"], rest["marker"]), (False, ""))
        status, every = self.api("GET", "/edp")
        self.assertEqual((status, len(every["policies"])), (200, 2), "no body lists like {}")
        status, got = self.api("GET", "/edp/policy/tmp")
        self.assertEqual(status, 200, got)
        self.assertEqual(json.loads(got["policy"])["actions"],
                         [{"action": "expire", "arguments": {"years": 0, "months": 0, "days": 1, "hours": 0,
                                                             "minutes": 0}}])

        cases = [
            ("GET", "/edp/policy/nope", None, 404, "NoSuchPolicy"),
            ("POST", "/edp", {"document": ENCRYPT_PDF}, 400, "PolicyAlreadyExists"),
            ("POST", "/edp", {"document": "{"}, 400, "MalformedPolicyDocument"),
            ("POST", "/edp", {"document": {}}, 400, "MalformedPolicyRequest"),
            ("POST", "/edp", None, 400, "MissingRequestBody"),
            ("GET", "/edp", {"continuation-marker": "bad!"}, 400, "InvalidParameterValue"),
            ("GET", "/edp", b"[", 400, "MalformedListPoliciesRequest"),
            ("POST", "/edp/policy", {"document": ENCRYPT_PDF}, 400, "InvalidParameter"),
            ("POST", "/edp/policy", {"document": document("ghost", [], [], **{"updated-at": "2026-02-01T00:00:00Z"})},
             404, "NoSuchPolicy"),
        ]
        for method, path, body, want, word in cases:
            status, reply = self.api(method, path, body)
            self.assertEqual((status, reply and reply.get("code")), (want, word), (method, path, body, reply))

        scratch = document("scratch", [], [])
        self.assertEqual(self.api("POST", "/edp", {"document": scratch})[0], 201)
        renamed = json.loads(scratch)
        renamed.update({"name": "renamed", "updated-at": "2026-02-01T00:00:00Z"})
        status, updated = self.api("POST", "/edp/policy", {"document": json.dumps(renamed), "description": "d"})
        self.assertEqual((status, updated["name"]), (200, "renamed"), updated)
        listed = {p["id"]: p for p in self.api("GET", "/edp", {})[1]["policies"]}
        self.assertEqual(listed["scratch"]["name"], "renamed")
        self.assertEqual(listed["scratch"]["updated-at"], "2026-02-01T00:00:00Z")
        status, _ = self.api("DELETE", "/edp/policy/scratch")
        self.assertEqual(status, 204)
        self.assertEqual(self.api("GET", "/edp/policy/scratch")[0], 404)
        self.assertEqual(self.api("DELETE", "/edp/policy/scratch")[0], 204)

    def test_3_objects_leave_the_cache_with_their_expiry(self):
        # The PDF policy's encryption needs a key manager to seal its key.
        pem = subprocess.run(["openssl", "genrsa", "2048"], capture_output=True, check=True).stdout
        status, reply = self.api("POST", "/encryption/kms", {"name": "own", "key": base64.b64encode(pem).decode()})
        self.assertEqual(status, 201, reply)
        status, reply = self.api("PUT", "/encryption", {"defaultKms": "own"})
        self.assertEqual(status, 200, reply)
        r = self.s3.aws("s3api", "create-bucket", "--bucket", "scanned")
        self.assertEqual(r.returncode, 0, r.stderr)
        # A bucket encrypted of itself: its PDF is already sealed when the
        # policy asks for encryption, so its copy is stored as it is.
        r = self.s3.aws("s3api", "create-bucket", "--bucket", "sealed")
        self.assertEqual(r.returncode, 0, r.stderr)
        status, vb = self.api("GET", "/vbuckets/sealed")
        self.assertEqual(status, 200, vb)
        status, reply = self.api("PUT", f"/vbuckets/{vb['id']}", {"encryption": True})
        self.assertEqual(status, 200, reply)
        keys = {"report.pdf": b"%PDF-1.7\nquarterly", "scratch.tmp": b"scratch", "notes.txt": b"notes"}
        sealed = b"%PDF-1.7\nconfidential"
        with tempfile.TemporaryDirectory() as tmp:
            for bucket, key, data in [("scanned", k, d) for k, d in keys.items()] + [("sealed", "s.pdf", sealed)]:
                path = os.path.join(tmp, key)
                with open(path, "wb") as f:
                    f.write(data)
                r = self.s3.aws("s3", "cp", path, f"s3://{bucket}/{key}")
                self.assertEqual(r.returncode, 0, r.stderr)

        def left_the_cache():
            rows = fx.query(self.s3.db.url,
                            "SELECT count(*) FROM segment_instances si JOIN virtual_regions vr "
                            "ON vr.id = si.virtual_region_id WHERE vr.restricted")
            return rows == [["0"]]

        deadline = time.time() + SETTLE
        while not left_the_cache() and time.time() < deadline:
            time.sleep(1)
        self.assertTrue(left_the_cache(), "objects still in the write-back cache")
        expiry = dict(fx.query(self.s3.db.url, "SELECT key, COALESCE(extract(epoch FROM expiry)::bigint::text, '') "
                                               "FROM objects WHERE latest"))
        self.assertEqual(expiry["report.pdf"], "")
        self.assertEqual(expiry["notes.txt"], "")
        self.assertAlmostEqual(int(expiry["scratch.tmp"]), time.time() + 86400, delta=SETTLE + 60)
        # In the region the PDF is stored encrypted, the others as sent;
        # each reads back as it was written.
        stored = []
        for top, _, files in os.walk(self.s3.root):
            for name in files:
                with open(os.path.join(top, name), "rb") as f:
                    stored.append(f.read())
        self.assertFalse([b for b in stored if b"quarterly" in b or b"confidential" in b],
                         "a PDF's bytes are stored in the clear")
        self.assertTrue([b for b in stored if b"notes" in b], "the plain object is not where the test looks")
        # Each PDF is sealed once: one package of 32 bytes' overhead, not two
        # layers of it, nor the plain size.
        sizes = sorted(len(b) for b in stored)
        for data in (keys["report.pdf"], sealed):
            self.assertEqual(sizes.count(len(data) + 32), 1, (len(data), sizes))
        self.assertNotIn(len(sealed) + 64, sizes)
        client = self.s3.boto3()
        for key in ("report.pdf", "notes.txt"):
            self.assertEqual(client.get_object(Bucket="scanned", Key=key)["Body"].read(), keys[key], key)
        self.assertEqual(client.get_object(Bucket="sealed", Key="s.pdf")["Body"].read(), sealed)
        # File-only policies need no extraction.
        self.assertEqual([q["path"] for q in self.tika.requests() if q["method"] == "PUT"], [])


if __name__ == "__main__":
    fx.main()
