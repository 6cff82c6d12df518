"""Automatic certificates (--hostnames) against pebble, an ACME test
server, on loopback: pebble-challtestsrv resolves every name to 127.0.0.1
and pebble validates with TLS-ALPN-01 on the server's own port.

Usage: acme_test.py <path of the vorerero binary>. Needs VORERERO_TEST_PG
and VORERERO_TEST_PGPORT (scripts/test.sh sets them)."""
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

import s3fixture as fx
from s3fixture import Running, WithDatabase, clean_env, free_port, make_test_certificate, run

NAMES = ("s3.vorerero.test", "www.vorerero.test")


class Pebble:
    """pebble-challtestsrv as its DNS server and pebble itself, with the
    HTTPS certificate of make_test_certificate (d/ca.crt trusts it)."""

    def __init__(self, d, tls_port, env=None):
        self.d = d
        self.dir_port, self.mgmt_port = free_port(), free_port()
        dns_port, dns_mgmt = free_port(), free_port()
        config = {"pebble": {"listenAddress": f"127.0.0.1:{self.dir_port}",
                             "managementListenAddress": f"127.0.0.1:{self.mgmt_port}",
                             "certificate": os.path.join(d, "server.crt"),
                             "privateKey": os.path.join(d, "server.key"),
                             "httpPort": free_port(), "tlsPort": tls_port, "ocspResponderURL": "",
                             "externalAccountBindingRequired": False}}
        with open(os.path.join(d, "pebble.json"), "w") as f:
            json.dump(config, f)
        self.log = open(os.path.join(d, "pebble.log"), "w+")
        self.dns = subprocess.Popen(["pebble-challtestsrv", "-dns01", f"127.0.0.1:{dns_port}", "-management",
                                     f"127.0.0.1:{dns_mgmt}", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "",
                                     "-http01", "", "-https01", "", "-tlsalpn01", ""],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        penv = dict(os.environ, PEBBLE_VA_NOSLEEP="1", **(env or {}))
        self.proc = subprocess.Popen(["pebble", "-config", os.path.join(d, "pebble.json"), "-dnsserver",
                                      f"127.0.0.1:{dns_port}"], stdout=self.log, stderr=subprocess.STDOUT,
                                     env=penv)
        self.directory = f"https://127.0.0.1:{self.dir_port}/dir"
        deadline = time.time() + 30
        while True:
            try:
                self.root = self.fetch(f"https://127.0.0.1:{self.mgmt_port}/roots/0")
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.2)
        self.root_file = os.path.join(d, "pebble-root.pem")
        with open(self.root_file, "w") as f:
            f.write(self.root)

    def fetch(self, url):
        ctx = ssl.create_default_context(cafile=os.path.join(self.d, "ca.crt"))
        with urllib.request.urlopen(url, context=ctx, timeout=10) as r:
            return r.read().decode()

    def orders(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read().count("Added order")

    def stop(self):
        for p in (self.proc, self.dns):
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=10)
        self.log.close()


def server_env(pebble, d, **extra):
    return clean_env(ACCEPT_LE_SA="Y", VORERERO_ACME_DIRECTORY=pebble.directory,
                     VORERERO_ACME_CA_FILE=os.path.join(d, "ca.crt"),
                     VORERERO_ACME_CLOCK_OFFSET_FILE=os.path.join(d, "clock-offset"), **extra)


def handshake(port, name, cafile, timeout=60):
    """The serial (hex) of the verified certificate served for name."""
    ctx = ssl.create_default_context(cafile=cafile)
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as raw:
        with ctx.wrap_socket(raw, server_hostname=name) as tls:
            return tls.getpeercert()["serialNumber"]


def refused(port, name):
    """True when the handshake (name None: without SNI) fails."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
            with ctx.wrap_socket(raw, server_hostname=name):
                return False
    except (ssl.SSLError, OSError):
        return True


def not_after(port, name):
    """(notBefore, notAfter) in seconds of the certificate served for name."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
        with ctx.wrap_socket(raw, server_hostname=name) as tls:
            der = tls.getpeercert(binary_form=True)
    out = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-startdate", "-enddate"], input=der,
                         capture_output=True, check=True, timeout=30).stdout.decode()
    dates = dict(line.split("=", 1) for line in out.splitlines())
    parse = lambda t: ssl.cert_time_to_seconds(t)  # noqa: E731
    return parse(dates["notBefore"]), parse(dates["notAfter"])


class StartUp(WithDatabase):
    """--hostnames needs the subscriber agreement, and no configured certificate."""

    @classmethod
    def prepare(cls, d):
        cls.cert_props = make_test_certificate(d)

    def test_agreement_and_certificate_files(self):
        with_cert = fx.write_props(tempfile.mkdtemp(dir=self.dir.name), self.db.url, self.cert_props)
        for props in (self.props, with_cert):
            for agreement in ({}, {"ACCEPT_LE_SA": "y"}, {"ACCEPT_LE_SA": "YES"}):
                with self.subTest(props=props, agreement=agreement):
                    r = run(["--listen", f"127.0.0.1:{free_port()}", "-c", props, "--hostnames", "a.test"],
                            env=clean_env(**agreement))
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertIn("Let's Encrypt", r.stdout + r.stderr)
        for args, agreement in ((["--accept-le-sa"], {}), ([], {"ACCEPT_LE_SA": "Y"})):
            r = run(["--listen", f"127.0.0.1:{free_port()}", "-c", with_cert, "--hostnames", "a.test", *args],
                    env=clean_env(**agreement))
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn("Unable to start with both certificates configured and Let's Encrypt enabled (--hostnames)",
                          r.stdout + r.stderr)


class AutomaticCertificates(WithDatabase):
    """Two names against a pebble that rejects half of all nonces."""

    @classmethod
    def prepare(cls, d):
        make_test_certificate(d)
        cls.port = free_port()
        cls.pebble = Pebble(d, cls.port, env={"PEBBLE_WFE_NONCEREJECT": "50"})

    @classmethod
    def tearDownClass(cls):
        cls.pebble.stop()
        super().tearDownClass()

    def start(self):
        return Running(self.props, self.dir.name, env=server_env(self.pebble, self.dir.name), port=self.port,
                       args=["--hostnames", f" {NAMES[0]} ,{NAMES[1].upper()}"])

    def set_clock_offset(self, seconds):
        with open(os.path.join(self.dir.name, "clock-offset"), "w") as f:
            f.write(str(int(seconds)))

    def test_issue_restart_refuse_and_renew(self):
        root = self.pebble.root_file
        self.set_clock_offset(0)
        s = self.start()
        try:
            # The first name through curl, checked against pebble's root.
            reply = fx.curl("--resolve", f"{NAMES[0]}:{self.port}:127.0.0.1", "--cacert", root,
                            f"https://{NAMES[0]}:{self.port}/bucket/key")
            self.assertIn("HTTP/1.1 403", reply)
            self.assertIn("<Code>AccessDenied</Code>", reply)
            r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{self.port}", "-servername", NAMES[0],
                                "-CAfile", root, "-verify_return_error"], input="", capture_output=True, text=True,
                               timeout=60)
            self.assertIn("Verify return code: 0 (ok)", r.stdout)
            self.assertEqual(self.pebble.orders(), 1)

            # 20 first handshakes at once for the second name: one order.
            serials, errors = [], []

            def one():
                try:
                    serials.append(handshake(self.port, NAMES[1], root))
                except Exception as e:  # noqa: BLE001
                    errors.append(repr(e))

            threads = [threading.Thread(target=one) for _ in range(20)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(errors, [])
            self.assertEqual(len(set(serials)), 1, serials)
            self.assertEqual(self.pebble.orders(), 2)
            last_issued = time.time()
            first = {n: handshake(self.port, n, root) for n in NAMES}

            # Refused without an order: another name, no name at all.
            self.assertTrue(refused(self.port, "evil.vorerero.test"))
            self.assertTrue(refused(self.port, None))
            self.assertFalse(refused(self.port, NAMES[0].upper()))
            self.assertEqual(self.pebble.orders(), 2)
        finally:
            code, out, err = s.stop(signal.SIGTERM)
        self.assertEqual(code, 0, out + err)

        # A restart serves the stored certificates.
        s = self.start()
        try:
            self.assertEqual({n: handshake(self.port, n, root) for n in NAMES}, first)
            self.assertEqual(self.pebble.orders(), 2)

            # The clock just past the renewal time (30 days before expiry):
            # each name is renewed once in the background while handshakes
            # go on succeeding.
            # A renewed certificate expires as much later than the one it
            # replaces as it was issued later, so under the shifted clock it
            # too becomes due that long after the shift (less the 2 s past
            # the threshold). Waiting here keeps that well beyond the time
            # both renewals take on a loaded machine, so each name renews
            # once.
            time.sleep(max(0.0, last_issued + 40 - time.time()))
            end = max(not_after(self.port, n)[1] for n in NAMES)
            self.set_clock_offset(end - 30 * 86400 + 2 - time.time())
            failures, stop = [], threading.Event()

            def hammer():
                while not stop.is_set():
                    for n in NAMES:
                        try:
                            handshake(self.port, n, root)
                        except Exception as e:  # noqa: BLE001
                            failures.append(repr(e))

            t = threading.Thread(target=hammer)
            t.start()
            deadline = time.time() + 90
            while time.time() < deadline and any(handshake(self.port, n, root) == first[n] for n in NAMES):
                time.sleep(0.5)
            stop.set()
            t.join()
            self.set_clock_offset(0)
            renewed = {n: handshake(self.port, n, root) for n in NAMES}
            for n in NAMES:
                self.assertNotEqual(renewed[n], first[n], n)
            self.assertEqual(failures, [])
            self.assertEqual(self.pebble.orders(), 4)
        finally:
            code, out, err = s.stop(signal.SIGTERM)
        self.assertEqual(code, 0, out + err)


class FailedValidation(WithDatabase):
    """pebble validates on a port where nothing listens: the handshakes
    that waited fail, and no order is made again within a minute."""

    @classmethod
    def prepare(cls, d):
        make_test_certificate(d)
        cls.pebble = Pebble(d, free_port())

    @classmethod
    def tearDownClass(cls):
        cls.pebble.stop()
        super().tearDownClass()

    def test_failure_backs_off(self):
        s = Running(self.props, self.dir.name, env=server_env(self.pebble, self.dir.name),
                    args=["--hostnames", NAMES[0]])
        try:
            self.assertTrue(refused(s.port, NAMES[0]))
            self.assertEqual(self.pebble.orders(), 1)
            for _ in range(3):
                self.assertTrue(refused(s.port, NAMES[0]))
            self.assertEqual(self.pebble.orders(), 1)
        finally:
            code, out, err = s.stop(signal.SIGTERM)
        self.assertEqual(code, 0, out + err)
        self.assertIn("acme", out + err)


if __name__ == "__main__":
    # pebble is one of the machine's packages (scripts/packages.txt): its
    # absence fails the test rather than passing it unseen.
    for tool in ("pebble", "pebble-challtestsrv"):
        if shutil.which(tool) is None:
            print(f"{tool} is not installed (scripts/setup.sh installs it)")
            raise SystemExit(1)
    fx.main()
