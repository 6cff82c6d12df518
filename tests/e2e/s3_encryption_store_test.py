"""Encrypted objects after they left the write-back cache, against the real
binary: a bucket sealed by a Vault key manager (the test tree's stand-in
Vault over HTTPS) and by the system's own, written with boto3 (single PUTs,
a multipart upload with parts 1 and 3) and read back whole, inside a
package, across parts and by suffix; a broken second Vault provider spares
the GETs of objects the others sealed; a byte flipped in an object's file in
the region fails every read that covers it and no other. An SSE-C object
that another writer left in the region (its file, fs.json and registry row
seeded) is copied, whole and as a part's range, under its copy-source key.

Usage: s3_encryption_store_test.py <vorerero binary>. Needs VORERERO_TEST_PG
and VORERERO_TEST_PGPORT (scripts/test.sh) and openssl."""
import base64
import datetime
import hashlib
import http.client
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

import s3fixture as fx
import vault_secrets_test as vs
from s3_encryption_test import MARK, body, files_under, multipart

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "crypto"))
import dare_codec  # noqa: E402
import make_ssec_fixture as ssec  # noqa: E402

BUCKET = "sealed"
PACKAGE = 64 * 1024
# The runner polls every 15 s when idle; three tasks follow one another.
SETTLE = 150


def sealed_size(n):
    """The stored size of n plaintext bytes: a 32-byte overhead per package."""
    return n + 32 * -(-n // PACKAGE)


def fake_vault(cert_dir, role, secret):
    """The stand-in Vault with the transit key the providers use by default."""
    v = vs.FakeVault(cert_dir, role, secret)
    v.control("token", {"token": "setup"})
    req = urllib.request.Request(v.address + "/v1/transit/keys/gse-master", data=b"{}", method="PUT",
                                 headers={"X-Vault-Token": "setup"})
    urllib.request.urlopen(req, context=v.tls, timeout=10).close()
    return v


class EncryptedAtRest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.TemporaryDirectory()
        fx.make_test_certificate(cls.certs.name)
        started = []
        try:
            cls.vault = fake_vault(cls.certs.name, "role-1", "secret-1")
            started.append(cls.vault)
            cls.spare = fake_vault(cls.certs.name, "role-2", "secret-2")
            started.append(cls.spare)
            cls.s3 = fx.S3Server(env=fx.clean_env(SSL_CERT_FILE=cls.vault.ca))
        except BaseException:
            # A Vault left running holds the runner's output open until its
            # time-out.
            for v in started:
                v.stop()
            cls.certs.cleanup()
            raise
        cls.client = cls.s3.boto3()

    @classmethod
    def tearDownClass(cls):
        code, out, err = cls.s3.stop()
        cls.vault.stop()
        cls.spare.stop()
        cls.certs.cleanup()
        if code != 0:
            raise AssertionError(f"server exited {code}: {out}{err}")

    def api(self, method, path, body=None, want=200):
        status, reply = self.s3.admin(method, path, body)
        self.assertEqual(status, want, reply)
        return json.loads(reply) if reply else None

    def vault_provider(self, name, vault, role, secret):
        self.api("POST", "/encryption/kms", {"name": name, "vault": {
            "endpoint": vault.address, "authType": "approle", "credentials": [role, secret],
            "retryDelay": "100ms"}}, want=201)

    def get(self, key, rng=None):
        args = {"Bucket": BUCKET, "Key": key}
        if rng:
            args["Range"] = rng
        return self.client.get_object(**args)["Body"].read()

    def raw_get(self, key, rng=None):
        """(status, body) of a GET, or None when the reply broke off. A
        reply that never comes or a server that is gone is no refusal."""
        try:
            status, _, data = self.s3.signed("GET", f"/{BUCKET}/{key}", headers={"Range": rng} if rng else None)
            return status, data
        except (http.client.HTTPException, ConnectionError, urllib.error.URLError) as err:
            cause = getattr(err, "reason", err)
            if isinstance(cause, (http.client.HTTPException, ConnectionError)) and \
                    not isinstance(cause, ConnectionRefusedError):
                return None
            raise

    def query(self, sql):
        return fx.query(self.s3.db.url, sql)

    def cached(self):
        return self.query("SELECT count(*) FROM segment_instances si JOIN virtual_regions vr "
                          "ON vr.id = si.virtual_region_id WHERE vr.restricted") != [["0"]]

    def settle(self):
        deadline = time.time() + SETTLE
        while self.cached() and time.time() < deadline:
            time.sleep(1)
        self.assertFalse(self.cached(), "objects still in the write-back cache")

    def seed_ssec(self, bucket, key):
        """Turns the settled object bucket/key, whose bytes are the fixture's
        stored stream, into the fixture's SSE-C object: the seal (bound to
        the store's own names) in its fs.json and in its registry row."""
        rows = self.query(
            "SELECT sh.backend_bucket, sh.backend_key FROM objects o "
            "JOIN object_segments os ON os.object_id = o.id "
            "JOIN segment_instances si ON si.segment_id = os.segment_id AND NOT si.tombstone "
            f"JOIN segment_shards sh ON sh.segment_instance_id = si.id WHERE o.key = '{key}' AND o.latest")
        self.assertEqual(len(rows), 1, rows)
        backend_bucket, backend_key = rows[0]
        suffix = os.path.join(backend_bucket, backend_key)
        data = [p for p in files_under(self.s3.root) if p.endswith(os.sep + suffix)]
        self.assertEqual(len(data), 1, data)
        store = data[0][:-len(suffix)]
        record_path = os.path.join(store, ".vorerero.sys", "buckets", suffix, "fs.json")
        _, meta = ssec.sealed_object(backend_bucket, backend_key)
        with open(record_path) as f:
            record = json.load(f)
        record["meta"].update(meta)
        with open(record_path, "w") as f:
            json.dump(record, f)
        internal = {k: v for k, v in meta.items() if k.startswith("X-Vorerero-Internal-")}
        self.query(f"UPDATE objects SET etag = '{meta['etag']}', "
                   f"metadata = COALESCE(metadata, '{{}}'::jsonb) || '{json.dumps(internal)}'::jsonb "
                   f"WHERE key = '{key}' AND latest")

    def files_holding(self, data):
        found = []
        for path in files_under(self.s3.root, fx.CacheCluster.get().dir.name):
            with open(path, "rb") as f:
                if f.read() == data:
                    found.append(path)
        return sorted(found)

    def error_of(self, call, **args):
        """(status, code) of a call that must be refused."""
        from botocore.exceptions import ClientError
        with self.assertRaises(ClientError) as caught:
            call(**args)
        return caught.exception.response["ResponseMetadata"]["HTTPStatusCode"], \
            caught.exception.response["Error"]["Code"]

    def check_copy_conditions(self, bucket, key, read_keys, copy_keys):
        """Each copy-source condition, holding and failing, on a copy and on
        a part copy of bucket/key: they compare what a HEAD of it shows."""
        head = self.client.head_object(Bucket=bucket, Key=key, **read_keys)
        shown, modified = head["ETag"], head["LastModified"]
        other, day = '"' + "0" * 32 + '"', datetime.timedelta(days=1)
        table = [
            ("if-match", {"CopySourceIfMatch": shown}, {"CopySourceIfMatch": other}),
            ("if-none-match", {"CopySourceIfNoneMatch": other}, {"CopySourceIfNoneMatch": shown}),
            ("if-modified-since", {"CopySourceIfModifiedSince": modified - day},
             {"CopySourceIfModifiedSince": modified + day}),
            ("if-unmodified-since", {"CopySourceIfUnmodifiedSince": modified + day},
             {"CopySourceIfUnmodifiedSince": modified - day}),
        ]
        upload = self.client.create_multipart_upload(Bucket=bucket, Key="copy-if")["UploadId"]
        ops = [("copy", self.client.copy_object, {}),
               ("part copy", self.client.upload_part_copy, {"UploadId": upload, "PartNumber": 1})]
        for what, holds, fails in table:
            for held, condition in ((True, holds), (False, fails)):
                for name, op, extra in ops:
                    call = {"Bucket": bucket, "Key": "copy-if", "CopySource": {"Bucket": bucket, "Key": key},
                            **copy_keys, **condition, **extra}
                    with self.subTest(source=key, condition=what, holds=held, op=name):
                        if held:
                            op(**call)
                        else:
                            self.assertEqual(self.error_of(op, **call), (412, "PreconditionFailed"))
        self.client.abort_multipart_upload(Bucket=bucket, Key="copy-if", UploadId=upload)
        self.client.delete_object(Bucket=bucket, Key="copy-if")

    def segment_of(self, key):
        return self.query(f"SELECT os.segment_id FROM objects o JOIN object_segments os ON os.object_id = o.id "
                          f"WHERE o.key = '{key}' AND o.latest")

    def test_copies_of_an_ssec_source(self):
        bucket = "ssec-copies"
        self.client.create_bucket(Bucket=bucket)
        stored, meta = ssec.sealed_object("", "")
        plain = dare_codec.pattern(ssec.SIZE)
        self.client.put_object(Bucket=bucket, Key="ssec-src", Body=stored)
        self.client.put_object(Bucket=bucket, Key="plain-src", Body=b"not sealed")
        self.settle()
        self.seed_ssec(bucket, "ssec-src")
        right = {"CopySourceSSECustomerAlgorithm": "AES256", "CopySourceSSECustomerKey": ssec.CLIENT_KEY}
        wrong = dict(right, CopySourceSSECustomerKey=bytes([0x5D] * 32))

        # The seed reads as SSE-C: a GET wants the key. Its ETag is the
        # sealed one's tail, as the store's reads show it.
        read_keys = {"SSECustomerAlgorithm": "AES256", "SSECustomerKey": ssec.CLIENT_KEY}
        got = self.client.get_object(Bucket=bucket, Key="ssec-src", **read_keys)
        self.assertEqual(got["Body"].read(), plain)
        self.assertEqual(got["ETag"].strip('"'), meta["etag"][-32:])
        head = self.client.head_object(Bucket=bucket, Key="ssec-src", **read_keys)
        self.assertEqual(head["ETag"], got["ETag"])
        self.assertEqual(head["ContentLength"], ssec.SIZE)
        # A HEAD without the key shows nothing and fails as the GET does.
        want = self.error_of(self.client.get_object, Bucket=bucket, Key="ssec-src")[0]
        self.assertEqual(want, 400)
        self.assertEqual(self.error_of(self.client.head_object, Bucket=bucket, Key="ssec-src")[0], want)

        # Through the registry as in the store: ranges map onto the packages
        # (across the boundary at 65536, to the end, a suffix); a range past
        # the plaintext, though inside the stored bytes, is refused; a wrong
        # key opens nothing.
        for rng, want in [("bytes=65530-65545", plain[65530:65546]), ("bytes=69990-", plain[69990:]),
                          ("bytes=-7", plain[-7:]), ("bytes=0-65535", plain[:65536])]:
            part = self.client.get_object(Bucket=bucket, Key="ssec-src", Range=rng, **read_keys)
            self.assertEqual(part["Body"].read(), want, rng)
            self.assertEqual(part["ETag"], got["ETag"], rng)
        self.assertGreater(len(stored), ssec.SIZE + 16)
        self.assertEqual(self.error_of(self.client.get_object, Bucket=bucket, Key="ssec-src",
                                       Range=f"bytes={ssec.SIZE + 8}-{ssec.SIZE + 15}", **read_keys),
                         (416, "InvalidRange"))
        self.assertEqual(self.error_of(self.client.get_object, Bucket=bucket, Key="ssec-src",
                                       **dict(read_keys, SSECustomerKey=bytes([0x5D] * 32))),
                         (403, "AccessDenied"))

        src = {"Bucket": bucket, "Key": "ssec-src"}
        ciphertext_at_rest = self.files_holding(stored)
        # Right key: the plaintext, under a plain ETag, read back without a key.
        copied = self.client.copy_object(Bucket=bucket, Key="copy", CopySource=src, **right)
        self.assertEqual(copied["CopyObjectResult"]["ETag"].strip('"'), hashlib.md5(plain).hexdigest())
        got = self.client.get_object(Bucket=bucket, Key="copy")
        self.assertEqual(got["Body"].read(), plain)
        self.assertEqual(got["ETag"].strip('"'), hashlib.md5(plain).hexdigest())
        self.assertNotIn("SSECustomerAlgorithm", got)

        # Wrong and missing keys fail as a GET's do; copy-source keys on a
        # plain source are refused as S3 refuses them.
        no_key = self.error_of(self.client.get_object, Bucket=bucket, Key="ssec-src")
        cases = [
            ("wrong key", wrong, "copy-wrong", src, (403, "AccessDenied")),
            ("missing key", {}, "copy-missing", src, no_key),
            ("plain source", right, "copy-plain", {"Bucket": bucket, "Key": "plain-src"}, (400, "InvalidRequest")),
        ]
        for what, keys, dest, source, want in cases:
            self.assertEqual(
                self.error_of(self.client.copy_object, Bucket=bucket, Key=dest, CopySource=source, **keys), want, what)
            self.assertNotIn("Contents", self.client.list_objects_v2(Bucket=bucket, Prefix=dest), what)
        self.assertEqual(no_key[0], 400, no_key)

        # A part copied from a range across the first two packages.
        upload = self.client.create_multipart_upload(Bucket=bucket, Key="part-copy")["UploadId"]
        part = self.client.upload_part_copy(Bucket=bucket, Key="part-copy", UploadId=upload, PartNumber=1,
                                            CopySource=src, CopySourceRange="bytes=65530-65545", **right)
        want = plain[65530:65546]
        self.assertEqual(part["CopyPartResult"]["ETag"].strip('"'), hashlib.md5(want).hexdigest())
        self.assertEqual(self.error_of(self.client.upload_part_copy, Bucket=bucket, Key="part-copy", UploadId=upload,
                                       PartNumber=2, CopySource=src, CopySourceRange="bytes=0-9", **wrong),
                         (403, "AccessDenied"))
        # Past the plaintext, though inside the stored bytes: as past a plain source's end.
        self.assertEqual(self.error_of(self.client.upload_part_copy, Bucket=bucket, Key="part-copy", UploadId=upload,
                                       PartNumber=2, CopySource=src, CopySourceRange=f"bytes={ssec.SIZE + 8}-"
                                       f"{ssec.SIZE + 15}", **right), (400, "InvalidArgument"))
        self.client.complete_multipart_upload(Bucket=bucket, Key="part-copy", UploadId=upload, MultipartUpload={
            "Parts": [{"PartNumber": 1, "ETag": part["CopyPartResult"]["ETag"]}]})
        self.assertEqual(self.client.get_object(Bucket=bucket, Key="part-copy")["Body"].read(), want)

        # The copy-source conditions compare what the source's HEAD shows,
        # on an SSE-C source as on a plain one.
        self.check_copy_conditions(bucket, "ssec-src", read_keys, right)
        self.check_copy_conditions(bucket, "plain-src", {}, {})

        # The copies are new data: no segment of the source's, and at rest
        # the plaintext, while the ciphertext lies only in the source's file.
        self.assertNotEqual(self.segment_of("copy"), self.segment_of("ssec-src"))
        self.settle()
        self.assertEqual(self.files_holding(stored), ciphertext_at_rest)
        self.assertTrue(self.files_holding(plain), "the copy's plaintext at rest")

    def test_vault_sealed_objects_at_rest(self):
        pem = subprocess.run(["openssl", "genrsa", "2048"], capture_output=True, check=True).stdout
        self.api("POST", "/encryption/kms", {"name": "own", "key": base64.b64encode(pem).decode()}, want=201)
        self.vault_provider("vault", self.vault, "role-1", "secret-1")
        self.api("PUT", "/encryption", {"defaultKms": "vault"})
        self.client.create_bucket(Bucket=BUCKET)
        vb = self.api("GET", f"/vbuckets/{BUCKET}")
        self.assertTrue(self.api("PUT", f"/vbuckets/{vb['id']}", {"encryption": True})["encryption"])

        # Sealed by Vault: a single PUT and a multipart upload of parts 1, 3.
        vbig = body(3 * PACKAGE + 500, "vbig")
        self.assertEqual(self.client.put_object(Bucket=BUCKET, Key="vbig", Body=vbig)["ETag"].strip('"'),
                         hashlib.md5(vbig).hexdigest())
        part1, part3 = body(5 * 1024 * 1024 + 100, "p1"), body(70000, "p3")
        multipart(self.client, BUCKET, "vmulti", [(1, part1), (3, part3)])
        vmulti = part1 + part3
        transit = [p for p in self.vault.paths() if p.startswith("transit/")]
        self.assertIn("transit/datakey/plaintext/gse-master", transit)

        # Sealed by the system's own key manager, once it is the default.
        self.api("PUT", "/encryption", {"defaultKms": "own"})
        obig = body(4 * PACKAGE + 1234, "obig")
        self.client.put_object(Bucket=BUCKET, Key="obig", Body=obig)

        # A second Vault provider whose Vault is gone before anything reads.
        self.vault_provider("spare", self.spare, "role-2", "secret-2")
        self.spare.stop()

        objects = {"vbig": vbig, "vmulti": vmulti, "obig": obig}
        reads = [
            ("vbig", None, vbig),
            ("vbig", "bytes=70000-70009", vbig[70000:70010]),  # inside the second package
            ("vbig", "bytes=65530-65545", vbig[65530:65546]),  # across packages
            ("vbig", "bytes=-10", vbig[-10:]),  # suffix in the short last package
            ("vmulti", None, vmulti),
            ("vmulti", f"bytes={len(part1) - 5}-{len(part1) + 5}", vmulti[len(part1) - 5:len(part1) + 6]),
            ("vmulti", "bytes=-70001", vmulti[-70001:]),
            ("obig", None, obig),
            ("obig", "bytes=131072-131100", obig[131072:131101]),
        ]

        def read_all(when):
            for key, rng, want in reads:
                self.assertEqual(self.get(key, rng), want, (when, key, rng))

        read_all("in the cache")
        self.settle()
        read_all("in the region")
        self.assertIn("transit/decrypt/gse-master", self.vault.paths())

        # Nothing lies in the clear; each object is one file of its sealed size.
        files = list(files_under(self.s3.root))
        stored = {}
        for path in files:
            with open(path, "rb") as f:
                data = f.read()
            self.assertNotIn(MARK, data, path)
            stored.setdefault(len(data), []).append(path)
        for key, data in objects.items():
            if key != "vmulti":
                self.assertEqual(len(stored.get(sealed_size(len(data)), [])), 1, (key, sorted(stored)))
        # Nor on the cache nodes, which held the objects first.
        for path in files_under(fx.CacheCluster.get().dir.name):
            with open(path, "rb") as f:
                self.assertNotIn(MARK, f.read(), path)

        # A flipped byte fails every read that covers its package, whole or
        # by range, as an error or a reply cut short, never as bytes served;
        # the other packages still read. Restored, the object reads again.
        path = stored[sealed_size(len(obig))][0]
        sealed = PACKAGE + 32
        flips = [
            ("header of package 2", sealed + 2),
            ("nonce of package 3", 2 * sealed + 9),
            ("payload of package 2", sealed + 16 + 1000),
            ("tag of the last package", os.path.getsize(path) - 1),
        ]
        for what, offset in flips:
            with open(path, "r+b") as f:
                f.seek(offset)
                was = f.read(1)
                f.seek(offset)
                f.write(bytes([was[0] ^ 0x01]))
            package = offset // sealed
            inside = f"bytes={package * PACKAGE + 10}-{package * PACKAGE + 20}"
            for rng in (None, inside):
                got = self.raw_get("obig", rng)
                self.assertTrue(got is None or got[0] >= 400, (what, rng, got and got[0]))
            other = 0 if package else 1
            self.assertEqual(self.get("obig", f"bytes={other * PACKAGE}-{other * PACKAGE + 99}"),
                             obig[other * PACKAGE:other * PACKAGE + 100], what)
            with open(path, "r+b") as f:
                f.seek(offset)
                f.write(was)
            self.assertEqual(self.get("obig"), obig, what)

        # A file cut short, at a package's end or inside one, fails the whole
        # read the same way; the packages before the cut still read.
        with open(path, "rb") as f:
            whole = f.read()
        for what, size in [("final package dropped", 4 * sealed), ("cut inside package 3", 2 * sealed + 100)]:
            with open(path, "r+b") as f:
                f.truncate(size)
            got = self.raw_get("obig")
            self.assertTrue(got is None or got[0] >= 400, (what, got and got[0]))
            self.assertEqual(self.get("obig", "bytes=0-99"), obig[:100], what)
            with open(path, "wb") as f:
                f.write(whole)
        self.assertEqual(self.get("obig"), obig)

        # A sealed source's copy conditions compare what its HEAD shows.
        self.check_copy_conditions(BUCKET, "vbig", {}, {})


if __name__ == "__main__":
    fx.main()
