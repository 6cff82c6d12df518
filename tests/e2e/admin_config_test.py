"""The admin API's configuration endpoints against the real binary: a
moto_server backend made, read, listed and removed; simple, replicated and
erasure-coded regions over it and the filesystem backend; a bucket made
with awscli, its encryption with the system's own KMS, its object listing;
a bucket synced from the filesystem region to moto_server; hostile requests
that change nothing.

Usage: admin_config_test.py <vorerero binary>. Needs VORERERO_TEST_PG and
VORERERO_TEST_PGPORT (scripts/test.sh), moto_server and openssl."""
import base64
import concurrent.futures
import hashlib
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request

import s3fixture as fx

API = "/vorerero/api/v1"


def rsa_pem():
    r = subprocess.run(["openssl", "genrsa", "2048"], capture_output=True, check=True)
    return r.stdout


class Moto:
    def __init__(self):
        self.port = fx.free_port()
        self.proc = fx.start_listener(["moto_server", "-H", "127.0.0.1", "-p", str(self.port)], "moto_server",
                                      self.port)
        self.endpoint = f"http://127.0.0.1:{self.port}"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class AdminConfig(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not shutil.which("moto_server"):
            raise unittest.SkipTest("no moto_server")
        cls.moto = Moto()
        cls.s3 = fx.S3Server()

    @classmethod
    def tearDownClass(cls):
        code, out, err = cls.s3.stop()
        cls.moto.stop()
        if code != 0:
            raise AssertionError(f"server exited {code}: {out}{err}")

    def api(self, method, path, body=None):
        """(status, body text) of a request signed by the administrator."""
        return self.s3.admin(method, path, body)

    def json_api(self, method, path, body=None, want=200):
        status, reply = self.api(method, path, body)
        self.assertEqual(status, want, reply)
        return json.loads(reply) if reply else None

    def error_code(self, method, path, body=None):
        status, reply = self.api(method, path, body)
        return status, (json.loads(reply)["code"] if reply.startswith("{") else reply)

    def backend_id(self, name):
        for b in self.json_api("GET", "/backends"):
            if b["name"] == name:
                return b["id"]
        self.fail(f"no backend {name}")

    def upstream_id(self, backend):
        [[uid]] = fx.query(self.s3.db.url, "SELECT ur.id FROM upstream_regions ur JOIN backends b"
                           f" ON b.id = ur.backend_id WHERE b.name = '{backend}'")
        return uid

    def add_moto_backend(self, name, host, region, vregion):
        return self.api("POST", "/backends", {
            "name": name, "endpoint": f"http://{host}:{self.moto.port}", "protocol": "V4",
            "accessKey": "moto-key", "secretKey": "moto-secret-key",
            "regions": [{"region": region, "virtualRegion": vregion}]})

    def test_1_backends(self):
        self.assertEqual(self.error_code("POST", "/backends", {"name": "x", "protocol": "S3"}),
                         (400, "InvalidBackendData"))
        self.assertEqual(self.error_code("POST", "/backends"), (411, "MissingContentLength"))
        status, reply = self.api("POST", "/backends", {"name": "fs2", "endpoint": "file:///tmp/x", "protocol": "fs"})
        self.assertEqual(status, 400, reply)
        self.assertEqual(json.loads(reply), {"error": "new filesystem backends cannot be added",
                                             "code": "BridgeConfigChangeError"})
        # The connectivity check reaches moto_server.
        status, reply = self.add_moto_backend("moto", "127.0.0.1", "us-west-2", "moto-west")
        self.assertEqual(status, 201, reply)
        made = json.loads(reply)
        self.assertEqual((made["endpoint"], made["accessKey"], made["keyFileHash"]), ("", "", ""))
        self.assertEqual(made["regions"], {"moto-west": "us-west-2"})
        read = self.json_api("GET", "/backends/" + made["id"])
        self.assertEqual(read["accessKey"], "moto-key")
        self.assertEqual(read["keyFileHash"], hashlib.sha256(b"").hexdigest())
        self.assertEqual(read["endpoint"], self.moto.endpoint)
        self.assertNotIn("moto-secret-key", json.dumps(read))

        import boto3
        boto3.client("s3", endpoint_url=self.moto.endpoint, region_name="us-east-1", aws_access_key_id="k",
                     aws_secret_access_key="s").create_bucket(Bucket="made-on-moto")
        buckets = self.json_api("GET", f"/backends/{made['id']}/buckets")
        self.assertIn("made-on-moto", [b["name"] for b in buckets])
        self.assertTrue(all(b["created"].endswith("Z") for b in buckets))

        names = sorted(b["name"] for b in self.json_api("GET", "/backends"))
        self.assertEqual(names, ["local-fs", "moto"])
        for path, want in [("/backends/not-a-uuid", 400), ("/backends/..", 400),
                           ("/backends/00000000-0000-4000-8000-000000000000", 404),
                           ]:
            status, reply = self.api("GET", path)
            self.assertEqual((status, reply), (want, ""), path)

        # Removed: its credentials go with it.
        status, reply = self.add_moto_backend("gone", "localhost", "eu-north-1", "gone-region")
        self.assertEqual(status, 201, reply)
        gone = json.loads(reply)["id"]
        stored = f"select count(*) from secrets where key like '%{gone}%'"
        self.assertNotEqual(fx.query(self.s3.db.url, stored), [["0"]])
        status, reply = self.api("DELETE", "/backends/" + gone)
        self.assertEqual((status, reply), (204, ""))
        self.assertEqual(fx.query(self.s3.db.url, stored), [["0"]])

    def test_2_regions(self):
        fs_id, moto_id = self.backend_id("local-fs"), self.backend_id("moto")
        fs_upstream = self.json_api("GET", "/backends/" + fs_id)["regions"][fx.REGION]
        # The filesystem region by the id of its upstream region, the other
        # form of an entry.
        fs_region_id = self.upstream_id("local-fs")
        status, reply = self.add_moto_backend("moto2", "localhost", "eu-west-1", "moto2-west")
        self.assertEqual(status, 201, reply)
        moto2_id = json.loads(reply)["id"]
        moto_region, moto2_region = self.upstream_id("moto"), self.upstream_id("moto2")

        status, reply = self.api("POST", "/regions", {
            "name": "rep", "k": 1, "upstream": [fs_region_id, moto_region]})
        self.assertEqual(status, 201, reply)
        self.assertEqual(len(json.loads(reply)), 36)
        status, reply = self.api("POST", "/regions", {
            "name": "ec", "k": 2, "profile": "basic",
            "upstream": [fs_region_id, moto_region, moto2_region]})
        self.assertEqual(status, 201, reply)
        for body, want in [({"name": "bad", "upstream": [fs_region_id]}, (500, "InternalError")),
                           ({"name": "bad", "k": 1, "discardk": True,
                             "upstream": [fs_region_id, moto_region]},
                            (400, "BridgeConfigChangeError")),
                           ({"name": "bad", "k": 1, "upstream": ["not-a-uuid:r"]}, (400, "BridgeConfigChangeError")),
                           ({"name": "bad", "k": "1"}, (400, "VorereroMalformedJSON"))]:
            self.assertEqual(self.error_code("POST", "/regions", body), want, body)

        regions = {r["name"]: r for r in self.json_api("GET", "/regions")}
        self.assertEqual(regions["rep"]["upstream"], [f"local-fs:{fs_upstream}", "moto:us-west-2"])
        self.assertEqual(regions["rep"]["k"], 1)
        self.assertNotIn("discardk", regions["rep"])
        self.assertEqual(regions["ec"]["profile"], "basic")
        self.assertTrue(regions[fx.REGION]["default"])
        self.assertNotIn("bad", regions)
        in_use = [r["name"] for r in self.json_api("GET", "/regions?filter=inuse") or []]
        self.assertNotIn("rep", in_use)

        # A backend under a composite region, or the default one, stays.
        for backend in (moto_id, fs_id):
            self.assertEqual(self.error_code("DELETE", "/backends/" + backend), (400, "RemoveBackendError"))
        self.assertEqual(self.api("PUT", "/regions/rep", {"virtualRegion": "x"}), (400, ""))
        self.assertEqual(self.api("PUT", "/regions/nowhere", {}), (404, ""))
        renamed = self.json_api("PUT", "/regions/moto2-west", {"virtualRegion": "moto2-w"})
        self.assertEqual(renamed, {"backend": "moto2", "name": "eu-west-1", "virtualRegion": "moto2-w",
                                   "default": False})
        self.assertEqual(self.error_code("DELETE", "/regions/nowhere"), (400, "BridgeConfigChangeError"))
        self.assertEqual(self.api("DELETE", "/regions/ec"), (204, ""))

        # The default region changed while a backend is removed: each ends
        # with its own answer, never a 500.
        for i in range(3):
            status, reply = self.api("POST", "/backends", {
                "name": f"race{i}", "endpoint": f"http://127.0.0.{10 + i}:{self.moto.port}", "protocol": "V4",
                "accessKey": "k", "secretKey": "s", "skipConnectivityCheck": True,
                "regions": [{"region": "ap-south-1", "virtualRegion": f"race{i}"}]})
            self.assertEqual(status, 201, reply)
            race = json.loads(reply)["id"]
            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                default = pool.submit(self.api, "PUT", "/regions/default", {"virtualRegion": f"race{i}"})
                removal = pool.submit(self.api, "DELETE", "/backends/" + race)
                d, r = default.result(), removal.result()
            self.assertIn(d[0], (200, 400), d)
            self.assertIn(r[0], (204, 400), r)
            self.json_api("PUT", "/regions/default", {"virtualRegion": fx.REGION})
        self.assertEqual(self.api("PUT", "/regions/default", {"virtualRegion": ""}), (400, ""))
        self.assertEqual(self.error_code("PUT", "/regions/default", {"virtualRegion": "nowhere"}),
                         (400, "BridgeConfigChangeError"))

    def test_3_buckets_and_kms(self):
        r = self.s3.aws("s3", "mb", "s3://kms-bucket")
        self.assertEqual(r.returncode, 0, r.stderr)
        vb = self.json_api("GET", "/vbuckets/kms-bucket")
        self.assertEqual(len(vb["upstream"]), 1)
        self.assertTrue(vb["upstream"][0].startswith(fx.REGION + ":"), vb)
        self.assertFalse(vb["encryption"])
        self.assertEqual(self.error_code("PUT", f"/vbuckets/{vb['id']}", {"encryption": True}),
                         (400, "DefaultKMSProviderNotFoundError"))
        self.assertEqual(self.json_api("GET", "/encryption"), {"defaultKms": ""})

        self.assertEqual(self.error_code("POST", "/encryption/kms", {"name": "own", "key": "YWI"}),
                         (400, "CreateKMSConfigHandlerError"))
        made = self.json_api("POST", "/encryption/kms",
                             {"name": "own", "key": base64.b64encode(rsa_pem()).decode()}, want=201)
        self.assertEqual((made["type"], made["rotatedKeys"]), ("vorerero", []))
        self.assertTrue(made["activeKey"]["id"])
        self.json_api("PUT", "/encryption", {"defaultKms": "own"})
        self.assertEqual(self.json_api("GET", "/encryption"), {"defaultKms": "own"})
        on = self.json_api("PUT", f"/vbuckets/{vb['id']}", {"encryption": True})
        self.assertTrue(on["encryption"])

        rotated = self.json_api("POST", "/encryption/kms/own/activeKey",
                                {"key": base64.b64encode(rsa_pem()).decode()}, want=201)
        self.assertEqual(rotated["deactivated"], "0001-01-01T00:00:00Z")
        self.assertNotIn("version", rotated)
        read = self.json_api("GET", "/encryption/kms/own")
        self.assertEqual(read["activeKey"]["id"], rotated["id"])
        self.assertGreaterEqual(len(read["rotatedKeys"]), 1)
        self.assertEqual(self.error_code("POST", "/encryption/kms/own/activeKey"), (400, "BridgeConfigChangeError"))

        self.json_api("POST", "/encryption/kms", {"name": "spare", "key": base64.b64encode(rsa_pem()).decode()},
                      want=201)
        self.assertEqual(self.api("DELETE", "/encryption/kms/spare/activeKey"), (204, ""))
        self.assertIsNone(self.json_api("GET", "/encryption/kms/spare")["activeKey"])
        self.assertEqual(self.api("DELETE", "/encryption/kms/spare"), (204, ""))
        self.assertEqual(self.api("GET", "/encryption/kms/spare"), (404, ""))

        # The listing is the registry's view of what awscli put.
        with tempfile.NamedTemporaryFile() as f:
            f.write(b"hello admin")
            f.flush()
            for key in ("a.txt", "dir/b.txt"):
                r = self.s3.aws("s3", "cp", f.name, f"s3://kms-bucket/{key}")
                self.assertEqual(r.returncode, 0, r.stderr)
        listing = self.json_api("GET", "/vbuckets/kms-bucket/objects?delimiter=%2F")
        self.assertEqual([(o["key"], o["size"]) for o in listing["contents"]], [("a.txt", 11)])
        self.assertEqual([p["name"] for p in listing["commonPrefixes"]], ["dir/"])
        status, reply = self.api("GET", "/vbuckets/kms-bucket/objects?max-keys=abc")
        self.assertEqual(status, 400)
        self.assertIn("<Code>InvalidArgument</Code>", reply)
        status, reply = self.api("GET", "/vbuckets/nothing/objects")
        self.assertEqual(status, 404)
        self.assertIn("<Code>NoSuchBucket</Code>", reply)
        # A bucket that holds objects is not removed.
        self.assertEqual(self.error_code("DELETE", "/vbuckets/kms-bucket"), (500, "InternalError"))
        self.assertEqual(self.json_api("GET", "/vbuckets/kms-bucket")["id"], vb["id"])

    def test_4_hostile_requests_change_nothing(self):
        before = self.json_api("GET", "/regions")
        pid = self.s3.server.proc.pid
        rss = fx.rss_kib(pid)
        # Declares 10 GiB, sends two bytes: refused from the declaration.
        from botocore.auth import S3SigV4Auth
        from botocore.awsrequest import AWSRequest
        from botocore.credentials import Credentials
        url = self.s3.endpoint + API + "/regions"
        req = AWSRequest(method="POST", url=url, headers={"X-Amz-Content-Sha256": "UNSIGNED-PAYLOAD"})
        S3SigV4Auth(Credentials(self.s3.key, self.s3.secret), "s3", self.s3.region).add_auth(req)
        head = f"POST {API}/regions HTTP/1.1\r\nHost: 127.0.0.1:{self.s3.port}\r\n"
        for k, v in req.headers.items():
            if k.lower() != "host":
                head += f"{k}: {v}\r\n"
        head += f"Content-Length: {10 << 30}\r\nConnection: close\r\n\r\n{{}}"
        with socket.create_connection(("127.0.0.1", self.s3.port), timeout=20) as sock:
            sock.sendall(head.encode())
            sock.shutdown(socket.SHUT_WR)
            reply = b""
            while chunk := sock.recv(65536):
                reply += chunk
        status_line, _, rest = reply.partition(b"\r\n")
        self.assertIn(b" 400 ", status_line, reply)
        self.assertIn(b'"code":"MaxMessageLengthExceeded"', rest, reply)
        grown = fx.rss_kib(pid) - rss
        print(f"resident memory after the 10 GiB declaration: {grown:+d} KiB")
        self.assertLess(grown, 64 * 1024)

        for method, path, body, want in [
                ("POST", "/regions", b"{\"name\":", (400, "VorereroMalformedJSON")),
                ("POST", "/regions", {"name": 5, "k": 1}, (400, "VorereroMalformedJSON")),
                ("PUT", "/regions/default", {"virtualRegion": ["x"]}, (400, "VorereroMalformedJSON")),
                ("POST", "/encryption/kms", {"name": "x", "key": "c2VjcmV0"[:-1]}, (400, "CreateKMSConfigHandlerError")),
                ("PUT", "/vbuckets/not-a-uuid", {"encryption": True}, (500, "InternalError")),
                ("DELETE", "/regions/..", None, (400, "BridgeConfigChangeError")),
                ("POST", "/sync", {"name": "kms-bucket", "vregion": "nowhere"}, (400, "InvalidLocationConstraint"))]:
            self.assertEqual(self.error_code(method, path, body), want, (method, path))
        # Cut at its decoded slash the name would be moto-west's. The
        # signature covers the decoded path, as the server checks it.
        req = AWSRequest(method="DELETE", url=self.s3.endpoint + API + "/regions/moto-west/old")
        S3SigV4Auth(Credentials(self.s3.key, self.s3.secret), "s3", self.s3.region).add_auth(req)
        got, _, body = fx.call("DELETE", self.s3.endpoint + API + "/regions/moto-west%2Fold", b"",
                               dict(req.headers.items()), ca=self.s3.ca)
        self.assertEqual((got, body), (400, b""))
        self.assertEqual(self.json_api("GET", "/regions"), before)

    def test_4b_names_that_are_not_utf8(self):
        # A path with %FF never passes the signature check (the canonical
        # path keeps text that is not UTF-8 as it is), so a query value
        # carries the byte here; path segments are checked in the unit tests.
        got, body = fx.curl_reply("--aws-sigv4", f"aws:amz:{self.s3.region}:s3", "--user",
                                  f"{self.s3.key}:{self.s3.secret}",
                                  self.s3.endpoint + API + "/vbuckets/kms-bucket/objects?prefix=%FF")
        self.assertEqual(got, 400, body)
        self.assertIn(b"<Code>VorereroInvalidObjectName</Code>", body)

    def region_of(self, bucket):
        [[name]] = fx.query(self.s3.db.url, "SELECT vr.name FROM virtual_buckets vb JOIN virtual_regions vr"
                            f" ON vr.id = vb.virtual_region_id WHERE vb.name = '{bucket}'")
        return name

    def put_objects(self, bucket, keys):
        r = self.s3.aws("s3", "mb", f"s3://{bucket}")
        self.assertEqual(r.returncode, 0, r.stderr)
        s3 = self.s3.boto3()
        for key in keys:
            s3.put_object(Bucket=bucket, Key=key, Body=f"body of {key}".encode())
        return s3

    def assert_readable(self, s3, bucket, keys):
        for key in keys:
            self.assertEqual(s3.get_object(Bucket=bucket, Key=key)["Body"].read(), f"body of {key}".encode())

    def wait_done(self, bucket, on_poll=lambda: None):
        """The states GET /sync/{bucket} showed on the way to "done"."""
        seen = []
        deadline = time.time() + 120
        while time.time() < deadline:
            job = self.json_api("GET", "/sync/" + bucket)
            if not seen or seen[-1] != job["state"]:
                seen.append(job["state"])
            on_poll()
            if job["state"] == "done":
                return seen, job
            self.assertIn(job["state"], ("ready", "running"), job)
            time.sleep(0.5)
        self.fail(f"sync of {bucket} not done: {seen}")

    def test_5_sync_moves_a_bucket_to_moto(self):
        keys = [f"k{i}" for i in range(5)] + ["dir/deep"]
        s3 = self.put_objects("sync-bucket", keys)
        self.assertEqual(self.region_of("sync-bucket"), fx.REGION)
        [[fs_region_id]] = fx.query(self.s3.db.url, f"SELECT id FROM virtual_regions WHERE name = '{fx.REGION}'")
        [[moto_region_id]] = fx.query(self.s3.db.url, "SELECT id FROM virtual_regions WHERE name = 'moto-west'")

        self.assertEqual(self.api("POST", "/sync", {"name": "sync-bucket", "vregion": "moto-west"}), (201, ""))
        self.assertEqual(self.region_of("sync-bucket"), "moto-west")
        listed = [j for j in self.json_api("GET", "/sync") if j["vbucket"] == "sync-bucket"]
        self.assertEqual(len(listed), 1)
        self.assertEqual((listed[0]["fromRegion"], listed[0]["toRegion"], listed[0]["toBackend"]),
                         (fs_region_id, moto_region_id, ""))
        self.assertNotIn("toBucket", listed[0])
        seen, job = self.wait_done("sync-bucket", lambda: self.assert_readable(s3, "sync-bucket", keys))
        # Whatever the worker had reached when looked at, in this order.
        self.assertEqual(seen, [s for s in ("ready", "running", "done") if s in seen], seen)
        self.assertEqual(job["transferredTotal"] + job["skippedTotal"], len(keys), job)
        self.assert_readable(s3, "sync-bucket", keys)
        vb = self.json_api("GET", "/vbuckets/sync-bucket")
        self.assertTrue(any(u.startswith("moto-west:") for u in vb["upstream"]), vb)

        # A target that does not exist, or a bucket that does not, changes
        # nothing: the done job and the region stay.
        self.assertEqual(self.error_code("POST", "/sync", {"name": "sync-bucket", "vregion": "nowhere"}),
                         (400, "InvalidLocationConstraint"))
        self.assertEqual(self.error_code("POST", "/sync", {"name": "no-such-bucket", "vregion": "moto-west"}),
                         (404, "NoSuchBucket"))
        self.assertEqual(self.json_api("GET", "/sync/sync-bucket"), job)
        self.assertEqual(self.region_of("sync-bucket"), "moto-west")
        self.assertEqual(self.error_code("GET", "/sync/no-such-bucket"), (404, "SyncNotFound"))

    def test_6_overlapping_syncs_leave_one_job(self):
        keys = ["a", "b"]
        s3 = self.put_objects("race-bucket", keys)
        body = {"name": "race-bucket", "vregion": "moto-west"}
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            replies = [f.result() for f in [pool.submit(self.api, "POST", "/sync", body) for _ in range(2)]]
        self.assertIn((201, ""), replies)
        for status, reply in replies:
            self.assertIn(status, (201, 500), reply)
        self.assertEqual(len([j for j in self.json_api("GET", "/sync") if j["vbucket"] == "race-bucket"]), 1)
        self.assertEqual(self.region_of("race-bucket"), "moto-west")
        self.wait_done("race-bucket")
        self.assert_readable(s3, "race-bucket", keys)


if __name__ == "__main__":
    fx.main()
