"""The vorerero binary started for real against the throwaway PostgreSQL:
command line, start-up failures, S3 error replies over HTTP and HTTPS
(curl and awscli), plain HTTP on the TLS port, and the signals that stop it.

Usage: server_test.py <path of the vorerero binary>. Needs VORERERO_TEST_PG
and VORERERO_TEST_PGPORT (scripts/test.sh sets them)."""
import hashlib
import os
import signal
import socket
import subprocess
import tempfile
import unittest

import s3fixture as fx
from s3fixture import (INIT_TOKEN, PG, PGPORT, CacheCluster, Database, Running, clean_env, curl, free_port,  # noqa: F401
                       WithDatabase, make_test_certificate, psql, run, write_props)


def psql_rows(url, sql):
    r = subprocess.run(["psql", "-At", "-v", "ON_ERROR_STOP=1", url, "-c", sql], check=True, capture_output=True,
                       text=True)
    return [line for line in r.stdout.splitlines() if line]


class CommandLine(unittest.TestCase):
    def test_help_version_and_help_argument(self):
        for flag in ("--help", "-h"):
            r = run([flag])
            self.assertEqual(r.returncode, 0)
            self.assertTrue(r.stdout.startswith("NAME:\n  vorerero - Start object storage gateway.\n"), r.stdout)
            self.assertTrue(r.stdout.endswith("\n  \nVERSION:\n  3.2.6\n"), r.stdout)
        r = run(["--version", "--conf", "/nonexistent"])
        self.assertEqual((r.returncode, r.stdout), (0, "vorerero version 3.2.6\n"))
        r = run(["help"])
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        r = run(["--no-such-flag"])
        self.assertEqual(r.returncode, 1)
        self.assertIn("NAME:", r.stdout + r.stderr)

    def test_start_up_failures(self):
        with tempfile.TemporaryDirectory() as d:
            r = run([], cwd=d)
            self.assertEqual(r.returncode, 1)
            self.assertIn("Unable to initialize vorerero config. Err: a configuration file has not been specified.",
                          r.stdout + r.stderr)
            # An empty --conf is not replaced by VORERERO_CONFIG.
            r = run(["--conf", ""], cwd=d, env=clean_env(VORERERO_CONFIG="/x"))
            self.assertEqual(r.returncode, 1)
            self.assertIn("a configuration file has not been specified", r.stdout + r.stderr)
            r = run(["-c", os.path.join(d, "missing.properties")], cwd=d)
            self.assertEqual(r.returncode, 1)
            self.assertIn("Unable to initialize vorerero config.", r.stdout + r.stderr)

    def test_dot_env_names_the_configuration(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, ".env"), "w") as f:
                f.write(f"VORERERO_CONFIG={d}/from-dotenv.properties\n")
            r = run([], cwd=d)
            self.assertEqual(r.returncode, 1)
            self.assertIn("from-dotenv.properties", r.stdout + r.stderr)
            # The environment's value wins over the file's.
            r = run([], cwd=d, env=clean_env(VORERERO_CONFIG=f"{d}/from-env.properties"))
            self.assertIn("from-env.properties", r.stdout + r.stderr)


class Serving(WithDatabase):

    def test_s3_error_replies_and_interrupt(self):
        s = Running(self.props, self.dir.name)
        try:
            base = f"http://127.0.0.1:{s.port}"
            reply = curl(base + "/")
            self.assertIn("HTTP/1.1 403", reply)
            self.assertIn("<Code>AccessDenied</Code>", reply)
            self.assertIn("Content-Type: application/xml", reply)
            reply = curl(base + "/.vorerero.sys/x")
            self.assertIn("HTTP/1.1 403", reply)
            self.assertIn("<Code>AllAccessDisabled</Code>", reply)
            reply = curl(base + "/crossdomain.xml")
            self.assertIn("<cross-domain-policy>", reply)
            aws = subprocess.run(["aws", "--endpoint-url", base, "--no-sign-request", "--region", "us-east-1",
                                  "s3api", "list-buckets"], capture_output=True, text=True, timeout=60,
                                 env=clean_env(AWS_CONFIG_FILE="/dev/null", AWS_SHARED_CREDENTIALS_FILE="/dev/null",
                                               AWS_MAX_ATTEMPTS="1"))
            self.assertNotEqual(aws.returncode, 0)
            self.assertIn("(AccessDenied)", aws.stderr)
        finally:
            code, out, err = s.stop(signal.SIGINT)
        self.assertIn("Exiting on signal: INTERRUPT", out + err)
        self.assertEqual(code, 0, out + err)

    def test_the_task_queue_starts_with_the_server(self):
        # Each start registers its runner under the host name; the registry's
        # prune task is kept once however often the server starts.
        for _ in range(2):
            s = Running(self.props, self.dir.name)
            try:
                self.assertEqual(set(psql_rows(self.db.url, "SELECT name FROM runners")), {socket.gethostname()})
                prune = psql_rows(self.db.url, "SELECT description, state, timeout > now() AT TIME ZONE 'UTC' "
                                               "FROM tasks WHERE name = 'Prune Expired Objects'")
                self.assertEqual(prune, ["Pruning registry for expired objects|0|t"])
            finally:
                code, out, err = s.stop(signal.SIGTERM)
            self.assertEqual(code, 0, out + err)

    def test_terminate_and_a_bad_sync_timeout(self):
        s = Running(self.props, self.dir.name)
        code, out, err = s.stop(signal.SIGTERM)
        self.assertIn("Exiting on signal: TERMINATED", out + err)
        self.assertEqual(code, 0, out + err)
        # A timeout that is no duration is a configuration error.
        port = free_port()
        r = subprocess.run([fx.BINARY, "--listen", f"127.0.0.1:{port}", "-c", self.props], cwd=self.dir.name,
                           env=clean_env(VORERERO_SYNCJOB_TIMEOUT="soon"), capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertIn("Unable to parse VORERERO_SYNCJOB_TIMEOUT as a duration", r.stdout + r.stderr)
        # So is one that leaves the sync worker no heartbeat period.
        for timeout in ("0s", "-5s", "1ns"):
            r = subprocess.run([fx.BINARY, "--listen", f"127.0.0.1:{free_port()}", "-c", self.props],
                               cwd=self.dir.name, env=clean_env(VORERERO_SYNCJOB_TIMEOUT=timeout), capture_output=True,
                               text=True, timeout=60)
            self.assertEqual(r.returncode, 1, timeout)
            self.assertIn("Unable to initialize sync engine", r.stdout + r.stderr)

    def test_cache_settings_the_cluster_cannot_serve(self):
        with open(self.props) as f:
            good = f.read()
        cases = [("cache.performanceProfile = balanced", "cache.performanceProfile = fastest",
                  "Unable to initialize tarnel-cache"),
                 ("cache.dataShards = 2\ncache.parityShards = 1", "cache.dataShards = 3\ncache.parityShards = 0",
                  "\"parityShards\" must be at least 1")]
        for old, new, want in cases:
            with tempfile.TemporaryDirectory() as d:
                props = os.path.join(d, "vorerero.properties")
                with open(props, "w") as f:
                    f.write(good.replace(old, new))
                r = subprocess.run([fx.BINARY, "--listen", f"127.0.0.1:{free_port()}", "-c", props], cwd=d,
                                   env=clean_env(), capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 1, new)
                self.assertIn(want, r.stdout + r.stderr)


class CacheNodes(unittest.TestCase):
    """The nodes the servers of these tests use, started as scripts/run.sh
    starts them: only a client with the server's certificate is served."""

    def test_a_client_without_the_servers_certificate_is_refused(self):
        cluster = CacheCluster.get()
        for remote in cluster.remotes:
            port = int(remote.rsplit(":", 1)[1])
            with self.subTest(remote=remote):
                self.assertFalse(fx.h2_settings_reply(port), "plaintext")
                self.assertFalse(fx.h2_settings_reply(port, cluster.tls), "TLS without a client certificate")
                self.assertTrue(fx.h2_settings_reply(port, cluster.tls, with_cert=True), "the server's certificate")


class SecretsPassphrase(WithDatabase):
    """The first start records the database secrets storage with a salted,
    stretched check of the passphrase; a later start with another
    passphrase is refused. Neither passphrase ever shows in the server's
    output."""

    def test_a_later_start_refuses_another_passphrase(self):
        s = Running(self.props, self.dir.name)
        code, out, err = s.stop(signal.SIGTERM)
        self.assertEqual(code, 0, out + err)
        self.assertNotIn("e2e-passphrase", out + err)
        row = subprocess.run(["psql", "-At", "-v", "ON_ERROR_STOP=1", self.db.url, "-c",
                              "SELECT secrets_storage_type || ' ' || secrets_storage_hash FROM gateways"],
                             check=True, capture_output=True, text=True).stdout.strip()
        self.assertTrue(row.startswith("postgres pbkdf2-sha256$600000$"), row)
        self.assertNotIn(hashlib.sha256(b"e2e-passphrase").hexdigest(), row)
        with tempfile.TemporaryDirectory() as d:
            props = write_props(d, self.db.url)
            with open(props) as f:
                text = f.read().replace("e2e-passphrase", "other-passphrase")
            with open(props, "w") as f:
                f.write(text)
            r = run(["--listen", f"127.0.0.1:{free_port()}", "-c", props], cwd=d)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("secrets storage passphrase does not match the one Vorerero was first started with",
                      r.stdout + r.stderr)
        for secret in ("e2e-passphrase", "other-passphrase"):
            self.assertNotIn(secret, r.stdout + r.stderr)


class TLS(WithDatabase):
    @classmethod
    def prepare(cls, d):
        cls.extra_props = make_test_certificate(d)

    def test_https_and_plain_http_on_the_tls_port(self):
        s = Running(self.props, self.dir.name)
        try:
            ca = os.path.join(self.dir.name, "ca.crt")
            # Served over TLS: the S3 handler refuses the anonymous caller.
            reply = curl("--cacert", ca, f"https://localhost:{s.port}/bucket/key")
            self.assertIn("HTTP/1.1 403", reply)
            self.assertIn("<Code>AccessDenied</Code>", reply)
            plain = f"http://127.0.0.1:{s.port}/"
            self.assertEqual(curl(plain), "HTTP/1.1 403 Forbidden\r\n\r\nSSL required")
            reply = curl("-A", "Mozilla/5.0", "-H", "Host: h:9090", plain)
            self.assertTrue(reply.startswith("HTTP/1.0 301 Moved Permanently\r\nLocation: https://h:9090\r\n"), reply)
            self.assertIn("SSL required", curl("-A", "Mozilla/5.0", plain + "x"))
        finally:
            code, out, err = s.stop(signal.SIGTERM)
        self.assertEqual(code, 0, out + err)


if __name__ == "__main__":
    fx.main()
