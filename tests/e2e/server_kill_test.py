"""The server killed with SIGKILL while PUTs stream in: after a restart on
the same database, cache nodes and region, every PUT that was answered 200
reads back byte for byte, and the background work left behind drains (each
acknowledged object reaches its region).

Usage: server_kill_test.py <vorerero binary>. Needs VORERERO_TEST_PG and
VORERERO_TEST_PGPORT (scripts/test.sh) and the tools of s3fixture."""
import hashlib
import os
import signal
import subprocess
import threading
import time
import unittest

import s3fixture as fx

BUCKET = "stream"
WRITERS = 12
# PUTs stream this long before the kill.
STREAM = 3.0
# The copies of every acknowledged object finish within this after the restart.
DRAIN = 40


def body(writer, n):
    """A body of its own per PUT, 1 KiB to 96 KiB."""
    seed = hashlib.sha256(f"{writer}/{n}".encode()).digest()
    size = 1024 + (int.from_bytes(seed[:4], "big") % (95 * 1024))
    return (seed * (size // len(seed) + 1))[:size]


class ServerKilledDuringPuts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s3 = fx.S3Server()

    @classmethod
    def tearDownClass(cls):
        cls.s3.stop()

    def query(self, sql):
        r = subprocess.run(["psql", "-At", "-v", "ON_ERROR_STOP=1", self.s3.db.url, "-c", sql], capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [line.split("|") for line in r.stdout.splitlines() if line]

    def restart(self):
        """A new server process over the same configuration and database."""
        s3 = self.s3
        s3.server = fx.Running(s3.props, s3.dir.name)
        s3.port = s3.server.port
        s3.endpoint = f"http://127.0.0.1:{s3.port}"
        s3._wait_ready()

    def test_every_acknowledged_put_survives_a_kill_and_its_copy_completes(self):
        status, _, reply = self.s3.signed("PUT", f"/{BUCKET}")
        self.assertEqual(status, 200, reply)
        acked = {}  # key -> body, answered 200
        lock = threading.Lock()
        stop = threading.Event()

        def writer(w):
            n = 0
            while not stop.is_set():
                key, data = f"w{w}/{n}", body(w, n)
                n += 1
                try:
                    status, _, _ = self.s3.signed("PUT", f"/{BUCKET}/{key}", data)
                except Exception:  # the connection the kill cut
                    return
                if status == 200:
                    with lock:
                        acked[key] = data

        threads = [threading.Thread(target=writer, args=(w,)) for w in range(WRITERS)]
        for t in threads:
            t.start()
        time.sleep(STREAM)
        self.s3.server.proc.send_signal(signal.SIGKILL)
        self.s3.server.proc.wait(timeout=30)
        stop.set()
        for t in threads:
            t.join(timeout=30)
        self.assertGreater(len(acked), 20, "too few PUTs answered before the kill to show anything")
        # The killed runner falls silent; its heartbeat (with those of the
        # seeding tools, none of them running) is aged instead of waiting
        # out the reset period, so the new runner's start frees its claims.
        self.query("UPDATE runners SET heartbeat = heartbeat - interval '1 hour'")

        self.restart()
        for key, data in sorted(acked.items()):
            status, _, got = self.s3.signed("GET", f"/{BUCKET}/{key}")
            self.assertEqual(status, 200, f"{key}: {got[:200]!r}")
            self.assertEqual(hashlib.sha256(got).hexdigest(), hashlib.sha256(data).hexdigest(), key)

        # The acknowledged objects leave the cache: each latest version has
        # its one instance in the filesystem region.
        keys = ",".join(f"'{k}'" for k in acked)
        pending_sql = (
            "SELECT o.key FROM objects o JOIN object_segments os ON os.object_id = o.id "
            "JOIN segment_instances si ON si.segment_id = os.segment_id "
            "JOIN virtual_regions vr ON vr.id = si.virtual_region_id "
            f"WHERE o.latest AND o.key IN ({keys}) AND vr.restricted")
        deadline = time.time() + DRAIN
        pending = self.query(pending_sql)
        while pending and time.time() < deadline:
            time.sleep(0.5)
            pending = self.query(pending_sql)
        if pending:
            out, err = self.s3.server.output()
            self.fail(f"still in the cache after {DRAIN} s: {pending}; tasks: "
                      f"{self.query('SELECT name, state, timeout, runner_id FROM tasks')}; "
                      f"server: {[l for l in (out + err).splitlines() if 'task' in l.lower() and 'error' in l.lower()][-10:]}")
        # The work the PUTs left (copies, then the removal of each cached
        # instance) drains too: none of it stays behind, due or not.
        backlog_sql = ("SELECT count(*) FROM tasks WHERE name IN "
                       "('Process WBC Segment Instance', 'Copy Segment Instance', 'Delete Segment Instance')")
        backlog = int(self.query(backlog_sql)[0][0])
        while backlog and time.time() < deadline:
            time.sleep(0.5)
            backlog = int(self.query(backlog_sql)[0][0])
        self.assertEqual(backlog, 0, f"tasks left after {DRAIN} s: {self.query('SELECT name, state, timeout FROM tasks')}")
        print(f"{len(acked)} acknowledged PUTs read back and copied; their background work drained")
        for key, data in list(acked.items())[:20]:  # now read from the region
            status, _, got = self.s3.signed("GET", f"/{BUCKET}/{key}")
            self.assertEqual((status, got == data), (200, True), key)


if __name__ == "__main__":
    fx.main()
