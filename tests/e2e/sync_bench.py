"""Benchmark of the sync engine beside `rclone copy`, in the same run:
versions per second (1,000 of 4 KiB) and MiB/s (one of 200 MiB) moved from a
filesystem region into a moto_server region, against rclone copying the same
data from a directory on the same disk into a moto_server bucket. Not a test:
the figures depend on the machine and its load, printed beside them.

Usage (scripts/bench_sync.sh sets the environment): sync_bench.py <vorerero binary>"""
import os
import subprocess
import tempfile
import time

import s3fixture as fx
import sync_test as st

SMALL, SMALL_SIZE, BIG_SIZE = 1000, 4096, 200 << 20


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


class Bench(st.SyncCase):
    def timed_move(self, bucket):
        start = time.time()
        fx.seed("VORERERO_TEST_SYNC_SEED", self.s3.props, "move", bucket, st.MOTO_REGION)
        self.assertTrue(self.wait_for(lambda: (self.job(bucket) or [""])[0] == "done", 900), self.job(bucket))
        return time.time() - start

    def rclone_copy(self, directory, bucket):
        c = self.moto.client()
        c.create_bucket(Bucket=bucket)
        env = fx.clean_env(RCLONE_CONFIG="/dev/null", RCLONE_CONFIG_M_TYPE="s3", RCLONE_CONFIG_M_PROVIDER="Other",
                           RCLONE_CONFIG_M_ENDPOINT=self.moto.endpoint, RCLONE_CONFIG_M_ACCESS_KEY_ID="testing",
                           RCLONE_CONFIG_M_SECRET_ACCESS_KEY="testing", RCLONE_CONFIG_M_REGION="us-east-1",
                           RCLONE_CONFIG_M_FORCE_PATH_STYLE="true")
        # rclone refuses a CA bundle setting for its own plain-HTTP transport.
        env.pop("AWS_CA_BUNDLE", None)
        start = time.time()
        r = subprocess.run(["rclone", "copy", directory, f"m:{bucket}"], env=env, capture_output=True, text=True,
                           timeout=900)
        self.assertEqual(r.returncode, 0, r.stderr)
        return time.time() - start

    def test_bench(self):
        c = self.s3.boto3()
        c.create_bucket(Bucket="small")
        for i in range(SMALL):
            c.put_object(Bucket="small", Key=f"k{i:04d}", Body=st.pattern(f"s{i}", SMALL_SIZE))
        c.create_bucket(Bucket="big")
        c.put_object(Bucket="big", Key="big", Body=st.pattern("big", BIG_SIZE))
        self.assertTrue(self.wait_for(lambda: self.settled(SMALL + 2), 900), "copies out of the cache")
        small = self.timed_move("small")
        big = self.timed_move("big")
        with tempfile.TemporaryDirectory(dir=self.s3.dir.name) as d:
            os.makedirs(os.path.join(d, "small"))
            for i in range(SMALL):
                with open(os.path.join(d, "small", f"k{i:04d}"), "wb") as f:
                    f.write(st.pattern(f"s{i}", SMALL_SIZE))
            os.makedirs(os.path.join(d, "big"))
            with open(os.path.join(d, "big", "big"), "wb") as f:
                f.write(st.pattern("big", BIG_SIZE))
            rsmall = self.rclone_copy(os.path.join(d, "small"), "rclone-small")
            rbig = self.rclone_copy(os.path.join(d, "big"), "rclone-big")
        print(f"\nload {load()} on {os.cpu_count()} cores")
        print(f"1,000 x 4 KiB: sync {SMALL / small:.1f} versions/s, rclone copy {SMALL / rsmall:.1f} files/s, "
              f"ratio {rsmall / small:.2f}")
        print(f"1 x 200 MiB: sync {200 / big:.1f} MiB/s, rclone copy {200 / rbig:.1f} MiB/s, "
              f"ratio {rbig / big:.2f}")


if __name__ == "__main__":
    fx.main()
