"""The real binary with its secrets in Vault: the test tree's stand-in
Vault (tests/vault/fake_vault.py) over HTTPS with a certificate made here,
the throwaway PostgreSQL for the configuration. The first start records the
Vault kind, the administrator's secrets land in Vault and are found again
after a restart; a database first started without Vault stays on
PostgreSQL when an endpoint is added later.

Usage: vault_secrets_test.py <path of the vorerero binary>. Needs
VORERERO_TEST_PG and VORERERO_TEST_PGPORT (scripts/test.sh sets them)."""
import json
import os
import signal
import ssl
import subprocess
import tempfile
import time
import unittest
import urllib.request

import admin_api_test as api
import s3fixture as fx
import server_test as e2e

FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "vault", "fake_vault.py")
SECRET_ID = "e2e-approle-secret-id-77"


class FakeVault:
    """The stand-in on loopback with the certificate of d (made there when
    d holds none) and an AppRole login of role and secret."""

    def __init__(self, d, role="e2e-role", secret=SECRET_ID):
        if not os.path.exists(os.path.join(d, "ca.crt")):
            fx.make_test_certificate(d)
        self.ca = os.path.join(d, "ca.crt")
        self.proc = subprocess.Popen(["/usr/bin/python3", FAKE, "--port", "0", "--cert",
                                      os.path.join(d, "server.crt"), "--key", os.path.join(d, "server.key")],
                                     stdout=subprocess.PIPE, text=True)
        port = int(self.proc.stdout.readline().split()[1])
        self.address = f"https://127.0.0.1:{port}"
        self.tls = ssl.create_default_context(cafile=self.ca)
        self.control("config", {"role_id": role, "secret_id": secret, "token_ttl": 30})

    def control(self, what, body=None):
        data = None if body is None else json.dumps(body).encode()
        with urllib.request.urlopen(urllib.request.Request(self.address + "/_fake/" + what, data=data),
                                    context=self.tls, timeout=10) as r:
            raw = r.read()
            return json.loads(raw) if raw else None

    def paths(self, method=None):
        return [r["path"] for r in self.control("requests") if method is None or r["method"] == method]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        if not self.proc.stdout.closed:
            self.proc.stdout.close()


def storage_type(db):
    return e2e.psql_rows(db.url, "SELECT secrets_storage_type FROM gateways")


class VaultSecrets(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.vault = FakeVault(self.dir.name)
        self.db = fx.Database()
        self.env = e2e.clean_env(SSL_CERT_FILE=self.vault.ca)

    def tearDown(self):
        self.vault.stop()
        self.db.drop()
        self.dir.cleanup()

    def vault_props(self):
        return fx.write_props(self.dir.name, self.db.url,
                              f"secrets.vault.endpoint = {self.vault.address}\n"
                              "secrets.vault.approleId = e2e-role\n"
                              f"secrets.vault.approleSecret = {SECRET_ID}\n"
                              "secrets.vault.retryDelay = 100ms\n")

    def outputs(self, server):
        """The server's and the fake Vault's output so far, for a failure's message."""
        out, err = server.output()
        return f"\nserver stdout:\n{out}\nserver stderr:\n{err}\nvault requests: {self.vault.control('requests')}"

    def test_administrator_secrets_live_in_vault_across_restarts(self):
        props = self.vault_props()
        s = e2e.Running(props, self.dir.name, env=self.env)
        try:
            base = f"http://127.0.0.1:{s.port}"
            # Until its IAM service has started the server makes nothing and
            # answers a 5xx, which a client (run.sh too) sends again.
            deadline = time.time() + 30
            while True:
                status, _, body = api.call("PUT", base + api.INIT, api.init_body(e2e.INIT_TOKEN))
                if status < 500 or time.time() > deadline:
                    break
                time.sleep(0.2)
            self.assertEqual(status, 200, body + self.outputs(s))
            keys = json.loads(body)
            status, _, body = api.signed("GET", base + api.INFO, keys["accessKey"], keys["secretKey"])
            self.assertEqual(status, 200, body + self.outputs(s))
        finally:
            code, out, err = s.stop(signal.SIGTERM)
        self.assertEqual(code, 0, out + err)
        self.assertEqual(storage_type(self.db), ["vault"])
        written = [p for p in self.vault.paths("PUT") if p.startswith("vorerero/")]
        self.assertTrue(any(p.startswith("vorerero/iam/") for p in written), written)
        # Every request after the login carried its token.
        tokens = {r["token"] for r in self.vault.control("requests") if r["path"] != "auth/approle/login"}
        self.assertEqual(len(tokens), 1, tokens)
        self.assertTrue(tokens.pop().startswith("hvs."))
        self.assertNotIn(SECRET_ID, out + err)

        s = e2e.Running(props, self.dir.name, env=self.env)
        try:
            # A server that listens may still be loading its IAM data: it
            # answers 503 meanwhile, which a client retries.
            deadline = time.time() + 30
            while True:
                status, _, body = api.signed("GET", f"http://127.0.0.1:{s.port}" + api.INFO, keys["accessKey"],
                                             keys["secretKey"])
                if status != 503 or time.time() > deadline:
                    break
                time.sleep(0.2)
            self.assertEqual(status, 200, body)
        finally:
            code, out, err = s.stop(signal.SIGTERM)
        self.assertEqual(code, 0, out + err)
        self.assertNotIn(SECRET_ID, out + err)

    def test_a_refused_login_stops_the_first_start_and_records_nothing(self):
        self.vault.control("config", {"login_refused": True})
        r = e2e.run(["--listen", f"127.0.0.1:{e2e.free_port()}", "-c", self.vault_props()], cwd=self.dir.name,
                    env=self.env)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("could not instantiate vault storage: vault: PUT /v1/auth/approle/login: code 400: "
                      "invalid role or secret ID", r.stdout + r.stderr)
        self.assertNotIn(SECRET_ID, r.stdout + r.stderr)
        self.assertEqual(storage_type(self.db), ["none"])

    def test_a_database_first_started_without_vault_stays_on_postgres(self):
        plain = fx.write_props(self.dir.name, self.db.url)
        s = e2e.Running(plain, self.dir.name, env=self.env)
        code, out, err = s.stop(signal.SIGTERM)
        self.assertEqual(code, 0, out + err)
        s = e2e.Running(self.vault_props(), self.dir.name, env=self.env)
        code, out, err = s.stop(signal.SIGTERM)
        self.assertEqual(code, 0, out + err)
        self.assertEqual(storage_type(self.db), ["postgres"])
        self.assertEqual(self.vault.paths(), [])


if __name__ == "__main__":
    fx.main()
