"""The admin API of the real binary against the throwaway PostgreSQL: the
first administrator made once with VORERERO_INIT_TOKEN, its keys signing
requests that the IAM service resolves, and the service information.

Usage: admin_api_test.py <path of the vorerero binary>. Needs VORERERO_TEST_PG
and VORERERO_TEST_PGPORT (scripts/test.sh sets them)."""
import concurrent.futures
import json
import signal
import time
import urllib.error
import urllib.request

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

import s3fixture as fx
import server_test as e2e

INIT = "/vorerero/api/v1/admin/init"
INFO = "/vorerero/api/v1/info"


def call(method, url, body=None, headers=None):
    """(status, headers, body text) of one request; error statuses too."""
    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=20) as r:
            return r.status, r.headers, r.read().decode()
    except urllib.error.HTTPError as err:
        return err.code, err.headers, err.read().decode()


def signed(method, url, access_key, secret_key, headers=None):
    req = AWSRequest(method=method, url=url, headers=headers or {})
    SigV4Auth(Credentials(access_key, secret_key), "s3", "us-east-1").add_auth(req)
    return call(method, url, headers=dict(req.headers.items()))


def init_body(token):
    return json.dumps({"token": token}).encode()


class AdminInitialisation(e2e.WithDatabase):

    def test_first_administrator_once_and_its_keys_resolve(self):
        # A fresh store without the token cannot be initialised: start-up says so.
        r = e2e.run(["--listen", f"127.0.0.1:{e2e.free_port()}", "-c", self.props], cwd=self.dir.name,
                    env=e2e.clean_env(VORERERO_INIT_TOKEN=""))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn('it must be started with the "VORERERO_INIT_TOKEN" environment variable set.',
                      r.stdout + r.stderr)

        s = e2e.Running(self.props, self.dir.name)
        try:
            # The server keeps the token to itself: its environment shows none.
            with open(f"/proc/{s.proc.pid}/environ", "rb") as f:
                self.assertNotIn(e2e.INIT_TOKEN.encode(), f.read())
            base = f"http://127.0.0.1:{s.port}"
            status, headers, body = call("PUT", base + INIT)
            self.assertEqual((status, json.loads(body)["code"]), (400, "VorereroMalformedJSON"))
            self.assertEqual(headers["Content-Type"], "application/json")
            self.assertTrue(headers["Server"].startswith("Vorerero/3.2.6 ("), headers["Server"])
            status, _, body = call("PUT", base + INIT, init_body(e2e.INIT_TOKEN + "x"))
            self.assertEqual((status, body), (403, '{"error":"Access Denied.","code":"AccessDenied"}\n'))
            status, _, body = call("PUT", base + INIT, b"x" * 1025)
            self.assertEqual((status, json.loads(body)["code"]), (400, "MaxMessageLengthExceeded"))

            # The identity store may still be starting: its 500 asks to try again.
            deadline = time.time() + 60
            while True:
                status, _, body = call("PUT", base + INIT, init_body(e2e.INIT_TOKEN))
                if status != 500 or time.time() > deadline:
                    break
                time.sleep(0.5)
            self.assertEqual(status, 200, body)
            keys = json.loads(body)
            self.assertEqual(sorted(keys), ["accessKey", "secretKey"])
            status, headers, body = call("PUT", base + INIT, init_body(e2e.INIT_TOKEN))
            self.assertEqual((status, body), (400, ""))
            self.assertEqual(headers["Content-Type"], "application/json")

            # The new key signs requests: the server finds its secret.
            status, headers, body = signed("GET", base + INFO, keys["accessKey"], keys["secretKey"])
            self.assertEqual(status, 200, body)
            info = json.loads(body)
            self.assertEqual(list(info), ["addr", "uptime", "version", "network"])
            self.assertEqual(info["addr"], f"127.0.0.1:{s.port}")
            self.assertEqual(info["version"], "3.2.6")
            self.assertIsInstance(info["uptime"], int)
            self.assertGreater(info["network"]["transferred"], 0)
            self.assertGreater(info["network"]["received"], 0)
            status, headers, body = signed("GET", base + INFO, keys["accessKey"], keys["secretKey"],
                                           {"Accept": "text/xml; q=0.9"})
            self.assertEqual(status, 200, body)
            self.assertEqual(headers["Content-Type"], "application/xml")
            self.assertTrue(body.startswith(f"<ServiceInfo><Addr>127.0.0.1:{s.port}</Addr>"), body)
            # The S3 routes answer GET /?info the same way.
            status, _, body = signed("GET", base + "/?info", keys["accessKey"], keys["secretKey"])
            self.assertEqual((status, list(json.loads(body))), (200, ["addr", "uptime", "version", "network"]), body)
            status, _, body = signed("GET", base + INFO, keys["accessKey"], keys["secretKey"] + "x")
            self.assertEqual(status, 403, body)
            self.assertIn("<Code>SignatureDoesNotMatch</Code>", body)
            status, _, body = call("GET", base + INFO)
            self.assertEqual(status, 403, body)
            self.assertIn("<Code>AccessDenied</Code>", body)
        finally:
            code, out, err = s.stop(signal.SIGTERM)
        self.assertEqual(code, 0, out + err)
        for secret in (e2e.INIT_TOKEN, keys["secretKey"]):
            self.assertNotIn(secret, out + err)

        # Initialised: the token is no longer needed, and the keys stay.
        s = e2e.Running(self.props, self.dir.name, env=e2e.clean_env(VORERERO_INIT_TOKEN=""))
        try:
            base = f"http://127.0.0.1:{s.port}"
            # 503 until the identity store has started.
            deadline = time.time() + 60
            while True:
                status, _, body = signed("GET", base + INFO, keys["accessKey"], keys["secretKey"])
                if status != 503 or time.time() > deadline:
                    break
                time.sleep(0.5)
            self.assertEqual(status, 200, body)
            status, _, body = call("PUT", base + INIT, init_body(""))
            self.assertEqual((status, json.loads(body)["code"]), (403, "AccessDenied"))
        finally:
            code, out, err = s.stop(signal.SIGTERM)
        self.assertEqual(code, 0, out + err)


class ConcurrentInitialisation(e2e.WithDatabase):

    def test_one_of_simultaneous_calls_makes_the_key(self):
        s = e2e.Running(self.props, self.dir.name)
        try:
            url = f"http://127.0.0.1:{s.port}{INIT}"
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                replies = list(pool.map(lambda _: call("PUT", url, init_body(e2e.INIT_TOKEN)), range(8)))
            statuses = sorted(status for status, _, _ in replies)
            self.assertEqual(statuses, [200] + [400] * 7, [body for _, _, body in replies])
            made = next(json.loads(body) for status, _, body in replies if status == 200)
            status, _, body = signed("GET", f"http://127.0.0.1:{s.port}{INFO}", made["accessKey"], made["secretKey"])
            self.assertEqual(status, 200, body)
        finally:
            code, out, err = s.stop(signal.SIGTERM)
        self.assertEqual(code, 0, out + err)


if __name__ == "__main__":
    fx.main()
