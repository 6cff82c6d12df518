"""The web console's transfers against the running server. Download links:
good only exactly as issued (host, port, path encoding, query), access is
the issuer's, ranges and the Content-Disposition name. Links issued by the
console's methods, presigned GETs fetched with curl. Zip downloads: folders
page by page, versions, the selection bound to its link, all or nothing,
archives read by unzip and python's zipfile. Uploads: empty and large
bodies (streamed: the server's memory stays flat), a body without a
declared length, a caller without the right.

Usage: console_download_test.py <vorerero binary> <iam_seed binary> <console_token binary>."""
import concurrent.futures
import email
import email.message
import email.policy
import io
import json
import os
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import zipfile
from xml.etree import ElementTree

import http.client

import s3fixture as fx

BUCKET = "links"
# The console's endpoints under /vorerero serve browsers.
BROWSER = "Mozilla/5.0 (e2e)"
BODY = bytes(range(256)) * 40


def prepare(s3):
    subprocess.run([SEED, s3.props, "viewer", "VIEWERKEY0000001", "viewer-secret-0001"], check=True)
    for user in ("admin", "viewer"):
        subprocess.run([CONSOLE_TOKEN, s3.props, user, "pass-" + user, "60"], check=True, capture_output=True)


class DownloadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s3 = fx.S3Server(prepare=prepare)
        cls.host = f"127.0.0.1:{cls.s3.port}"
        status, _, body = cls.s3.signed("PUT", "/" + BUCKET)
        assert status == 200, body
        status, _, body = cls.s3.signed("PUT", f"/{BUCKET}/dir/report.bin", BODY)
        assert status == 200, body

    @classmethod
    def tearDownClass(cls):
        stop_server(cls.s3)

    def link(self, obj, user="admin", version="", lifetime=600, host=None, bucket=BUCKET):
        """(path with query, as issued) of a download link for obj."""
        audience = (host or self.host) + urllib.parse.quote(f"/vorerero/download/{bucket}/{obj}", safe="/-_.~")
        if version:
            audience += "?versionId=" + version
        token = subprocess.run([CONSOLE_TOKEN, self.s3.props, user, "-", str(lifetime), audience], check=True,
                               capture_output=True, text=True).stdout.strip()
        full = audience + ("&" if version else "?") + "token=" + token
        return full[len(host or self.host):]

    def get(self, target, headers=None, host=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.s3.port, timeout=30)
        conn.putrequest("GET", target, skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", host or self.host)
        for k, v in (headers or {}).items():
            conn.putheader(k, v)
        conn.endheaders()
        r = conn.getresponse()
        body = r.read()
        conn.close()
        return r.status, r.headers, body

    def test_link_as_issued(self):
        status, headers, body = self.get(self.link("dir/report.bin"))
        self.assertEqual(status, 200, body)
        self.assertEqual(body, BODY)
        msg = email.message.Message()
        msg["Content-Disposition"] = headers["Content-Disposition"]
        self.assertEqual(msg.get_filename(), "report.bin")

    def test_altered_links_refused(self):
        target = self.link("dir/report.bin")
        path, query = target.split("?", 1)
        cases = [
            ("other host", target, "localhost:%d" % self.s3.port),
            ("other port", target, "127.0.0.1:1"),
            ("added parameter", target + "&x=1", None),
            ("parameter first", f"{path}?x=1&{query}", None),
            ("re-encoded path", path.replace("/dir/", "/d%69r/") + "?" + query, None),
            ("expired", self.link("dir/report.bin", lifetime=-5), None),
        ]
        for name, t, host in cases:
            status, _, body = self.get(t, host=host)
            self.assertEqual((status, body), (403, b"Authentication failed, check your access credentials"), name)

    def test_issuer_without_rights_denied(self):
        status, _, body = self.get(self.link("dir/report.bin", user="viewer"))
        self.assertEqual((status, body), (403, b"Access Denied."))

    def test_a_region_file_cut_short_is_never_sent_as_the_object(self):
        # Once the object has left the write-back cache its bytes are a file
        # of the region, sent from the file (sendfile). Cut short there, a
        # read that fails before its first byte is an error reply framed by
        # its own length, without the object's headers; through the read
        # cache's fill the bytes that are there go out first, and the reply
        # then breaks off: never a complete-looking short reply.
        data = os.urandom(20000)
        for path, body in [("/cut", b""), ("/cut/short.bin", data)]:
            status, _, reply = self.s3.signed("PUT", path, body)
            self.assertEqual(status, 200, reply)
        sql = ("SELECT count(*) FROM objects o JOIN object_segments os ON os.object_id = o.id "
               "JOIN segment_instances si ON si.segment_id = os.segment_id "
               "JOIN virtual_regions vr ON vr.id = si.virtual_region_id "
               "WHERE o.key = 'short.bin' AND vr.restricted")
        cache = fx.CacheCluster.get().dir.name
        deadline = time.time() + 150
        found = []
        while time.time() < deadline:
            if fx.query(self.s3.db.url, sql) == [["0"]]:
                found = [p for p in files_under(self.s3.root) if not p.startswith(cache) and
                         os.path.getsize(p) == len(data) and read_file(p) == data]
                if found:
                    break
            time.sleep(1)
        self.assertEqual(len(found), 1, "the object's file in the region, its cached copy gone")
        link = self.link("short.bin", bucket="cut")
        self.assertEqual(self.fetch(link), (200, data, True))

        def s3_get(rng=None, conn=None):
            return self.fetch("/cut/short.bin", {"Range": rng} if rng else {}, signed=True, conn=conn)

        past = "bytes=15000-15099"
        for size in (0, 100):
            with open(found[0], "r+b") as f:  # the same file, its first bytes kept
                f.truncate(size)
                f.seek(0)
                f.write(data[:size])
            for name, fetch, s3 in [
                    ("download", lambda c: self.fetch(link, conn=c), False),
                    ("download of a range past the cut", lambda c: self.fetch(link, {"Range": past}, conn=c), False),
                    ("S3 GET", lambda c: s3_get(conn=c), True),
                    ("S3 GET of a range past the cut", lambda c: s3_get(past, c), True)]:
                what = f"{name}, file of {size} bytes"
                conn = http.client.HTTPConnection("127.0.0.1", self.s3.port, timeout=30)
                conn.auto_open = 0  # closed after the reply, the next request fails
                conn.connect()
                status, body, complete = fetch(conn)
                self.assertEqual((status, complete), (500, True), what)
                headers = self.last_headers
                # Framed by its own length, or chunked: the object's is gone.
                self.assertIn(headers["Content-Length"], (None, str(len(body))), what)
                for h in ("Content-Disposition", "ETag", "Last-Modified", "Content-Range"):
                    self.assertIsNone(headers[h], (what, h))
                if s3:
                    self.assertIn(b"<Code>InternalError</Code>", body, what)
                # An error reply is a whole reply: the connection serves the
                # next request.
                status, body, complete = s3_get("bytes=0-9" if size else None, conn)
                self.assertEqual((status, complete), (206 if size else 500, True), what)
                self.assertIn(data[:10] if size else b"<Code>InternalError</Code>", body, what)
                conn.close()
        # What is left still reads by range.
        self.assertEqual(self.fetch(link, {"Range": "bytes=0-9"}), (206, data[:10], True))
        self.assertEqual(s3_get("bytes=0-9"), (206, data[:10], True))

        # Through the fill of a caching bucket the 100 bytes left go out, and
        # the reply breaks off; nothing short is kept in the read cache.
        admin = login_token(self.s3, "admin")
        rpc(self.s3, "UpdateBucketCaching", {"bucketName": "cut", "cachingEnabled": True}, admin)
        for _ in range(2):
            self.assertEqual(self.fetch(link), (200, data[:100], False))
            self.assertEqual(s3_get(), (200, data[:100], False))

    def fetch(self, target, headers=None, signed=False, conn=None):
        """(status, body, whether the body was whole) of a GET; its headers
        in last_headers. signed: an S3 request of the administrator. conn: a
        connection to send it on, left open (else one of its own)."""
        headers = dict(headers or {})
        if signed:
            from botocore.auth import S3SigV4Auth
            from botocore.awsrequest import AWSRequest
            from botocore.credentials import Credentials
            req = AWSRequest(method="GET", url=self.s3.endpoint + target, data=b"", headers=headers)
            S3SigV4Auth(Credentials(self.s3.key, self.s3.secret), "s3", self.s3.region).add_auth(req)
            headers = dict(req.headers.items())
        own = conn is None
        if own:
            conn = http.client.HTTPConnection("127.0.0.1", self.s3.port, timeout=30)
        conn.putrequest("GET", target, skip_host=True, skip_accept_encoding=True)
        if not any(k.lower() == "host" for k in headers):
            conn.putheader("Host", self.host)
        for k, v in headers.items():
            conn.putheader(k, v)
        conn.endheaders()
        r = conn.getresponse()
        self.last_headers = r.headers
        try:
            body, complete = r.read(), True
        except http.client.IncompleteRead as cut:
            body, complete = cut.partial, False
        if own:
            conn.close()
        return r.status, body, complete

    def test_ranges_and_conditions(self):
        target = self.link("dir/report.bin")
        cases = [
            ({"Range": "bytes=0-9"}, 206, BODY[:10]),
            ({"Range": "bytes=5-2"}, 416, b"The requested range is not satisfiable"),
            ({"Range": "items=0-9"}, 200, BODY),
            ({"If-None-Match": "*"}, 200, BODY),
            ({"If-Modified-Since": "Sun, 01 Jan 2090 00:00:00 GMT"}, 200, BODY),
        ]
        for headers, want_status, want_body in cases:
            status, _, body = self.get(target, headers)
            self.assertEqual((status, body), (want_status, want_body), headers)

    def test_names_that_would_break_the_header(self):
        for key in ['we"ird\\name.bin', "caf\u00e9 \u00fcber.bin", "line\r\nSet-Cookie: x=1.bin"]:
            quoted = urllib.parse.quote(f"/{BUCKET}/{key}", safe="/-_.~")
            status, _, body = self.s3.signed("PUT", quoted, b"named")
            if status != 200:
                continue  # a name the store refuses cannot be downloaded either
            status, headers, body = self.get(self.link(key))
            self.assertEqual((status, body), (200, b"named"), key)
            values = headers.get_all("Content-Disposition")
            self.assertEqual(len(values), 1, key)
            self.assertIsNone(headers.get("Set-Cookie"))
            msg = email.message_from_string("Content-Disposition: " + values[0] + "\n\n", policy=email.policy.default)
            self.assertEqual(msg.get_filename(), key.split("/")[-1], key)
            out = subprocess.run(["curl", "-sS", "-D", "-", "-o", "/dev/null", "-H", f"Host: {self.host}",
                                  f"http://127.0.0.1:{self.s3.port}{self.link(key)}"],
                                 capture_output=True, timeout=60).stdout
            self.assertEqual(out.lower().count(b"content-disposition:"), 1, out)
            # curl reads the quoted name's bytes: the same name.
            self.assertIn(('filename="' + key.replace("\\", "\\\\").replace('"', '\\"').replace("\r", "").replace("\n", "") + '"').encode(), out)


def stop_server(s3):
    """Stops s3's server: an exit other than 0 fails the test class."""
    code, out, err = s3.stop()
    if code != 0:
        raise AssertionError(f"server exited {code}: {out}{err}")


def files_under(root):
    return [os.path.join(d, f) for d, _, names in os.walk(root) for f in names]


# Where the server builds its archives.
ZIP_DIR = "/tmp"


def archives_open(pid):
    """(descriptor, target) of each file without a name in ZIP_DIR that
    process pid holds open: an O_TMPFILE shows as "<dir>/#<inode> (deleted)",
    a file unlinked once made as its old name, also "(deleted)"."""
    held = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:  # closed meanwhile
            continue
        if target.startswith(ZIP_DIR + "/") and target.endswith(" (deleted)"):
            held.append((int(fd), target))
    return held


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def login_token(s3, user, lifetime=600):
    return subprocess.run([CONSOLE_TOKEN, s3.props, user, "-", str(lifetime)], check=True, capture_output=True,
                          text=True).stdout.strip()


def rpc(s3, method, params, token):
    """The reply object of Web.<method> called with token."""
    conn = http.client.HTTPConnection("127.0.0.1", s3.port, timeout=120)
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "Web." + method, "params": params})
    conn.request("POST", "/vorerero/webrpc", body=body, headers={
        "Content-Type": "application/json", "Authorization": "Bearer " + token, "User-Agent": BROWSER})
    r = conn.getresponse()
    data = r.read()
    conn.close()
    assert r.status == 200, (r.status, data)
    return json.loads(data)


def send(s3, method, target, host, body=None):
    """(status, headers, body) of a request as a browser sends a link."""
    conn = http.client.HTTPConnection("127.0.0.1", s3.port, timeout=300)
    conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
    conn.putheader("Host", host)
    conn.putheader("User-Agent", BROWSER)
    if body is not None:
        conn.putheader("Content-Type", "application/json")
        conn.putheader("Content-Length", str(len(body)))
    conn.endheaders(body)
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, r.headers, data


class IssuedLinksTest(unittest.TestCase):
    """The console's methods issue the links; curl and python use them."""

    @classmethod
    def setUpClass(cls):
        cls.s3 = fx.S3Server(prepare=prepare)
        cls.host = f"127.0.0.1:{cls.s3.port}"
        cls.admin = login_token(cls.s3, "admin")
        cls.viewer = login_token(cls.s3, "viewer")
        for path, body in [("/lnk", b""), ("/lnk?versioning", VERSIONING), ("/lnk/a b/old.txt", b"first"),
                           ("/lnk/a b/old.txt", b"second")]:
            status, headers, reply = cls.s3.signed("PUT", urllib.parse.quote(path, safe="/?"), body)
            assert status == 200, reply
        status, _, listing = cls.s3.signed("GET", "/lnk?versions")
        versions = [v.split("</VersionId>")[0] for v in listing.decode().split("<VersionId>")[1:]]
        cls.first_version = versions[-1]  # newest first

    @classmethod
    def tearDownClass(cls):
        stop_server(cls.s3)

    def test_object_links(self):
        for version, want in [("", b"second"), (self.first_version, b"first")]:
            reply = rpc(self.s3, "CreateObjectDownloadURL", {"host": self.host, "bucket": "lnk", "object": "a b/old.txt",
                                                             "versionID": version, "expiry": 600}, self.admin)
            url = reply["result"]["url"]
            self.assertTrue(url.startswith(self.host + "/vorerero/download/lnk/a%20b/old.txt"), url)
            self.assertTrue(reply["result"]["uiVersion"])
            status, _, body = send(self.s3, "GET", url[len(self.host):], self.host)
            self.assertEqual((status, body), (200, want), version)
        # The issuer's own rights decide when the link is used.
        url = rpc(self.s3, "CreateObjectDownloadURL", {"host": self.host, "bucket": "lnk", "object": "a b/old.txt",
                                                       "expiry": 600}, self.viewer)["result"]["url"]
        self.assertEqual(send(self.s3, "GET", url[len(self.host):], self.host)[0], 403)
        expired = rpc(self.s3, "CreateObjectDownloadURL", {"host": self.host, "bucket": "lnk", "object": "a b/old.txt",
                                                           "expiry": -5}, self.admin)["result"]["url"]
        self.assertEqual(send(self.s3, "GET", expired[len(self.host):], self.host)[0], 403)
        # A lifetime that brings the expiry to the epoch still expires: one
        # of these lands on it exactly, whatever second the server reads.
        now = int(time.time())
        for shift in (-1, 0, 1):
            url = rpc(self.s3, "CreateObjectDownloadURL", {"host": self.host, "bucket": "lnk", "object": "a b/old.txt",
                                                           "expiry": -(now + shift)}, self.admin)["result"]["url"]
            self.assertEqual(send(self.s3, "GET", url[len(self.host):], self.host)[0], 403, shift)

    def test_link_refusals(self):
        cases = [
            ("CreateZipDownloadURL", {"host": self.host, "bucketName": "lnk", "objects": []}, self.admin,
             (0, "Bucket and Object are mandatory arguments.")),
            ("CreateZipDownloadURL", {"host": self.host, "bucketName": "", "objects": [{"name": "x"}]}, self.admin,
             (0, "Bucket and Object are mandatory arguments.")),
            ("PresignedGet", {"host": self.host, "bucket": "lnk", "object": ""}, self.admin,
             (0, "Bucket and Object are mandatory arguments.")),
            ("PresignedGet", {"host": self.host, "bucket": "lnk", "object": "a b/old.txt"}, self.viewer,
             (403, "Access Denied.")),
        ]
        for method, params, token, want in cases:
            err = rpc(self.s3, method, params, token)["error"]
            self.assertEqual((err["code"], err["message"]), want, (method, params))

    def test_presigned_get_fetched_with_curl(self):
        for expiry, want in [(3600, "3600"), (0, "604800"), (-5, "604800"), (700000, "604800")]:
            url = rpc(self.s3, "PresignedGet", {"host": self.host, "bucket": "lnk", "object": "a b/old.txt",
                                                "expiry": expiry}, self.admin)["result"]["url"]
            self.assertIn("&X-Amz-Expires=" + want + "&", url)
            self.assertIn("X-Amz-Credential=" + fx.ADMIN_KEY + "%2F", url)
            out = subprocess.run(["curl", "-sS", "-f", "http://" + url], capture_output=True, timeout=60)
            self.assertEqual((out.returncode, out.stdout), (0, b"second"), out.stderr)
        # The signature covers the path: another object's path is refused.
        url = rpc(self.s3, "PresignedGet", {"host": self.host, "bucket": "lnk", "object": "a b/old.txt",
                                            "expiry": 60}, self.admin)["result"]["url"]
        out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                              "http://" + url.replace("old.txt", "new.txt")], capture_output=True, timeout=60)
        self.assertEqual(out.stdout, b"403")


VERSIONING = (b'<VersioningConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
              b"<Status>Enabled</Status></VersioningConfiguration>")
ZIP_LIMIT = 1 << 20


class ZipDownloadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s3 = fx.S3Server(prepare=prepare, env=fx.clean_env(VORERERO_ZIP_MAX_BYTES=str(ZIP_LIMIT)))
        cls.host = f"127.0.0.1:{cls.s3.port}"
        cls.admin = login_token(cls.s3, "admin")
        cls.viewer = login_token(cls.s3, "viewer")
        for path, body in [("/zips", b""), ("/zips?versioning", VERSIONING), ("/zips/p/a.txt", b"A1"),
                           ("/zips/p/a.txt", b"A2"), ("/zips/p/docs/deep/x.pdf", b"%PDF" * 1000),
                           ("/zips/p/noise.bin", os.urandom(2 * ZIP_LIMIT))]:
            status, headers, reply = cls.s3.signed("PUT", path, body)
            assert status == 200, reply
        status, _, listing = cls.s3.signed("GET", "/zips?versions")
        ns = {"s3": "http://s3.amazonaws.com/doc/2006-03-01/"}
        cls.a_versions = [v.find("s3:VersionId", ns).text for v in ElementTree.fromstring(listing).findall(
            "s3:Version", ns) if v.find("s3:Key", ns).text == "p/a.txt"]  # newest first
        assert len(cls.a_versions) == 2, listing

        def put(i):
            return cls.s3.signed("PUT", f"/zips/p/many/{i:05d}.txt", str(i).encode())[0]
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            assert set(pool.map(put, range(2500))) == {200}
        cls.unnamed_at_start = set(archives_open(cls.s3.server.proc.pid))

    @classmethod
    def tearDownClass(cls):
        stop_server(cls.s3)

    def zip(self, objects, prefix="p/", version_download=False, body_objects=None, issuer=None):
        """(status, headers, body) of a zip download of a link issued for
        objects; the body may name other objects."""
        link = rpc(self.s3, "CreateZipDownloadURL", {"host": self.host, "bucketName": "zips", "prefix": prefix,
                                                     "objects": objects, "expiry": 600},
                   issuer or self.admin)["result"]["url"]
        body = json.dumps({"bucketname": "zips", "prefix": prefix, "objects": body_objects or objects,
                           "versionDownload": version_download, "host": self.host, "expiry": 600}).encode()
        return send(self.s3, "POST", link[len(self.host):], self.host, body)

    def archive(self, body):
        """The archive, checked by unzip and python's zipfile."""
        with tempfile.NamedTemporaryFile(suffix=".zip") as f:
            f.write(body)
            f.flush()
            out = subprocess.run(["unzip", "-tqq", f.name], capture_output=True, timeout=120)
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        z = zipfile.ZipFile(io.BytesIO(body))
        self.assertIsNone(z.testzip())
        return z

    def test_folders_page_by_page(self):
        status, headers, body = self.zip([{"name": "many/"}, {"name": "a.txt"}, {"name": "docs/"}])
        self.assertEqual(status, 200, body[:200])
        self.assertEqual(headers["Content-Length"], str(len(body)))
        z = self.archive(body)
        names = z.namelist()
        self.assertEqual(names[:2500], [f"many/{i:05d}.txt" for i in range(2500)])
        self.assertEqual(names[2500:], ["a.txt", "docs/deep/x.pdf"])
        self.assertEqual(z.read("many/01234.txt"), b"1234")
        self.assertEqual(z.read("a.txt"), b"A2")
        self.assertTrue(all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist()))
        self.assertNoArchiveLeftOpen()

    def test_versions(self):
        newest, oldest = self.a_versions
        # A version download marks each name; a folder lists every version.
        status, _, body = self.zip([{"name": "a.txt", "versionID": oldest}], version_download=True)
        self.assertEqual(status, 200, body[:200])
        z = self.archive(body)
        self.assertEqual(z.namelist(), [f"a({oldest}).txt"])
        self.assertEqual(z.read(f"a({oldest}).txt"), b"A1")
        # A plain download ignores the version id: the current object, unmarked.
        status, _, body = self.zip([{"name": "a.txt", "versionID": oldest}])
        z = self.archive(body)
        self.assertEqual((z.namelist(), z.read("a.txt")), (["a.txt"], b"A2"))

    def test_prefix_without_slash(self):
        status, _, body = self.zip([{"name": "/a.txt"}], prefix="p")
        self.assertEqual(status, 200, body[:200])
        self.assertEqual(self.archive(body).namelist(), ["a.txt"])

    def test_failures_send_no_archive(self):
        cases = [
            ("missing key", [{"name": "a.txt"}, {"name": "missing.txt"}], None,
             500, b"The specified key does not exist."),
            ("other order", [{"name": "a.txt"}, {"name": "docs/"}], [{"name": "docs/"}, {"name": "a.txt"}],
             403, b"Authentication failed, check your access credentials"),
            ("over the limit", [{"name": "a.txt"}, {"name": "noise.bin"}], None,
             500, b"The zip archive exceeds the largest size this server builds"),
        ]
        for name, objects, body_objects, want_status, want_body in cases:
            status, _, body = self.zip(objects, body_objects=body_objects)
            self.assertEqual((status, body), (want_status, want_body), name)
        # Each entry is checked for the link's issuer, a folder's too.
        for objects in ([{"name": "a.txt"}], [{"name": "docs/"}]):
            status, _, body = self.zip(objects, issuer=self.viewer)
            self.assertEqual((status, body), (403, b"Access Denied."), objects)
        # A body past 10240 bytes does not decode, whatever the link.
        big = [{"name": f"many/{i:05d}.txt"} for i in range(400)]
        status, _, body = self.zip(big)
        self.assertEqual(status, 500, body[:200])
        self.assertNotIn(b"PK", body[:2])
        self.assertNoArchiveLeftOpen()

    def assertNoArchiveLeftOpen(self):
        """An archive's file has no name (O_TMPFILE, or unlinked at once),
        so none is ever left in the directory: what would leak is the open
        file, holding its disk space until the server ends. The server
        closes it once the reply is out, possibly just after the client has
        it."""
        deadline = time.time() + 10
        def held():  # the server's own output goes to such files too
            return sorted(set(archives_open(self.s3.server.proc.pid)) - self.unnamed_at_start)
        while held() and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(held(), [])


GiB = 1 << 30
MiB = 1 << 20


class Pattern:
    """size bytes of a 1 MiB piece repeated (a 4 KiB random block within it
    repeated, so Deflate shrinks it and the archive stays small), read as a
    stream."""
    block = os.urandom(4096)
    piece = block * (MiB // 4096)

    def __init__(self, size):
        self.left = size

    def read(self, n=-1):
        if self.left == 0:
            return b""
        take = min(len(self.piece), self.left)
        self.left -= take
        return self.piece[:take]


def disk_bytes(paths):
    """The disk space the files take (those gone meanwhile count nothing)."""
    total = 0
    for p in paths:
        try:
            total += os.stat(p).st_blocks * 512
        except OSError:
            pass
    return total


def extra_ids(extra):
    """The header ids of a zip entry's extra fields."""
    ids = []
    while len(extra) >= 4:
        ids.append(int.from_bytes(extra[:2], "little"))
        extra = extra[4 + int.from_bytes(extra[2:4], "little"):]
    return ids


@unittest.skipUnless(os.environ.get("VORERERO_TEST_LARGE") == "1",
                     "large: VORERERO_TEST_LARGE=1 (about 15 GB of disk, two minutes)")
class LargeZipTest(unittest.TestCase):
    """A 5 GiB selection, one entry past 4 GiB (zip64), zipped while the
    server's memory stays flat. Its bytes repeat so that the archive is
    small: the region and the cache still hold every byte, the temporary
    archive and the client's copy do not."""

    BIG = 4 * GiB + MiB
    REST = GiB - MiB

    @classmethod
    def setUpClass(cls):
        cls.s3 = fx.S3Server(prepare=prepare)
        cls.host = f"127.0.0.1:{cls.s3.port}"
        cls.admin = login_token(cls.s3, "admin")
        status, _, body = cls.s3.signed("PUT", "/large")
        assert status == 200, body

    @classmethod
    def tearDownClass(cls):
        stop_server(cls.s3)

    def upload(self, key, size):
        conn = http.client.HTTPConnection("127.0.0.1", self.s3.port, timeout=600)
        conn.request("PUT", f"/vorerero/upload/large/{key}", body=Pattern(size), headers={
            "Authorization": "Bearer " + self.admin, "User-Agent": BROWSER, "Content-Length": str(size)})
        r = conn.getresponse()
        body = r.read()
        conn.close()
        self.assertEqual(r.status, 200, body)

    def settle(self, key):
        """Waits until key's only copy is the region's: the cache's copy of
        one object at a time bounds the disk this test takes."""
        sql = ("SELECT count(*) FROM objects o JOIN object_segments os ON os.object_id = o.id "
               "JOIN segment_instances si ON si.segment_id = os.segment_id "
               "JOIN virtual_regions vr ON vr.id = si.virtual_region_id "
               f"WHERE o.key = '{key}' AND vr.restricted")
        deadline = time.time() + 900
        while fx.query(self.s3.db.url, sql) != [["0"]] and time.time() < deadline:
            time.sleep(2)
        self.assertEqual(fx.query(self.s3.db.url, sql), [["0"]], f"{key} still in the write-back cache")

    def test_a_5_gib_selection_with_an_entry_past_4_gib(self):
        figures = {}
        pid = self.s3.server.proc.pid
        at_start = fx.rss_kib(pid)
        # What this test's server, cache nodes and archives hold on disk.
        stored = [0]
        ended = []

        def measure():
            while not ended:
                held = disk_bytes(files_under(self.s3.dir.name) + files_under(fx.CacheCluster.get().dir.name) +
                                  [f"/proc/{pid}/fd/{fd}" for fd, _ in set(archives_open(pid)) - unnamed])
                stored[0] = max(stored[0], held)
                time.sleep(1)

        unnamed = set(archives_open(pid))
        measuring = concurrent.futures.ThreadPoolExecutor(1)
        measured = measuring.submit(measure)
        self.addCleanup(measuring.shutdown)
        self.addCleanup(ended.append, True)
        started = time.time()
        for key, size in (("big.bin", self.BIG), ("rest.bin", self.REST)):
            self.upload(key, size)
            self.settle(key)
        figures["upload and settle"] = f"{time.time() - started:.0f} s"

        samples = {"rss": [], "free": [], "archive": []}
        done = []

        def sample():
            while not done:
                samples["rss"].append(fx.rss_kib(pid))
                st = os.statvfs(ZIP_DIR)
                samples["free"].append(st.f_bavail * st.f_frsize)
                sizes = []
                for fd, _ in set(archives_open(pid)) - unnamed:
                    try:
                        sizes.append(os.stat(f"/proc/{pid}/fd/{fd}").st_size)
                    except OSError:
                        pass
                samples["archive"].append(sum(sizes))
                time.sleep(0.2)

        before = fx.rss_kib(pid)
        objects = [{"name": "big.bin"}, {"name": "rest.bin"}]
        link = rpc(self.s3, "CreateZipDownloadURL", {"host": self.host, "bucketName": "large", "prefix": "",
                                                     "objects": objects, "expiry": 3600}, self.admin)["result"]["url"]
        body = json.dumps({"bucketname": "large", "prefix": "", "objects": objects, "versionDownload": False,
                           "host": self.host, "expiry": 3600}).encode()
        sampler = concurrent.futures.ThreadPoolExecutor(1)
        watching = sampler.submit(sample)
        zipped = time.time()
        with tempfile.NamedTemporaryFile(suffix=".zip") as out:
            conn = http.client.HTTPConnection("127.0.0.1", self.s3.port, timeout=1800)
            conn.putrequest("POST", link[len(self.host):], skip_host=True, skip_accept_encoding=True)
            conn.putheader("Host", self.host)
            conn.putheader("User-Agent", BROWSER)
            conn.putheader("Content-Type", "application/json")
            conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body)
            r = conn.getresponse()
            while chunk := r.read(MiB):
                out.write(chunk)
            conn.close()
            figures["zip reply"] = f"{time.time() - zipped:.0f} s"
            done.append(True)
            watching.result()
            sampler.shutdown()
            self.assertEqual(r.status, 200)
            out.flush()
            length = os.path.getsize(out.name)
            self.assertEqual(r.headers["Content-Length"], str(length))
            grown = max(samples["rss"]) - before
            figures["server RSS"] = f"{at_start // 1024} MiB at start, {before // 1024} MiB before the zip, " \
                                    f"grew at most {grown // 1024} MiB while zipping"
            figures["archive"] = f"{length / MiB:.1f} MiB sent, the temporary file seen at " \
                                 f"{max(samples['archive']) / MiB:.1f} MiB at most"
            figures["disk"] = f"{(samples['free'][0] - min(samples['free'])) / GiB:.2f} GiB taken at most " \
                              f"while zipping, {min(samples['free']) / GiB:.1f} GiB free at the least"
            self.assertLess(grown, 100 * 1024, f"resident memory grew {grown} KiB")
            self.assertGreater(max(samples["archive"]), 0, "the archive's file was never seen open")
            self.assertNoArchiveLeftOpen(pid, unnamed)

            checked = time.time()
            test = subprocess.run(["unzip", "-tqq", out.name], capture_output=True, timeout=1800)
            self.assertEqual(test.returncode, 0, test.stdout + test.stderr)
            with zipfile.ZipFile(out.name) as z:
                self.assertEqual([(i.filename, i.file_size) for i in z.infolist()],
                                 [("big.bin", self.BIG), ("rest.bin", self.REST)])
                big = z.getinfo("big.bin")
                # The zip64 extra field (id 1) holds the sizes past 4 GiB.
                self.assertIn(1, extra_ids(big.extra), big.extra)
                for info in z.infolist():
                    read = 0
                    with z.open(info) as entry:  # the CRC is checked at the end
                        while chunk := entry.read(MiB):  # whole pieces, the last one short
                            self.assertEqual(chunk, Pattern.piece[:len(chunk)], (info.filename, read))
                            read += len(chunk)
                    self.assertEqual(read, info.file_size, info.filename)
            figures["unzip -t and zipfile's read"] = f"{time.time() - checked:.0f} s"
        for key in ("big.bin", "rest.bin"):
            self.assertEqual(self.s3.signed("DELETE", f"/large/{key}")[0], 204)
        ended.append(True)
        measured.result()
        figures["disk"] += f"; this test's own files at most {stored[0] / GiB:.2f} GiB"
        print("\n" + "\n".join(f"  {k}: {v}" for k, v in figures.items()), flush=True)

    def assertNoArchiveLeftOpen(self, pid, unnamed):
        deadline = time.time() + 10
        while set(archives_open(pid)) - unnamed and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(sorted(set(archives_open(pid)) - unnamed), [])


class UploadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s3 = fx.S3Server(prepare=prepare)
        status, _, body = cls.s3.signed("PUT", "/ups")
        assert status == 200, body
        cls.tokens = {u: subprocess.run([CONSOLE_TOKEN, cls.s3.props, u, "-", "600"], check=True,
                                        capture_output=True, text=True).stdout.strip() for u in ("admin", "viewer")}

    @classmethod
    def tearDownClass(cls):
        stop_server(cls.s3)

    def upload(self, key, body, user="admin", length=None, chunked=False, headers=None):
        # The console's endpoints under /vorerero serve browsers.
        hdrs = {"Authorization": "Bearer " + self.tokens[user], "User-Agent": "Mozilla/5.0 (e2e)", **(headers or {})}
        if chunked:
            return self.upload_chunked(key, body, hdrs)
        conn = http.client.HTTPConnection("127.0.0.1", self.s3.port, timeout=300)
        hdrs["Content-Length"] = str(length if length is not None else len(body))
        conn.request("PUT", f"/vorerero/upload/ups/{key}", body=body, headers=hdrs)
        r = conn.getresponse()
        out = (r.status, r.headers, r.read())
        conn.close()
        return out

    def upload_chunked(self, key, body, hdrs):
        """The whole request at once: the server answers a refused body and
        closes without reading it, so a client still sending its last chunk
        may meet a reset, and the reply is what counts."""
        head = f"PUT /vorerero/upload/ups/{key} HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
        head += "".join(f"{k}: {v}\r\n" for k, v in hdrs.items()) + "\r\n"
        with socket.create_connection(("127.0.0.1", self.s3.port), timeout=300) as sock:
            try:
                sock.sendall(head.encode() + f"{len(body):x}\r\n".encode() + body + b"\r\n0\r\n\r\n")
            except (BrokenPipeError, ConnectionResetError):
                pass
            r = http.client.HTTPResponse(sock)
            r.begin()
            return r.status, r.headers, r.read()

    def stored(self, key):
        return self.s3.signed("GET", f"/ups/{key}")

    def rss_kib(self):
        return fx.rss_kib(self.s3.server.proc.pid)

    def test_empty_and_typed_uploads(self):
        status, headers, body = self.upload("empty", b"")
        self.assertEqual((status, headers["Content-Length"], body), (200, "0", b""))
        status, _, body = self.stored("empty")
        self.assertEqual((status, body), (200, b""))
        status, _, _ = self.upload("doc.pdf", b"%PDF-1.4", headers={"Content-Type": "application/pdf"})
        self.assertEqual(status, 200)
        status, headers, body = self.stored("doc.pdf")
        self.assertEqual((status, headers["Content-Type"], body), (200, "application/octet-stream", b"%PDF-1.4"))

    def test_refusals_write_nothing(self):
        status, _, body = self.upload("chunked", b"abc", chunked=True)
        self.assertEqual((status, body), (400, b"Data size is unspecified"))
        status, _, body = self.upload("denied", b"abc", user="viewer")
        self.assertEqual((status, body), (403, b"Access Denied."))
        for key in ("chunked", "denied"):
            self.assertEqual(self.stored(key)[0], 404, key)

    def test_short_body_stores_nothing(self):
        """A client that ends before its declared length leaves no object."""
        with socket.create_connection(("127.0.0.1", self.s3.port), timeout=30) as sock:
            sock.sendall(b"PUT /vorerero/upload/ups/short HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         b"User-Agent: Mozilla/5.0 (e2e)\r\nAuthorization: Bearer " + self.tokens["admin"].encode()
                         + b"\r\nContent-Length: 1000\r\n\r\n" + b"x" * 10)
            sock.shutdown(socket.SHUT_WR)
            reply = b""
            while chunk := sock.recv(4096):
                reply += chunk
        # The reply comes once the handler is done with the body.
        self.assertNotIn(b" 200 ", reply.split(b"\r\n", 1)[0])
        self.assertEqual(self.stored("short")[0], 404)

    def test_large_upload_is_streamed(self):
        size = 1 << 30
        piece = bytes(range(256)) * 4096  # 1 MiB

        class Body:
            def __init__(self):
                self.left = size

            def read(self, n=-1):
                if self.left == 0:
                    return b""
                take = min(len(piece), self.left)
                self.left -= take
                return piece[:take]

        before = self.rss_kib()
        status, _, body = self.upload("big", Body(), length=size)
        grown = self.rss_kib() - before
        self.assertEqual(status, 200, body)
        self.assertLess(grown, 100 * 1024, f"resident memory grew {grown} KiB")
        status, headers, _ = self.s3.signed("HEAD", "/ups/big")
        self.assertEqual((status, headers["Content-Length"]), (200, str(size)))


if __name__ == "__main__":
    fx.main("SEED", "CONSOLE_TOKEN")
