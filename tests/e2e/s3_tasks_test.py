"""Objects leave the write-back cache for their bucket's region, against the
real binary (PostgreSQL, our cache nodes, a filesystem region): an object put
with awscli is copied by the background tasks, the registry then records
its one instance in the filesystem region and none in the cache, the bytes
lie under the region's directory and are read back from there; deleting the
object removes its segment and its bytes.

Usage: s3_tasks_test.py <vorerero binary>. Needs VORERERO_TEST_PG and
VORERERO_TEST_PGPORT (scripts/test.sh) and the tools of s3fixture."""
import hashlib
import os
import tempfile
import time
import unittest

import s3fixture as fx

BUCKET = "moving"
# The runner polls every 15 s when idle; three tasks follow one another.
SETTLE = 150


def pattern(n):
    block = hashlib.sha256(b"tasks").digest() * 2048  # 64 KiB
    return (block * (n // len(block) + 1))[:n]


class ObjectsLeaveTheCache(fx.S3TestCase):
    def query(self, sql):
        return fx.query(self.s3.db.url, sql)

    def instances(self, key):
        """(region name, restricted) of each instance of the latest version of key."""
        return self.query(
            "SELECT vr.name, vr.restricted FROM objects o JOIN object_segments os ON os.object_id = o.id "
            "JOIN segment_instances si ON si.segment_id = os.segment_id "
            f"JOIN virtual_regions vr ON vr.id = si.virtual_region_id WHERE o.key = '{key}' AND o.latest")

    def wait_for(self, what, check):
        deadline = time.time() + SETTLE
        while True:
            got = check()
            if got or time.time() > deadline:
                return got
            time.sleep(1)

    def stored_files(self):
        found = []
        for directory, _, files in os.walk(self.s3.root):
            found += [os.path.join(directory, f) for f in files]
        return found

    def test_a_put_object_is_copied_to_its_region_and_its_cached_copy_removed(self):
        r = self.s3.aws("s3api", "create-bucket", "--bucket", BUCKET)
        self.assertEqual(r.returncode, 0, r.stderr)
        data = pattern(3 * (1 << 20) + 17)
        with tempfile.TemporaryDirectory() as tmp:
            src, back = os.path.join(tmp, "in"), os.path.join(tmp, "out")
            with open(src, "wb") as f:
                f.write(data)
            r = self.s3.aws("s3", "cp", src, f"s3://{BUCKET}/photo.bin")
            self.assertEqual(r.returncode, 0, r.stderr)

            def moved():
                rows = self.instances("photo.bin")
                return rows if len(rows) == 1 and rows[0][1] == "f" else None

            rows = self.wait_for("the copy", moved)
            self.assertTrue(rows, f"instances after {SETTLE} s: {self.instances('photo.bin')}")
            self.assertNotEqual(rows[0][0], "#WBC")
            stored = [p for p in self.stored_files() if os.path.getsize(p) == len(data)]
            self.assertEqual(len(stored), 1, self.stored_files())
            with open(stored[0], "rb") as f:
                self.assertEqual(f.read(), data, "the region holds the object's bytes")

            r = self.s3.aws("s3", "cp", f"s3://{BUCKET}/photo.bin", back)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(back, "rb") as f:
                self.assertEqual(f.read(), data)

        # Deleting the object schedules the deletion of its segment, which
        # removes the region's bytes and the registry's rows.
        r = self.s3.aws("s3api", "delete-object", "--bucket", BUCKET, "--key", "photo.bin")
        self.assertEqual(r.returncode, 0, r.stderr)
        gone = self.wait_for("the deletion", lambda: not self.query("SELECT id FROM segment_instances")
                             and not [p for p in self.stored_files() if os.path.getsize(p) == len(data)])
        self.assertTrue(gone, f"left: {self.query('SELECT id, virtual_region_id FROM segment_instances')} "
                              f"{self.stored_files()}")


if __name__ == "__main__":
    fx.main()
