"""The web console's transfers against the running server. Download links:
good only exactly as issued (host, port, path encoding, query), access is
the issuer's, ranges and the Content-Disposition name. Uploads: empty and
large bodies (streamed: the server's memory stays flat), a body without a
declared length, a caller without the right.

Usage: console_download_test.py <vorerero binary> <iam_seed binary> <console_token binary>."""
import email
import email.message
import email.policy
import http.client
import socket
import subprocess
import unittest
import urllib.parse

import s3fixture as fx

BUCKET = "links"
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
        code, out, err = cls.s3.stop()
        if code != 0:
            raise AssertionError(f"server exited {code}: {out}{err}")

    def link(self, obj, user="admin", version="", lifetime=600, host=None):
        """(path with query, as issued) of a download link for obj."""
        audience = (host or self.host) + urllib.parse.quote(f"/vorerero/download/{BUCKET}/{obj}", safe="/-_.~")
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
        code, out, err = cls.s3.stop()
        if code != 0:
            raise AssertionError(f"server exited {code}: {out}{err}")

    def upload(self, key, body, user="admin", length=None, chunked=False, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.s3.port, timeout=300)
        # The console's endpoints under /vorerero serve browsers.
        hdrs = {"Authorization": "Bearer " + self.tokens[user], "User-Agent": "Mozilla/5.0 (e2e)", **(headers or {})}
        if chunked:
            conn.request("PUT", f"/vorerero/upload/ups/{key}", body=iter([body]), headers=hdrs,
                         encode_chunked=True)
        else:
            hdrs["Content-Length"] = str(length if length is not None else len(body))
            conn.request("PUT", f"/vorerero/upload/ups/{key}", body=body, headers=hdrs)
        r = conn.getresponse()
        out = (r.status, r.headers, r.read())
        conn.close()
        return out

    def stored(self, key):
        return self.s3.signed("GET", f"/ups/{key}")

    def rss_kib(self):
        with open(f"/proc/{self.s3.server.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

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
