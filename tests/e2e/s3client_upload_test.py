"""The S3 client library's PutObject and FPutObject against the real binary,
through tests/e2e/s3client_upload_probe: objects of 0 B, 1 B, 128 MiB - 1,
128 MiB and 1 GiB from a stream of known size, of unknown size, from a file
(parallel with 1 and 8 threads) and with Content-MD5, each read back and
compared; a source that fails mid-upload leaves no upload behind.

Usage: s3client_upload_test.py <vorerero binary> <probe binary>. Needs
VORERERO_TEST_PG and VORERERO_TEST_PGPORT (scripts/test.sh)."""
import json
import subprocess
import tempfile

import s3fixture as fx


class ClientUploads(fx.S3TestCase):

    def test_uploads_read_back(self):
        with tempfile.TemporaryDirectory() as scratch:
            out = subprocess.run([PROBE, f"127.0.0.1:{self.s3.port}", self.s3.key, self.s3.secret, "upload-bucket",
                                  scratch], capture_output=True, text=True, timeout=1200, env=fx.clean_env())
        self.assertEqual(out.returncode, 0, out.stderr)
        cases = [json.loads(line) for line in out.stdout.splitlines()]
        self.assertEqual(len(cases), 1 + 5 * 5 + 2, out.stdout)
        for case in cases:
            self.assertTrue(case["ok"], case)


if __name__ == "__main__":
    fx.main("PROBE")
