"""A database that stops answering, or stops: signed requests of a valid
key get 503 ServiceUnavailable (with Retry-After) within the statement
bound, never a 403 that clients take as final, and work again once the
database is back.

The server runs over a PostgreSQL of its own (not the shared test server,
which other suites use): this test freezes it with SIGSTOP (the postmaster
and its backends, by PID) and stops it with pg_ctl.

Usage: db_fault_test.py <vorerero binary>."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import s3fixture as fx

PG_BIN = os.environ.get("PG_BIN", "/usr/lib/postgresql/15/bin")
# The server's statement bound: a frozen database fails a request after
# about this plus a second of grace per wait.
BOUND = "1s"
# Only bounds a failing run (a request that hangs): far above the bound.
PATIENCE = 25


class PrivateServer:
    """initdb, start, stop and freeze of a PostgreSQL in a temporary
    directory on a free loopback port (as the postgres user when root)."""

    def __init__(self):
        self.root = os.getuid() == 0
        self.dir = tempfile.mkdtemp(prefix="vorerero-faultpg-")
        self.data = os.path.join(self.dir, "data")
        self.sock = os.path.join(self.dir, "sock")
        os.makedirs(self.sock)
        if self.root:
            shutil.chown(self.dir, "postgres")
            shutil.chown(self.sock, "postgres")
        os.chmod(self.dir, 0o700)
        self.port = fx.free_port()
        self.run("initdb", "--locale=C", "-E", "UTF8", "-U", "postgres", "-A", "trust", "-D", self.data)
        self.start()

    def run(self, tool, *args):
        cmd = [os.path.join(PG_BIN, tool)] + list(args)
        if self.root:
            cmd = ["runuser", "-u", "postgres", "--"] + cmd
        subprocess.run(cmd, check=True, capture_output=True, timeout=120)

    def start(self):
        self.run("pg_ctl", "-D", self.data, "-l", os.path.join(self.dir, "server.log"), "-w", "-t", "60", "start",
                 "-o", f"-c listen_addresses=127.0.0.1 -c port={self.port} -c unix_socket_directories={self.sock} "
                       "-c fsync=off -c max_connections=300")

    def stop(self):
        self.run("pg_ctl", "-D", self.data, "-m", "fast", "-w", "-t", "60", "stop")

    def processes(self):
        """The postmaster's PID and its children's (the backends)."""
        with open(os.path.join(self.data, "postmaster.pid")) as f:
            postmaster = int(f.readline())
        pids = [postmaster]
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            if ppid == postmaster:
                pids.append(int(entry))
        return pids

    def signal(self, sig):
        pids = self.processes()
        if sig == signal.SIGSTOP:
            # The postmaster first, and its children listed only once it has
            # stopped: a backend it forked between a listing and its stop
            # would run on and answer through the outage.
            os.kill(pids[0], sig)
            while not self.stopped(pids[0]):
                time.sleep(0.01)
            pids = self.processes()[1:]
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass

    @staticmethod
    def stopped(pid):
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "T"

    def remove(self):
        try:
            self.stop()
        except subprocess.CalledProcessError:
            pass
        shutil.rmtree(self.dir, ignore_errors=True)


class DatabaseFaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pg = PrivateServer()
        # The fixture's databases and its psql go to the private server.
        fx.PG = f"host={cls.pg.sock} port={cls.pg.port} user=postgres dbname=postgres"
        fx.PGPORT = str(cls.pg.port)
        cls.s3 = fx.S3Server(env=fx.clean_env(VORERERO_DB_STATEMENT_TIMEOUT=BOUND))
        status, _, body = cls.s3.signed("PUT", "/faults")
        assert status == 200, body
        status, _, body = cls.s3.signed("PUT", "/faults/k", b"kept")
        assert status == 200, body

    @classmethod
    def tearDownClass(cls):
        cls.pg.signal(signal.SIGCONT)
        try:
            cls.s3.stop()
        finally:
            cls.pg.remove()

    def requests(self):
        """A signed GET, HEAD, PUT and listing of a valid key."""
        s3 = self.s3
        return [
            ("GET", lambda: s3.signed("GET", "/faults/k")),
            ("HEAD", lambda: s3.signed("HEAD", "/faults/k")),
            ("PUT", lambda: s3.signed("PUT", "/faults/new", b"new")),
            ("LIST", lambda: s3.signed("GET", "/faults?list-type=2")),
        ]

    def assert_outage_replies(self, what):
        for name, send in self.requests():
            started = time.monotonic()
            status, headers, body = send()
            took = time.monotonic() - started
            print(f"{what}: {name} answered {status} after {took:.2f} s")
            self.assertNotEqual(status, 403, f"{what}: {name}: {body!r}")
            self.assertEqual(status, 503, f"{what}: {name}: {body!r}")
            self.assertTrue(headers.get("Retry-After"), f"{what}: {name}")
            if name == "HEAD":
                self.assertEqual(body, b"", f"{what}: HEAD has no body")
            else:
                self.assertIn(b"<Code>ServiceUnavailable</Code>", body, f"{what}: {name}")

    def assert_recovers(self, what):
        """Every request works again once the database is back (a few
        replies may still meet connections the outage ended)."""
        deadline = time.monotonic() + PATIENCE
        while True:
            got = [(name, send()[0]) for name, send in self.requests()]
            if all(status == 200 for _, status in got):
                return
            self.assertFalse([g for g in got if g[1] == 403], f"{what}: {got}")
            self.assertLess(time.monotonic(), deadline, f"{what}: still failing: {got}")
            time.sleep(0.2)

    def test_frozen_database(self):
        self.assert_recovers("before")
        self.pg.signal(signal.SIGSTOP)
        try:
            self.assert_outage_replies("frozen")
        finally:
            self.pg.signal(signal.SIGCONT)
        self.assert_recovers("thawed")

    def test_stopped_database(self):
        self.assert_recovers("before")
        self.pg.stop()
        try:
            self.assert_outage_replies("stopped")
        finally:
            self.pg.start()
        self.assert_recovers("restarted")


if __name__ == "__main__":
    fx.main()
