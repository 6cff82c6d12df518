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
import threading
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

    def node_shards(self):
        """The shard records every cache node holds."""
        found = []
        for directory, _, files in os.walk(fx.CacheCluster.get().dir.name):
            found += [f for f in files if f.endswith(".meta")]
        return found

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
            self.assertTrue(self.wait_for("the cached copy's removal", lambda: not self.node_shards()),
                            f"shards left on the cache nodes: {self.node_shards()}")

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

    def test_many_connections_overwriting_one_key_leave_its_last_version_and_nothing_else(self):
        """PUTs of one key from many connections at once: the latest version
        is one that was answered 200, and once the background work has
        drained the key has one version with one instance, in the region,
        whose file is the only one of all those bodies left there, and no
        cache node holds a shard of any of them."""
        bucket, key = "contended", "hot.bin"
        r = self.s3.aws("s3api", "create-bucket", "--bucket", bucket)
        self.assertEqual(r.returncode, 0, r.stderr)
        writers, rounds = 12, 4
        bodies, acked, lock = {}, [], threading.Lock()

        def write(w):
            for n in range(rounds):
                seed = hashlib.sha256(f"{w}/{n}".encode()).digest()
                data = (seed * 2048)[:1024 + int.from_bytes(seed[:2], "big") % (63 * 1024)]
                status, _, reply = self.s3.signed("PUT", f"/{bucket}/{key}", data)
                with lock:
                    bodies[(w, n)] = data
                    if status == 200:
                        acked.append(data)
                    else:
                        self.fail_reason = f"PUT {w}/{n}: {status} {reply[:200]!r}"

        self.fail_reason = None
        threads = [threading.Thread(target=write, args=(w,)) for w in range(writers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        self.assertIsNone(self.fail_reason)
        self.assertEqual(len(acked), writers * rounds)
        status, _, latest = self.s3.signed("GET", f"/{bucket}/{key}")
        self.assertEqual(status, 200)
        self.assertIn(latest, acked)

        def settled():
            busy = self.query("SELECT count(*) FROM tasks WHERE name IN "
                              "('Process WBC Segment Instance', 'Copy Segment Instance', 'Delete Segment Instance', "
                              "'Delete Segment')")[0][0]
            rows = self.instances(key)
            return busy == "0" and len(rows) == 1 and rows[0][1] == "f" and not self.node_shards()

        self.assertTrue(self.wait_for("the drain", settled),
                        f"tasks: {self.query('SELECT name, state, timeout FROM tasks')}; "
                        f"instances: {self.instances(key)}; shards on the nodes: {len(self.node_shards())}")
        self.assertEqual(self.query(f"SELECT count(*) FROM objects WHERE key = '{key}'"), [["1"]])
        self.assertEqual(self.query("SELECT count(*) FROM segments s WHERE NOT EXISTS "
                                    "(SELECT 1 FROM object_segments os WHERE os.segment_id = s.id)"), [["0"]])
        left = []
        for path in self.stored_files():
            with open(path, "rb") as f:
                content = f.read()
            if content in bodies.values():
                left.append(content)
        self.assertEqual(left, [latest], "the region keeps the latest body only")
        status, _, again = self.s3.signed("GET", f"/{bucket}/{key}")
        self.assertEqual((status, again == latest), (200, True))


if __name__ == "__main__":
    fx.main()
