"""The README's first command, scripts/run.sh, over an existing build: it
brings the whole system up in a fresh data directory, prints keys that
awscli signs with, keeps its data private, stops everything it started on
SIGTERM or Ctrl-C, and a second run reuses the data and the keys.

Usage: deploy_test.py <path of scripts/run.sh>. VORERERO_BUILD_DIR names
the build (CTest sets it)."""
import json
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import server_test as e2e

RUN = None


class Deployment:
    """run.sh in a session of its own, its output collected as it comes."""

    def __init__(self, data, port, cwd=None):
        env = e2e.clean_env(VORERERO_DATA_DIR=data, VORERERO_LISTEN=f"127.0.0.1:{port}", VORERERO_SKIP_SETUP="1",
                            VORERERO_BUILD_DIR=os.environ["VORERERO_BUILD_DIR"])
        env.pop("VORERERO_INIT_TOKEN")
        self.proc = subprocess.Popen(["bash", RUN], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env, start_new_session=True, text=True,
                                     cwd=cwd)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)

    def output(self):
        return "".join(self.lines)

    def ready(self, timeout=180):
        """The printed shell lines, once the example command is printed."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            text = self.output()
            if re.search(r"^aws --endpoint-url \S+ s3 ls$", text, re.M):
                return dict(re.findall(r"^export (AWS_[A-Z_]+)=(\S+)$", text, re.M)), text
            if self.proc.poll() is not None:
                self.reader.join(10)
                raise AssertionError(f"run.sh ended with {self.proc.returncode}:\n{self.output()}")
            time.sleep(0.2)
        raise AssertionError("run.sh printed no keys:\n" + self.output())

    def stop(self, interrupt=False):
        """SIGTERM to run.sh, or SIGINT to its whole process group as a
        terminal's Ctrl-C sends it."""
        if interrupt:
            os.killpg(self.proc.pid, signal.SIGINT)
        else:
            self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=120)
        self.reader.join(10)
        return code


def session_members(sid):
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid:
            out.append(pid)
    return out


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def aws(keys, port, *args):
    env = e2e.clean_env(AWS_CONFIG_FILE="/dev/null", AWS_SHARED_CREDENTIALS_FILE="/dev/null", AWS_MAX_ATTEMPTS="1",
                        **keys)
    return subprocess.run(["aws", "--endpoint-url", f"http://127.0.0.1:{port}"] + list(args), capture_output=True,
                          text=True, timeout=60, env=env)


class LocalDeployment(unittest.TestCase):

    def assert_private(self, data):
        """Nothing in the data directory is open to other users; as root the
        database's user may only pass through the top directory."""
        top = os.stat(data)
        mode = stat.S_IMODE(top.st_mode)
        if os.getuid() == 0:
            self.assertEqual(mode, 0o710, oct(mode))
        else:
            self.assertEqual(mode, 0o700, oct(mode))
        for directory, dirs, files in os.walk(data):
            for name in dirs + files:
                path = os.path.join(directory, name)
                st = os.lstat(path)
                if stat.S_ISSOCK(st.st_mode) or stat.S_ISLNK(st.st_mode):
                    continue
                self.assertEqual(stat.S_IMODE(st.st_mode) & 0o077, 0, path)
        for name in ("admin-credentials.json", "master-passphrase", "postgres-password", "vorerero.properties"):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(data, name)).st_mode), 0o600, name)
        # The first administrator exists: its token is of no more use.
        self.assertFalse(os.path.exists(os.path.join(data, "admin-init.json")))

    def assert_cache_nodes_take_only_the_server(self, data):
        with open(os.path.join(data, "vorerero.properties")) as f:
            remotes = re.search(r"(?m)^cache\.remotes = (.*)$", f.read()).group(1).split(";")
        tls = os.path.join(data, "cache-tls")
        self.assertFalse(os.path.exists(os.path.join(tls, "ca-key.pem")), "no more certificates can be signed")
        for remote in remotes:
            port = int(remote.rsplit(":", 1)[1])
            self.assertFalse(e2e.fx.h2_settings_reply(port), remote)
            self.assertFalse(e2e.fx.h2_settings_reply(port, tls), remote)
            self.assertTrue(e2e.fx.h2_settings_reply(port, tls, with_cert=True), remote)

    def assert_all_stopped(self, run, data, interrupt=False):
        code = run.stop(interrupt)
        self.assertEqual(code, 130 if interrupt else 143, run.output())
        self.assertEqual(session_members(run.proc.pid), [], "processes left behind")
        # The database server runs in a session of its own.
        self.assertFalse(os.path.exists(os.path.join(data, "postgres", "cluster", "postmaster.pid")))
        with open(os.path.join(data, "vorerero.properties")) as f:
            props = f.read()
        for port in re.findall(r"127\.0\.0\.1:(\d+)", props):
            self.assertFalse(listening(int(port)), f"port {port} still open")

    def test_first_run_prints_working_keys_and_a_second_reuses_them(self):
        with tempfile.TemporaryDirectory(prefix="e2e-deploy-") as d:
            # As root the database's own user must pass through to the data.
            os.chmod(d, 0o711)
            data = os.path.join(d, "data")
            # The run takes a token that is already there; the test knows it.
            os.mkdir(data, 0o700)
            token = "e2e-deploy-init-token-0123456789"
            with open(os.open(os.path.join(data, "admin-init.json"), os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                json.dump({"token": token}, f)
            port = e2e.free_port()
            run = Deployment(data, port)
            try:
                keys, text = run.ready()
                self.assertEqual(sorted(keys), ["AWS_ACCESS_KEY_ID", "AWS_DEFAULT_REGION", "AWS_SECRET_ACCESS_KEY"])
                self.assertEqual(keys["AWS_DEFAULT_REGION"], "local")
                self.assertIn(f"aws --endpoint-url http://127.0.0.1:{port} s3 ls\n", text)
                # A second run on the same data while this one holds it fails
                # and leaves this one's processes alone.
                other = Deployment(data, e2e.free_port())
                self.assertNotEqual(other.proc.wait(timeout=120), 0)
                other.reader.join(10)
                self.assertNotIn("vorerero is ready", other.output())
                r = aws(keys, port, "s3", "ls")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertRegex(r.stdout, r"(?m) default$")
                sample = os.path.join(d, "sample.txt")
                with open(sample, "w") as f:
                    f.write("kept across runs\n")
                r = aws(keys, port, "s3", "cp", sample, "s3://default/sample.txt")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                secret = keys["AWS_SECRET_ACCESS_KEY"]
                wrong = ("y" if secret[0] == "x" else "x") + secret[1:]  # never the key itself
                r = aws(dict(keys, AWS_SECRET_ACCESS_KEY=wrong), port, "s3", "ls")
                self.assertEqual(e2e_code(r.stderr), "SignatureDoesNotMatch", r.stderr)
                self.assert_private(data)
                self.assert_cache_nodes_take_only_the_server(data)
                with open(os.path.join(data, "admin-credentials.json")) as f:
                    self.assertEqual(json.load(f), {"accessKey": keys["AWS_ACCESS_KEY_ID"],
                                                    "secretKey": keys["AWS_SECRET_ACCESS_KEY"]})
            finally:
                self.assert_all_stopped(run, data)
            secrets = []
            for name in ("master-passphrase", "postgres-password"):
                with open(os.path.join(data, name)) as f:
                    secrets.append(f.read().strip())
            secrets.append(token)
            for secret in secrets:
                self.assertNotIn(secret, run.output())

            again = Deployment(data, port)
            try:
                keys2, _ = again.ready()
                self.assertEqual(keys2, keys)
                r = aws(keys2, port, "s3", "cp", "s3://default/sample.txt", "-")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(r.stdout, "kept across runs\n")
                self.assertNotIn("/admin/init", again.output(), "the administrator is made once")
                self.assert_private(data)
            finally:
                self.assert_all_stopped(again, data, interrupt=True)
            with open(os.path.join(data, "master-passphrase")) as f:
                self.assertEqual(f.read().strip(), secrets[0])

    def test_a_signal_while_the_database_starts_stops_it(self):
        with tempfile.TemporaryDirectory(prefix="e2e-deploy-") as d:
            os.chmod(d, 0o711)
            data = os.path.join(d, "data")
            pid_file = os.path.join(data, "postgres", "cluster", "postmaster.pid")
            # initdb's own backend holds the pid file too; the server's log
            # appears only once the server is being started.
            log = os.path.join(data, "postgres", "server.log")
            started = lambda: os.path.exists(log) and os.path.exists(pid_file)
            run = Deployment(data, e2e.free_port())
            try:
                deadline = time.time() + 120
                while not started() and run.proc.poll() is None and time.time() < deadline:
                    time.sleep(0.005)
                self.assertTrue(started(), run.output())
                self.assertEqual(run.stop(), 143, run.output())
                self.assertEqual(session_members(run.proc.pid), [], "processes left behind")
                self.assertFalse(os.path.exists(pid_file), "the database was left running")
            finally:
                if run.proc.poll() is None:
                    run.stop()
                as_db = ["runuser", "-u", "postgres", "--"] if os.getuid() == 0 else []
                subprocess.run(as_db + [os.path.join(os.environ.get("PG_BIN", "/usr/lib/postgresql/15/bin"),
                                                     "pg_ctl"), "-D", os.path.dirname(pid_file), "-m", "immediate",
                                        "-w", "stop"], capture_output=True)

    def test_a_data_directory_that_a_shell_would_read_as_code_is_refused(self):
        with tempfile.TemporaryDirectory(prefix="e2e-deploy-") as d:
            os.chmod(d, 0o777)
            marker = os.path.join(d, "ran")
            # pg_ctl's shell runs in run.sh's directory.
            for name in ("x$(touch ran)", "x`touch ran`", 'x"y'):
                with self.subTest(name=name):
                    run = Deployment(os.path.join(d, name), e2e.free_port(), cwd=d)
                    self.assertEqual(run.proc.wait(timeout=120), 1)
                    run.reader.join(10)
                    self.assertIn("must not contain", run.output())
                    self.assertFalse(os.path.exists(marker), run.output())


def e2e_code(text):
    m = re.search(r"\(([A-Za-z]+)\)", text)
    return m.group(1) if m else text


if __name__ == "__main__":
    RUN = os.path.abspath(sys.argv.pop(1))
    unittest.main()
