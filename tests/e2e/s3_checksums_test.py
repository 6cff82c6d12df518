"""Additional checksums and the aws-chunked upload forms against the real
binary: x-amz-checksum-* headers and trailers verified against the bytes
(BadDigest, nothing stored), stored with objects and parts and returned on
request, in ListParts and in the completion's composite form; the
trailing-checksum forms (STREAMING-UNSIGNED-PAYLOAD-TRAILER over plain HTTP,
STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER with our own signer); bodies that
lie about their framing, sent over raw sockets; and the machine's newest
boto3 and awscli, with their default checksums, over the server's own TLS.

Usage: s3_checksums_test.py <vorerero binary>. Needs VORERERO_TEST_PG and
VORERERO_TEST_PGPORT (scripts/test.sh) and the tools of s3fixture."""
import base64
import hashlib
import os
import socket
import subprocess
import tempfile
import unittest
import zlib

import s3fixture as fx

BUCKET = "sums"
MiB = 1 << 20
# The machine's own Python and awscli, newer than Debian's: they send
# checksums by default, as trailers over HTTPS.
NEWER_PYTHON = os.path.expanduser("~/.pyenv/shims/python3")
NEWER_AWS = os.path.expanduser("~/.pyenv/shims/aws")
DEBIAN_AWS = "/usr/bin/aws"


def reflected_crc(poly, width, data):
    """A bit-at-a-time reflected CRC with all-ones start and end (CRC32C,
    CRC64NVME), unlike the server's table kernel."""
    mask = (1 << width) - 1
    crc = mask
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ poly if crc & 1 else crc >> 1
    return (crc ^ mask).to_bytes(width // 8, "big")


CHECKSUMS = {
    "crc32": lambda d: zlib.crc32(d).to_bytes(4, "big"),
    "crc32c": lambda d: reflected_crc(0x82F63B78, 32, d),
    "crc64nvme": lambda d: reflected_crc(0x9A6C9329AC4BC9B5, 64, d),
    "sha1": lambda d: hashlib.sha1(d).digest(),
    "sha256": lambda d: hashlib.sha256(d).digest(),
}
assert CHECKSUMS["crc32c"](b"123456789").hex() == "e3069283"
assert CHECKSUMS["crc64nvme"](b"123456789").hex() == "ae8b14860a799888"


def b64(raw):
    return base64.b64encode(raw).decode()


def checksum(alg, data):
    return b64(CHECKSUMS[alg](data))


def error_code(body):
    text = body.decode(errors="replace")
    start, end = text.find("<Code>"), text.find("</Code>")
    return text[start + 6:end] if start >= 0 and end > start else ""


def error_message(body):
    text = body.decode(errors="replace")
    start, end = text.find("<Message>"), text.find("</Message>")
    return text[start + 9:end] if start >= 0 and end > start else ""


def xml_value(body, name):
    text = body.decode(errors="replace")
    start, end = text.find(f"<{name}>"), text.find(f"</{name}>")
    return text[start + len(name) + 2:end] if start >= 0 and end > start else None


def unsigned_chunks(*pieces):
    return b"".join(f"{len(p):x}\r\n".encode() + p + b"\r\n" for p in pieces)


def raw_request(port, method, path, headers, body, half_close=False):
    """(status, body) of a request sent byte for byte as given. A server that
    answers before the body is in may close its side early: what it said
    still counts."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as c:
        head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
        head += "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n"
        try:
            c.sendall(head.encode() + body)
            if half_close:
                c.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass
        data = b""
        while True:
            try:
                got = c.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not got:
                break
            data += got
            top, sep, rest = data.partition(b"\r\n\r\n")
            if sep:
                length = 0
                for line in top.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                if len(rest) >= length:
                    break
    top, _, rest = data.partition(b"\r\n\r\n")
    status = int(top.split(b" ")[1]) if top else 0
    return status, rest


class Checksums(fx.S3TestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        fx.seed("VORERERO_TEST_BUCKET_SEED", cls.s3.props, BUCKET, fx.REGION, "Disabled", "off")
        cls.signer = fx.V4Signer(cls.s3)

    def exists(self, key):
        return self.s3.signed("HEAD", f"/{BUCKET}/{key}")[0] == 200

    def head_checksum(self, key, alg):
        status, headers, _ = self.s3.signed("HEAD", f"/{BUCKET}/{key}", headers={"x-amz-checksum-mode": "ENABLED"})
        self.assertEqual(status, 200, key)
        return headers.get(f"x-amz-checksum-{alg}"), headers.get("x-amz-checksum-type")

    def test_checksum_headers_are_verified_stored_and_returned(self):
        data = b"the bytes of a checksummed object" * 100
        for alg in CHECKSUMS:
            key = f"header/{alg}"
            right = checksum(alg, data)
            status, headers, body = self.s3.signed("PUT", f"/{BUCKET}/{key}", data, {f"x-amz-checksum-{alg}": right})
            self.assertEqual(status, 200, body)
            self.assertEqual(headers.get(f"x-amz-checksum-{alg}"), right, alg)
            self.assertEqual(self.head_checksum(key, alg), (right, "FULL_OBJECT"))
            # Only when asked.
            self.assertIsNone(self.s3.signed("HEAD", f"/{BUCKET}/{key}")[1].get(f"x-amz-checksum-{alg}"))
            status, headers, body = self.s3.signed("GET", f"/{BUCKET}/{key}", headers={"x-amz-checksum-mode": "ENABLED"})
            self.assertEqual((status, body, headers.get(f"x-amz-checksum-{alg}")), (200, data, right))
            # A range's bytes do not have the object's checksum.
            status, headers, _ = self.s3.signed("GET", f"/{BUCKET}/{key}",
                                                headers={"x-amz-checksum-mode": "ENABLED", "Range": "bytes=0-3"})
            self.assertEqual((status, headers.get(f"x-amz-checksum-{alg}")), (206, None))

            wrong = checksum(alg, data + b"!")
            status, _, body = self.s3.signed("PUT", f"/{BUCKET}/{key}-wrong", data, {f"x-amz-checksum-{alg}": wrong})
            self.assertEqual((status, error_code(body)), (400, "BadDigest"), body)
            self.assertEqual(error_message(body),
                             f"The {alg.upper()} you specified did not match the calculated checksum.")
            self.assertFalse(self.exists(f"{key}-wrong"), alg)
            status, _, body = self.s3.signed("PUT", f"/{BUCKET}/{key}", b"other", {f"x-amz-checksum-{alg}": wrong})
            self.assertEqual((status, error_code(body)), (400, "BadDigest"), body)
            self.assertEqual(self.s3.signed("GET", f"/{BUCKET}/{key}")[2], data, "the stored object is kept")

        cases = [
            ("not base64", {"x-amz-checksum-crc32": "***"}),
            ("base64 of the wrong size", {"x-amz-checksum-crc32": b64(b"12345")}),
            ("two checksums", {"x-amz-checksum-crc32": checksum("crc32", data),
                               "x-amz-checksum-sha1": checksum("sha1", data)}),
            ("an unknown algorithm", {"x-amz-checksum-md4": "AAAA"}),
            ("announced as another algorithm", {"x-amz-sdk-checksum-algorithm": "SHA256",
                                                "x-amz-checksum-crc32": checksum("crc32", data)}),
        ]
        for name, headers in cases:
            status, _, body = self.s3.signed("PUT", f"/{BUCKET}/malformed", data, headers)
            self.assertEqual((status, error_code(body)), (400, "InvalidRequest"), f"{name}: {body}")
            self.assertFalse(self.exists("malformed"), name)
        # An algorithm announced with no value asks for nothing.
        status, _, body = self.s3.signed("PUT", f"/{BUCKET}/announced", data, {"x-amz-sdk-checksum-algorithm": "CRC32"})
        self.assertEqual(status, 200, body)
        self.assertEqual(self.head_checksum("announced", "crc32"), (None, None))

    def trailer_put(self, key, pieces, trailer_value, alg="crc32", extra=None):
        data = b"".join(pieces)
        body = unsigned_chunks(*pieces) + f"0\r\nx-amz-checksum-{alg}:{trailer_value}\r\n\r\n".encode()
        headers = {"content-encoding": "aws-chunked", "x-amz-trailer": f"x-amz-checksum-{alg}",
                   "x-amz-decoded-content-length": str(len(data)), "content-length": str(len(body))}
        headers.update(extra or {})
        send, _ = self.signer.sign("PUT", f"/{BUCKET}/{key}", headers, fx.V4Signer.UNSIGNED_TRAILER)
        return fx.call("PUT", f"{self.s3.endpoint}/{BUCKET}/{key}", body, send)

    def test_trailing_checksums(self):
        pieces = [b"a" * 70000, b"b" * 1000]
        data = b"".join(pieces)
        # The unsigned form over plain HTTP, as the JS SDK sends stream bodies.
        for alg in ("crc32", "crc64nvme", "sha256"):
            status, headers, body = self.trailer_put(f"unsigned/{alg}", pieces, checksum(alg, data), alg,
                                                     {"content-encoding": "gzip, aws-chunked"})
            self.assertEqual(status, 200, body)
            got = self.s3.signed("GET", f"/{BUCKET}/unsigned/{alg}", headers={"x-amz-checksum-mode": "ENABLED"})
            self.assertEqual((got[2], got[1].get(f"x-amz-checksum-{alg}")), (data, checksum(alg, data)))
            self.assertEqual(got[1].get("Content-Encoding"), "gzip", "the framing is no coding of the object")
        status, _, body = self.trailer_put("unsigned/wrong", pieces, checksum("crc32", b"other"))
        self.assertEqual((status, error_code(body)), (400, "BadDigest"), body)
        self.assertFalse(self.exists("unsigned/wrong"))
        status, _, body = self.trailer_put("unsigned/bad-value", pieces, "***")
        self.assertEqual((status, error_code(body)), (400, "InvalidRequest"), body)
        self.assertFalse(self.exists("unsigned/bad-value"))

        # The signed form: the chain goes on over the trailer.
        trailer = {"x-amz-checksum-crc32c": checksum("crc32c", data)}
        status, _, body = self.signer.put(f"/{BUCKET}/signed/ok", data, chunk=64 * 1024, trailer=trailer)
        self.assertEqual(status, 200, body)
        self.assertEqual(self.head_checksum("signed/ok", "crc32c")[0], checksum("crc32c", data))
        self.assertEqual(self.s3.signed("GET", f"/{BUCKET}/signed/ok")[2], data)
        status, _, body = self.signer.put(f"/{BUCKET}/signed/tampered", data, trailer=trailer, corrupt_trailer=True)
        self.assertEqual((status, error_code(body)), (403, "SignatureDoesNotMatch"), body)
        self.assertFalse(self.exists("signed/tampered"))
        status, _, body = self.signer.put(f"/{BUCKET}/signed/wrong", data,
                                          trailer={"x-amz-checksum-crc32c": checksum("crc32c", b"x")})
        self.assertEqual((status, error_code(body)), (400, "BadDigest"), body)
        self.assertFalse(self.exists("signed/wrong"))
        status, _, body = self.signer.put(f"/{BUCKET}/signed/other", data, trailer={"x-amz-meta-a": "b"})
        self.assertEqual((status, error_code(body)), (400, "MalformedTrailerError"), body)
        self.assertFalse(self.exists("signed/other"))

    def test_lying_bodies(self):
        good_end = f"0\r\nx-amz-checksum-crc32:{checksum('crc32', b'hello')}\r\n\r\n".encode()
        fields = b"".join(f"x-amz-meta-{i}:v\r\n".encode() for i in range(100000))
        # name, body, decoded length, status, code
        cases = [
            ("no final chunk", unsigned_chunks(b"hello"), "5", 400, "IncompleteBody"),
            ("a decoded length too large", unsigned_chunks(b"hello") + good_end, "1000", 400, "IncompleteBody"),
            ("a decoded length of -1", unsigned_chunks(b"hello") + good_end, "-1", 400, "InvalidArgument"),
            ("a decoded length that is no number", unsigned_chunks(b"hello") + good_end, "5x", 400,
             "InvalidArgument"),
            ("a chunk size of 18 hex digits", b"000000000000000005\r\nhello\r\n" + good_end, "5", 400,
             "InvalidRequest"),
            ("a 2 MB chunk extension", b"5;" + b"e" * (2 * MiB) + b"\r\nhello\r\n" + good_end, "5", 400,
             "InvalidRequest"),
            ("a 100,000-field trailer", unsigned_chunks(b"hello") + b"0\r\n" + fields + b"\r\n", "5", 400,
             "MalformedTrailerError"),
            ("garbage after the final chunk", unsigned_chunks(b"hello") + good_end + b"GARBAGE", "5", 400,
             "InvalidRequest"),
            ("a chunk longer than its size", b"3\r\nhello\r\n" + good_end, "5", 400, "InvalidRequest"),
        ]
        for name, body, decoded, status, code in cases:
            headers = {"content-encoding": "aws-chunked", "x-amz-trailer": "x-amz-checksum-crc32",
                       "x-amz-decoded-content-length": decoded, "content-length": str(len(body))}
            send, _ = self.signer.sign("PUT", f"/{BUCKET}/lying", headers, fx.V4Signer.UNSIGNED_TRAILER)
            got = raw_request(self.s3.port, "PUT", f"/{BUCKET}/lying", send, body)
            self.assertEqual((got[0], error_code(got[1])), (status, code), f"{name}: {got[1][:500]}")
            self.assertFalse(self.exists("lying"), name)

        # A plain body shorter than its Content-Length, then a half-close.
        headers = {"content-length": "100"}
        send, _ = self.signer.sign("PUT", f"/{BUCKET}/lying", headers, "UNSIGNED-PAYLOAD")
        got = raw_request(self.s3.port, "PUT", f"/{BUCKET}/lying", send, b"x" * 20, half_close=True)
        self.assertEqual((got[0], error_code(got[1])), (400, "IncompleteBody"), got[1][:500])
        self.assertFalse(self.exists("lying"))

    def test_multipart_checksums(self):
        status, headers, body = self.s3.signed("POST", f"/{BUCKET}/multi?uploads", b"",
                                               {"x-amz-checksum-algorithm": "CRC32"})
        self.assertEqual(status, 200, body)
        self.assertEqual(headers.get("x-amz-checksum-algorithm"), "CRC32")
        upload = xml_value(body, "UploadId")
        parts = [b"1" * (5 * MiB), b"2" * 1000]
        for n, data in enumerate(parts, 1):
            status, headers, body = self.s3.signed("PUT", f"/{BUCKET}/multi?partNumber={n}&uploadId={upload}", data,
                                                   {"x-amz-checksum-crc32": checksum("crc32", data)})
            self.assertEqual(status, 200, body)
            self.assertEqual(headers.get("x-amz-checksum-crc32"), checksum("crc32", data))
        status, _, body = self.s3.signed("PUT", f"/{BUCKET}/multi?partNumber=3&uploadId={upload}", b"3",
                                         {"x-amz-checksum-crc32": checksum("crc32", b"other")})
        self.assertEqual((status, error_code(body)), (400, "BadDigest"), body)

        status, _, body = self.s3.signed("GET", f"/{BUCKET}/multi?uploadId={upload}")
        self.assertEqual(status, 200, body)
        self.assertEqual(body.count(b"<ChecksumCRC32>"), 2, body)
        self.assertIn(f"<ChecksumCRC32>{checksum('crc32', parts[1])}</ChecksumCRC32>".encode(), body)

        def complete(sums):
            xml = "<CompleteMultipartUpload>" + "".join(
                f"<Part><PartNumber>{n}</PartNumber><ETag>\"{hashlib.md5(d).hexdigest()}\"</ETag>{s}</Part>"
                for n, (d, s) in enumerate(zip(parts, sums), 1)) + "</CompleteMultipartUpload>"
            return self.s3.signed("POST", f"/{BUCKET}/multi?uploadId={upload}", xml.encode())

        status, _, body = complete(["", f"<ChecksumCRC32>{checksum('crc32', b'x')}</ChecksumCRC32>"])
        self.assertEqual((status, error_code(body)), (400, "InvalidPart"), body)
        status, _, body = complete(["", f"<ChecksumSHA256>{checksum('sha256', parts[1])}</ChecksumSHA256>"])
        self.assertEqual((status, error_code(body)), (400, "InvalidPart"), body)
        self.assertFalse(self.exists("multi"))
        status, _, body = complete([f"<ChecksumCRC32>{checksum('crc32', p)}</ChecksumCRC32>" for p in parts])
        self.assertEqual(status, 200, body)
        composite = b64(zlib.crc32(b"".join(CHECKSUMS["crc32"](p) for p in parts)).to_bytes(4, "big")) + "-2"
        self.assertEqual(xml_value(body, "ChecksumCRC32"), composite, body)
        self.assertEqual(xml_value(body, "ChecksumType"), "COMPOSITE", body)
        self.assertEqual(self.head_checksum("multi", "crc32"), (composite, "COMPOSITE"))

    def test_multi_delete_checks_its_checksum(self):
        for key in ("del/a", "del/b"):
            self.assertEqual(self.s3.signed("PUT", f"/{BUCKET}/{key}", b"x")[0], 200)
        xml = b"<Delete><Object><Key>del/a</Key></Object></Delete>"
        status, _, body = self.s3.signed("POST", f"/{BUCKET}?delete", xml,
                                         {"x-amz-checksum-crc32": checksum("crc32", b"<Delete/>")})
        self.assertEqual((status, error_code(body)), (400, "BadDigest"), body)
        self.assertTrue(self.exists("del/a"))
        status, _, body = self.s3.signed("POST", f"/{BUCKET}?delete", xml, {"x-amz-checksum-algorithm": "CRC32"})
        self.assertEqual((status, error_code(body)), (400, "MissingContentMD5"), "no value is no checksum")
        status, _, body = self.s3.signed("POST", f"/{BUCKET}?delete", xml,
                                         {"x-amz-checksum-sha256": checksum("sha256", xml)})
        self.assertEqual(status, 200, body)
        self.assertFalse(self.exists("del/a"))
        self.assertTrue(self.exists("del/b"))


class OverTLS(unittest.TestCase):
    """The server's own TLS with a test certificate: the clients send their
    default checksums as trailers."""

    @classmethod
    def setUpClass(cls):
        cls.s3 = fx.S3Server(tls=True)
        fx.seed("VORERERO_TEST_BUCKET_SEED", cls.s3.props, BUCKET, fx.REGION, "Disabled", "off")
        cls.tmp = tempfile.TemporaryDirectory(prefix="e2e-sums-")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()
        code, out, err = cls.s3.stop()
        if code != 0:
            raise AssertionError(f"server exited {code}: {out}{err}")

    def file(self, name, data):
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    @unittest.skipUnless(os.path.exists(NEWER_PYTHON), "no newer Python")
    def test_the_newest_boto3_with_its_default_checksums(self):
        script = f"""
import base64, zlib, boto3, botocore.config, botocore.exceptions
from boto3.s3.transfer import TransferConfig
c = boto3.client("s3", endpoint_url="{self.s3.endpoint}", region_name="{self.s3.region}", verify="{self.s3.ca}",
                 aws_access_key_id="{self.s3.key}", aws_secret_access_key="{self.s3.secret}",
                 config=botocore.config.Config(signature_version="s3v4", retries={{"max_attempts": 1}},
                                               s3={{"addressing_style": "path"}}))
seen = []
c.meta.events.register("before-send.s3.PutObject",
                       lambda request, **kw: seen.append(request.headers.get("x-amz-content-sha256")))
data = bytes(range(256)) * 4000
crc = base64.b64encode(zlib.crc32(data).to_bytes(4, "big")).decode()
out = c.put_object(Bucket="{BUCKET}", Key="boto/put", Body=data)
assert out["ChecksumCRC32"] == crc, out
got = c.get_object(Bucket="{BUCKET}", Key="boto/put", ChecksumMode="ENABLED")
assert got["Body"].read() == data
assert got["ChecksumCRC32"] == crc, got
for alg in ("SHA256", "SHA1"):
    c.put_object(Bucket="{BUCKET}", Key="boto/" + alg, Body=data, ChecksumAlgorithm=alg)
    got = c.get_object(Bucket="{BUCKET}", Key="boto/" + alg, ChecksumMode="ENABLED")
    assert got["Body"].read() == data and ("Checksum" + alg) in got, got

big = bytes(range(251)) * (12 * 1024 * 1024 // 251)
with open("{self.tmp.name}/big", "wb") as f:
    f.write(big)
cfg = TransferConfig(multipart_threshold=5 * 1024 * 1024, multipart_chunksize=5 * 1024 * 1024)
c.upload_file("{self.tmp.name}/big", "{BUCKET}", "boto/big", Config=cfg)
head = c.head_object(Bucket="{BUCKET}", Key="boto/big", ChecksumMode="ENABLED")
assert head["ChecksumCRC32"].endswith("-3"), head
c.download_file("{BUCKET}", "boto/big", "{self.tmp.name}/big.down", Config=cfg)
assert open("{self.tmp.name}/big.down", "rb").read() == big

try:
    c.put_object(Bucket="{BUCKET}", Key="boto/wrong", Body=data, ChecksumCRC32="AAAAAA==")
    raise SystemExit("a wrong checksum was stored")
except botocore.exceptions.ClientError as e:
    assert e.response["Error"]["Code"] == "BadDigest", e.response
try:
    c.head_object(Bucket="{BUCKET}", Key="boto/wrong")
    raise SystemExit("the refused object exists")
except botocore.exceptions.ClientError as e:
    assert e.response["Error"]["Code"] == "404", e.response
print(boto3.__version__, sorted(set(seen)))
"""
        r = subprocess.run([NEWER_PYTHON, "-c", script], capture_output=True, text=True, timeout=300,
                           env=fx.clean_env(AWS_CONFIG_FILE="/dev/null", AWS_SHARED_CREDENTIALS_FILE="/dev/null"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("STREAMING-UNSIGNED-PAYLOAD-TRAILER", r.stdout, "the uploads went as trailers")

    def aws_round_trip(self, binary, name):
        for size in (1000, 12 * MiB):
            data = bytes(range(253)) * (size // 253)
            src = self.file(f"{name}-{size}", data)
            r = self.s3.aws("s3", "cp", src, f"s3://{BUCKET}/{name}/{size}", binary=binary)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            down = os.path.join(self.tmp.name, f"{name}-{size}.down")
            r = self.s3.aws("s3", "cp", f"s3://{BUCKET}/{name}/{size}", down, binary=binary)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            with open(down, "rb") as f:
                self.assertEqual(f.read(), data, f"{name} {size}")

    @unittest.skipUnless(os.path.exists(NEWER_AWS), "no newer awscli")
    def test_the_newest_awscli(self):
        self.aws_round_trip(NEWER_AWS, "awscli")
        status, headers, _ = self.s3.signed("HEAD", f"/{BUCKET}/awscli/1000", headers={"x-amz-checksum-mode": "ENABLED"})
        self.assertEqual(status, 200)
        data = bytes(range(253)) * (1000 // 253)
        self.assertEqual(headers.get("x-amz-checksum-crc32"), checksum("crc32", data), "its default trailer")

    @unittest.skipUnless(os.path.exists(DEBIAN_AWS), "no Debian awscli")
    def test_debians_awscli(self):
        # Debian's awscli predates default checksums: it sends none, and its
        # objects have none.
        self.aws_round_trip(DEBIAN_AWS, "debian")
        status, headers, _ = self.s3.signed("HEAD", f"/{BUCKET}/debian/1000", headers={"x-amz-checksum-mode": "ENABLED"})
        self.assertEqual((status, headers.get("x-amz-checksum-crc32")), (200, None))


if __name__ == "__main__":
    fx.main()
