"""Benchmark of the S3 client library's FPutObject beside `aws s3 cp`, in the
same run: one 2 GiB file uploaded to the vorerero server by each, with the
seconds taken and the uploader's peak resident memory (the client holds
NumThreads part buffers, 4 x 128 MiB by default). Not a test: the figures
depend on the machine and its load, printed beside them.

Usage: s3client_upload_bench.py <vorerero binary> <probe binary>. Needs
VORERERO_TEST_PG and VORERERO_TEST_PGPORT (scripts/test.sh sets them)."""
import json
import os
import subprocess
import tempfile
import time

import s3fixture as fx

SIZE = 2 << 30


class Bench(fx.S3TestCase):

    def test_bench(self):
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "two-gib.bin")
            with open(path, "wb") as f:
                block = os.urandom(8 << 20)
                for _ in range(SIZE // len(block)):
                    f.write(block)
            out = subprocess.run([PROBE, f"127.0.0.1:{self.s3.port}", self.s3.key, self.s3.secret, "bench-bucket",
                                  "bench", path], capture_output=True, text=True, timeout=1800, env=fx.clean_env())
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            ours = json.loads(out.stdout.splitlines()[-1])
            env = fx.clean_env(AWS_ACCESS_KEY_ID=self.s3.key, AWS_SECRET_ACCESS_KEY=self.s3.secret,
                               AWS_DEFAULT_REGION="us-east-1")
            start = time.time()
            aws = subprocess.Popen(["aws", "--endpoint-url", f"http://127.0.0.1:{self.s3.port}", "s3", "cp", path,
                                    "s3://bench-bucket/aws"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   env=env)
            # wait4 gives this child's own peak; RUSAGE_CHILDREN would
            # report the probe's if it was larger.
            _, status, usage = os.wait4(aws.pid, 0)
            aws.returncode = os.waitstatus_to_exitcode(status)
            aws_seconds = time.time() - start
            self.assertEqual(aws.returncode, 0, aws.stderr.read())
            aws_rss = usage.ru_maxrss
        with open("/proc/loadavg") as f:
            load = f.read().split()[0]
        print(f"2 GiB upload, load {load}: FPutObject {ours['seconds']:.1f} s ({SIZE / 2**20 / ours['seconds']:.0f} "
              f"MiB/s, peak RSS {ours['maxrss_kib'] // 1024} MiB); aws s3 cp {aws_seconds:.1f} s "
              f"({SIZE / 2**20 / aws_seconds:.0f} MiB/s, peak RSS {aws_rss // 1024} MiB)")


if __name__ == "__main__":
    fx.main("PROBE")
