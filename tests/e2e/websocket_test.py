"""The web console's websocket against the running server, with
python3-websockets: the token as first message, refusals (close 4000
"Invalid token"), the handshake's limits, the origin rule, LOG_EVENT for
administrators only, METRICS_UPDATE while subscribed, and a token that
lapses while subscribed.

Usage: websocket_test.py <vorerero binary> <iam_seed binary> <console_token binary>."""
import asyncio
import json
import socket
import ssl
import subprocess
import time
import unittest

import websockets

import s3fixture as fx

PASSWORD = "console-pass-1"
# The console's endpoints under /vorerero serve browsers.
BROWSER = "Mozilla/5.0 (e2e)"


def token(s3, user, lifetime=3600, password="-"):
    return subprocess.run([CONSOLE_TOKEN, s3.props, user, password, str(lifetime)], check=True,
                          capture_output=True, text=True, timeout=60).stdout.strip()


def prepare(s3):
    subprocess.run([SEED, s3.props, "viewer", "VIEWERKEY0000001", "viewer-secret-0001"], check=True)
    for user in ("admin", "viewer"):
        r = subprocess.run([CONSOLE_TOKEN, s3.props, user, PASSWORD, "60"], capture_output=True, text=True)
        assert r.returncode == 0, r.stderr


class WebSocketTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s3 = fx.S3Server(prepare=prepare)
        cls.url = f"ws://127.0.0.1:{cls.s3.port}/vorerero/ws"
        cls.admin_token = token(cls.s3, "admin")
        cls.viewer_token = token(cls.s3, "viewer")

    @classmethod
    def tearDownClass(cls):
        code, out, err = cls.s3.stop()
        if code != 0:
            raise AssertionError(f"server exited {code}: {out}{err}")

    def run_async(self, coro):
        return asyncio.run(asyncio.wait_for(coro, 60))

    async def frames_until(self, ws, want_type, timeout):
        """The frames read until one of want_type (inclusive)."""
        got = []
        deadline = time.monotonic() + timeout
        while True:
            raw = await asyncio.wait_for(ws.recv(), max(0.1, deadline - time.monotonic()))
            self.assertTrue(raw.endswith("\n"), raw)
            got.append(json.loads(raw))
            if got[-1]["type"] == want_type:
                return got

    def test_metrics_within_three_seconds_and_twice_encoded(self):
        async def go():
            async with websockets.connect(self.url, user_agent_header=BROWSER) as ws:
                await ws.send(self.viewer_token)
                start = time.monotonic()
                frames = await self.frames_until(ws, "METRICS_UPDATE", 6)
                self.assertLess(time.monotonic() - start, 4.5)
                report = json.loads(frames[-1]["content"])
                self.assertIn("bridgeMetrics", report)
                self.assertFalse(frames[-1]["adminOnly"])
        self.run_async(go())

    def test_refused_tokens_close_with_4000(self):
        expired = token(self.s3, "admin", -10)
        for name, first in [("bearer prefix", "Bearer " + self.admin_token), ("garbage", "x"),
                            ("expired", expired), ("empty", "")]:
            async def go():
                async with websockets.connect(self.url, user_agent_header=BROWSER) as ws:
                    await ws.send(first)
                    with self.assertRaises(websockets.ConnectionClosed) as cm:
                        await asyncio.wait_for(ws.recv(), 15)
                    return cm.exception
            closed = self.run_async(go())
            self.assertEqual((closed.rcvd.code, closed.rcvd.reason), (4000, "Invalid token"), name)

    def test_handshake_limits(self):
        async def silent():
            async with websockets.connect(self.url, user_agent_header=BROWSER) as ws:
                start = time.monotonic()
                with self.assertRaises(websockets.ConnectionClosed):
                    await asyncio.wait_for(ws.recv(), 30)
                return time.monotonic() - start

        took = self.run_async(silent())
        self.assertLess(took, 20)

        async def huge():
            async with websockets.connect(self.url, max_size=None, user_agent_header=BROWSER) as ws:
                try:
                    await ws.send("x" * (1 << 20))
                    await asyncio.wait_for(ws.recv(), 15)
                except websockets.ConnectionClosed as closed:
                    return closed
            return None
        closed = self.run_async(huge())
        self.assertIsNotNone(closed)
        self.assertNotEqual(closed.rcvd and closed.rcvd.code, 4000)

    def raw_status(self, request):
        """The status of the first reply to request, sent as it stands."""
        with socket.create_connection(("127.0.0.1", self.s3.port), timeout=15) as sock:
            sock.sendall(request)
            got = b""
            while b"\r\n" not in got:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                got += chunk
        return int(got.split(b" ", 2)[1]) if got else None

    def test_requests_that_are_no_handshake_refused(self):
        upgrade = (b"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                   b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")
        head = b"Host: 127.0.0.1\r\nUser-Agent: " + BROWSER.encode() + b"\r\n"
        for name, request in [
            ("POST with a body", b"POST /vorerero/ws HTTP/1.1\r\n" + head + upgrade
             + b"Content-Length: 3\r\n\r\nabc"),
            ("GET with a body", b"GET /vorerero/ws HTTP/1.1\r\n" + head + upgrade
             + b"Content-Length: 3\r\n\r\nabc"),
            ("POST without a body", b"POST /vorerero/ws HTTP/1.1\r\n" + head + upgrade + b"\r\n"),
            ("no upgrade headers", b"GET /vorerero/ws HTTP/1.1\r\n" + head + b"\r\n"),
        ]:
            status = self.raw_status(request)
            self.assertIsNotNone(status, name)
            self.assertGreaterEqual(status, 400, name)

    def test_foreign_origin_refused(self):
        async def go():
            with self.assertRaises(websockets.InvalidStatusCode) as cm:
                async with websockets.connect(self.url, origin="http://evil.example", user_agent_header=BROWSER):
                    pass
            return cm.exception.status_code
        self.assertEqual(self.run_async(go()), 403)
        ok = f"http://127.0.0.1:{self.s3.port}"

        async def same():
            async with websockets.connect(self.url, origin=ok, user_agent_header=BROWSER) as ws:
                await ws.send(self.viewer_token)
                await self.frames_until(ws, "METRICS_UPDATE", 6)
        self.run_async(same())

    def test_log_events_for_administrators_only(self):
        async def refused_upgrade():
            try:
                async with websockets.connect(self.url, origin="http://evil.example", user_agent_header=BROWSER):
                    pass
            except websockets.InvalidStatusCode:
                pass

        async def go():
            async with websockets.connect(self.url, user_agent_header=BROWSER) as admin, websockets.connect(self.url, user_agent_header=BROWSER) as viewer:
                await admin.send(self.admin_token)
                await viewer.send(self.viewer_token)
                # Both are registered once each got its first metrics report.
                await self.frames_until(admin, "METRICS_UPDATE", 6)
                await self.frames_until(viewer, "METRICS_UPDATE", 6)
                await refused_upgrade()
                while True:
                    log = (await self.frames_until(admin, "LOG_EVENT", 6))[-1]
                    if log["content"].get("message") == "Error upgrading connection.":
                        break
                self.assertTrue(log["adminOnly"])
                self.assertIn("error", log["content"]["data"])
                self.assertRegex(log["content"]["time"], r"^\d\d:\d\d:\d\d UTC \d\d/\d\d/\d{4}$")
                # The viewer sees the next metrics report but no log line.
                frames = await self.frames_until(viewer, "METRICS_UPDATE", 6)
                self.assertNotIn("LOG_EVENT", [f["type"] for f in frames])
        self.run_async(go())

    def test_lapsed_token_closes_at_next_event(self):
        short = token(self.s3, "viewer", 4)

        async def go():
            async with websockets.connect(self.url, user_agent_header=BROWSER) as ws:
                await ws.send(short)
                with self.assertRaises(websockets.ConnectionClosed) as cm:
                    await self.frames_until(ws, "NEVER", 15)
                return cm.exception
        closed = self.run_async(go())
        # Registered (a refusal would be close 4000), then cut at an event
        # after the token lapsed, without a close frame.
        self.assertIsNone(closed.rcvd)


class SilentPeersHoldNoWorkerTest(unittest.TestCase):
    def test_requests_served_while_silent_peers_wait(self):
        """Peers that have not sent their token hold no request worker:
        with two workers and four such peers open, a request is answered
        while every peer still waits, and their tokens are then taken."""
        s3 = fx.S3Server(prepare=prepare, env=fx.clean_env(VORERERO_MAX_REQUEST_WORKERS="2"))
        try:
            url = f"ws://127.0.0.1:{s3.port}/vorerero/ws"
            viewer = token(s3, "viewer")

            async def go():
                silent = [await websockets.connect(url, user_agent_header=BROWSER) for _ in range(4)]
                status, _, _ = await asyncio.get_running_loop().run_in_executor(None, s3.signed, "GET", "/")
                still_open = [ws.close_code is None for ws in silent]
                # Their tokens still come late enough to be taken.
                for ws in silent:
                    await ws.send(viewer)
                frames = [json.loads(await asyncio.wait_for(ws.recv(), 10)) for ws in silent]
                for ws in silent:
                    await ws.close()
                return status, still_open, frames

            status, still_open, frames = asyncio.run(asyncio.wait_for(go(), 60))
            self.assertEqual(status, 200)
            self.assertEqual(still_open, [True] * 4)
            self.assertTrue(all("type" in f for f in frames), frames)
        finally:
            code, out, err = s3.stop()
            self.assertEqual(code, 0, out + err)


class WebSocketOverTLSTest(unittest.TestCase):
    def test_tls_subscriber_refusal_and_prompt_stop(self):
        """wss works, a refused token gets its close frame and the TLS
        teardown (close_notify, then the socket's end), and a stop with a
        subscriber and a handshake open ends promptly and cleanly."""
        s3 = fx.S3Server(tls=True, prepare=prepare)
        stopped = False
        try:
            url = f"wss://127.0.0.1:{s3.port}/vorerero/ws"
            tls = ssl.create_default_context(cafile=s3.ca)
            viewer = token(s3, "viewer")

            async def go():
                refused = await websockets.connect(url, ssl=tls, user_agent_header=BROWSER)
                await refused.send("Bearer " + viewer)
                with self.assertRaises(websockets.ConnectionClosed) as cm:
                    await asyncio.wait_for(refused.recv(), 15)
                self.assertEqual((cm.exception.rcvd.code, cm.exception.rcvd.reason), (4000, "Invalid token"))
                # The server ends the TCP connection after its TLS teardown.
                await asyncio.wait_for(refused.wait_closed(), 15)
                sub = await websockets.connect(url, ssl=tls, user_agent_header=BROWSER)
                silent = await websockets.connect(url, ssl=tls, user_agent_header=BROWSER)
                await sub.send(viewer)
                frames = []
                while not frames or frames[-1]["type"] != "METRICS_UPDATE":
                    frames.append(json.loads(await asyncio.wait_for(sub.recv(), 6)))
                start = time.monotonic()
                code, out, err = await asyncio.get_running_loop().run_in_executor(None, s3.stop)
                return time.monotonic() - start, code, out + err

            took, code, output = asyncio.run(asyncio.wait_for(go(), 60))
            stopped = True
            self.assertEqual(code, 0, output)
            self.assertLess(took, 8, output)
        finally:
            if not stopped:
                s3.stop()


if __name__ == "__main__":
    fx.main("SEED", "CONSOLE_TOKEN")
