"""The S3 client library's extended operations against the real binary,
through tests/e2e/s3client_extended_probe: copies with metadata and tag
directives and with preconditions, copies and compositions of a named
version, compositions of one source, of 6 MiB and 3 MiB, of ranges and of a
1 GiB source (two part copies), each read back; a failing part copy and a
source replaced mid-compose leave no upload; downloads to a file (whole,
resumed, refused, a second download to a target in use, object replaced);
presigned V4 and V2 GET, HEAD and PUT URLs used with curl, and refused once
they expire.

Usage: s3client_extended_test.py <vorerero binary> <probe binary>. Needs
VORERERO_TEST_PG and VORERERO_TEST_PGPORT (scripts/test.sh)."""
import json
import os
import subprocess
import tempfile
import time

import s3fixture as fx

# Long enough for the probe to exit and six curl calls to ask on a loaded
# machine before the URLs expire.
EXPIRES = 15


def curl(*args):
    """(status, body) of a curl call; -g keeps the signed query as it is."""
    out = subprocess.run(["curl", "-sS", "-g", "-o", "-", "-w", "\n%{http_code}", *args], capture_output=True,
                         timeout=60, env=fx.clean_env())
    body, _, status = out.stdout.rpartition(b"\n")
    return int(status or 0), body


class ClientExtended(fx.S3TestCase):

    def probe(self, *args):
        out = subprocess.run([PROBE, args[0], f"127.0.0.1:{self.s3.port}", self.s3.key, self.s3.secret, *args[1:]],
                             capture_output=True, text=True, timeout=600, env=fx.clean_env())
        self.assertEqual(out.returncode, 0, out.stderr + out.stdout)
        return [json.loads(line) for line in out.stdout.splitlines()]

    def assert_cases(self, cases, count):
        self.assertEqual(len(cases), count, cases)
        for case in cases:
            with self.subTest(case=case["case"]):
                self.assertTrue(case["ok"], case)

    def test_copies_compositions_downloads(self):
        with tempfile.TemporaryDirectory() as scratch:
            self.assert_cases(self.probe("run", "extended-bucket", scratch), 1 + 7 + 3 + 5 + 5)

    def test_compose_of_a_gibibyte(self):
        self.assert_cases(self.probe("big", "big-bucket"), 2)

    def test_presigned_urls_until_they_expire(self):
        signed = {sig: self.probe("presign", f"presign-{sig}", sig, str(EXPIRES))[0] for sig in ("v4", "v2")}
        issued = time.monotonic()
        with tempfile.NamedTemporaryFile() as upload:
            upload.write(b"put through a presigned URL\n")
            upload.flush()
            for sig, urls in signed.items():
                with self.subTest(sig=sig):
                    self.assertEqual(curl(urls["get"]), (200, urls["body"].encode()))
                    status, _ = curl("-I", urls["head"])
                    self.assertEqual(status, 200)
                    status, _ = curl("-T", upload.name, urls["put"])
                    self.assertEqual(status, 200)
                    status, _, body = self.s3.signed("GET", f"/presign-{sig}/presigned-put")
                    self.assertEqual((status, body), (200, b"put through a presigned URL\n"))
            time.sleep(max(0.0, EXPIRES + 1.5 - (time.monotonic() - issued)))
            for sig, urls in signed.items():
                with self.subTest(sig=sig, expired=True):
                    self.assertEqual(curl(urls["get"])[0], 403)
                    self.assertEqual(curl("-I", urls["head"])[0], 403)
                    self.assertEqual(curl("-T", upload.name, urls["put"])[0], 403)


if __name__ == "__main__":
    fx.main("PROBE")
