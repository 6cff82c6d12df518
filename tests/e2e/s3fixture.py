"""What the end-to-end tests share: the throwaway databases, the cache
nodes, the server process, and an S3 server ready for clients (PostgreSQL,
3 cache nodes, a filesystem region as the default virtual region and the
administrator's keys seeded into the IAM tables).

The tests name the vorerero binary as their first argument (`main`); the
cache node and the seeding tools come from VORERERO_TEST_TARNEL_NODE,
VORERERO_TEST_IAM_SEED and VORERERO_TEST_REGION_SEED (set by CTest), the
database from VORERERO_TEST_PG and VORERERO_TEST_PGPORT (scripts/test.sh)."""
import atexit
import hashlib
import hmac
import json
import os
import secrets
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

BINARY = None
# Every server of these tests may initialise its administrator.
INIT_TOKEN = secrets.token_hex(16)
PG = os.environ.get("VORERERO_TEST_PG")
PGPORT = os.environ.get("VORERERO_TEST_PGPORT")

ADMIN_KEY, ADMIN_SECRET = "E2EADMINKEY00001", "e2e-admin-secret-key-0001"
REGION = "us-east-1"


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from free_port import free_port  # noqa: E402,F401  (reserved ports, shared with the scripts)


def psql(sql):
    subprocess.run(["psql", "-q", "-v", "ON_ERROR_STOP=1", PG, "-c", sql], check=True,
                   stdout=subprocess.DEVNULL)


def query(url, sql):
    """The rows of sql on the database at url, each a list of texts."""
    r = subprocess.run(["psql", "-At", "-v", "ON_ERROR_STOP=1", url, "-c", sql], capture_output=True, text=True,
                       timeout=60)
    if r.returncode != 0:
        raise AssertionError(r.stderr)
    return [line.split("|") for line in r.stdout.splitlines() if line]


class Database:
    def __init__(self):
        self.name = "e2e_" + secrets.token_hex(6)
        psql(f"CREATE DATABASE {self.name} TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'")
        self.url = f"postgres://postgres@127.0.0.1:{PGPORT}/{self.name}?sslmode=disable"

    def drop(self):
        psql(f"DROP DATABASE IF EXISTS {self.name} WITH (FORCE)")


CACHE_CERTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "cache_certs.sh")


class CacheCluster:
    """2 + 1 of our cache nodes (tarnel-node, VORERERO_TEST_TARNEL_NODE) on
    loopback, each over a directory of its own, stopped at exit. As
    scripts/run.sh starts them, they take only clients with the certificate
    of self.tls (mutual TLS)."""
    shared = None

    def __init__(self, n=3):
        self.dir = tempfile.TemporaryDirectory(prefix="e2e-cache-")
        self.tls = os.path.join(self.dir.name, "tls")
        subprocess.run(["bash", CACHE_CERTS, self.tls], check=True)
        self.remotes, self.procs = [], []
        binary = os.environ["VORERERO_TEST_TARNEL_NODE"]
        for i in range(n):
            port = free_port()
            node_dir = os.path.join(self.dir.name, f"node{i}")
            os.makedirs(node_dir)
            self.procs.append(subprocess.Popen([binary, "--dir", node_dir, "--listen", f"127.0.0.1:{port}",
                                                "--cert", os.path.join(self.tls, "node.pem"),
                                                "--key", os.path.join(self.tls, "node-key.pem"),
                                                "--client-ca", os.path.join(self.tls, "ca.pem")],
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            self.remotes.append(f"127.0.0.1:{port}")
        atexit.register(self.stop)
        for remote in self.remotes:
            self._wait_listening(int(remote.rsplit(":", 1)[1]))

    @staticmethod
    def _wait_listening(port):
        deadline = time.time() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.05)

    def props(self):
        """The server's settings for these nodes. The test run keeps 16 tests
        and their nodes on one disk: a node whose writes the kernel holds
        back for seconds is slow, not stopped, so it gets 30 s before a call
        gives it up (the cache's own tests cover stopped nodes)."""
        return (f"cache.remotes = {';'.join(self.remotes)}\ncache.caFile = {self.tls}/ca.pem\n"
                f"cache.certFile = {self.tls}/client.pem\ncache.keyFile = {self.tls}/client-key.pem\n"
                "cache.nodeIdleTimeout = 30s\n")

    @classmethod
    def get(cls):
        if cls.shared is None:
            cls.shared = CacheCluster()
        return cls.shared

    def stop(self):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            p.wait(timeout=10)
        self.dir.cleanup()


def h2_settings_reply(port, tls_dir=None, with_cert=False):
    """True when the node on port answers an HTTP/2 client preface with its
    SETTINGS frame, as a gRPC server does for a client it serves: over
    plaintext, or over TLS trusting tls_dir's authority and presenting its
    client certificate when with_cert."""
    import ssl
    preface = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
            conn = raw
            if tls_dir:
                ctx = ssl.create_default_context(cafile=os.path.join(tls_dir, "ca.pem"))
                ctx.set_alpn_protocols(["h2"])
                if with_cert:
                    ctx.load_cert_chain(os.path.join(tls_dir, "client.pem"), os.path.join(tls_dir, "client-key.pem"))
                conn = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
            conn.sendall(preface)
            got = b""
            while len(got) < 9:
                more = conn.recv(9 - len(got))
                if not more:
                    break
                got += more
            return len(got) == 9 and got[3] == 0x04
    except (OSError, ValueError):
        return False


def write_props(directory, dsn, extra=""):
    path = os.path.join(directory, "vorerero.properties")
    with open(path, "w") as f:
        f.write(f"dsn = {dsn}\n" + CacheCluster.get().props() + "cache.dataShards = 2\ncache.parityShards = 1\n"
                "cache.performanceProfile = balanced\ncache.obfuscateShards = off\n"
                "secrets.postgres.masterPassphrase = e2e-passphrase\n" + extra)
    return path


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VORERERO_") or k.startswith("VORERERO_TEST_")}
    env.pop("VORERERO_DSN", None)
    env["VORERERO_INIT_TOKEN"] = INIT_TOKEN
    env.update(extra)
    return env


def run(args, cwd=None, env=None, timeout=60):
    return subprocess.run([BINARY] + args, cwd=cwd, env=env or clean_env(), capture_output=True, text=True,
                          timeout=timeout)


class Running:
    """The server started on a free loopback port, stopped by a signal."""

    def __init__(self, props, cwd, env=None, args=(), port=None):
        self.port = port or free_port()
        # The output goes to files: a pipe nobody reads stalls the server
        # once its logging fills the pipe.
        self.out = tempfile.TemporaryFile(mode="w+")
        self.err = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([BINARY, "--listen", f"127.0.0.1:{self.port}", "-c", props, *args], cwd=cwd,
                                     env=env or clean_env(), stdout=self.out, stderr=self.err, text=True)
        deadline = time.time() + 60
        while time.time() < deadline:
            if self.proc.poll() is not None:
                out, err = self.output()
                raise AssertionError(f"server exited {self.proc.returncode}: {out}{err}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.1)
        raise AssertionError("server did not listen")

    def output(self):
        texts = []
        for f in (self.out, self.err):
            f.seek(0)
            texts.append(f.read())
        return texts[0], texts[1]

    def stop(self, sig):
        self.proc.send_signal(sig)
        self.proc.wait(timeout=30)
        out, err = self.output()
        self.out.close()
        self.err.close()
        return self.proc.returncode, out, err


def start_listener(args, name, port, limit=120, **popen):
    """Starts args (a test double or emulator that listens on
    127.0.0.1:port) and returns its process once the port accepts a
    connection. The bound is wide: an interpreter importing its modules on a
    loaded machine takes tens of seconds, and only a server that never
    listens should fail its suite; such a one, or one that exits first, is
    stopped and reported as name."""
    popen.setdefault("stdout", subprocess.DEVNULL)
    popen.setdefault("stderr", subprocess.DEVNULL)
    proc = subprocess.Popen(args, **popen)
    deadline = time.time() + limit
    while time.time() < deadline:
        if proc.poll() is not None:
            raise AssertionError(f"{name} exited at start ({proc.returncode})")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return proc
        except OSError:
            time.sleep(0.2)
    proc.kill()
    proc.wait()
    raise AssertionError(f"{name} did not start within {limit} s")


def curl(*args):
    r = subprocess.run(["curl", "-sS", "-i", "--max-time", "20"] + list(args), capture_output=True)
    if not r.stdout:
        print(r.stderr.decode(), file=sys.stderr)
    return r.stdout.decode()


def curl_reply(*args):
    """(status, body bytes) of one curl call."""
    r = subprocess.run(["curl", "-sS", "--max-time", "20", "-o", "-", "-w", "\n%{http_code}"] + list(args),
                       capture_output=True)
    body, _, status = r.stdout.rpartition(b"\n")
    return int(status or 0), body


class WithDatabase(unittest.TestCase):
    """A fresh database and a working directory for the suite's servers."""

    extra_props = ""

    @classmethod
    def setUpClass(cls):
        cls.db = Database()
        cls.dir = tempfile.TemporaryDirectory()
        cls.prepare(cls.dir.name)
        cls.props = write_props(cls.dir.name, cls.db.url, cls.extra_props)

    @classmethod
    def prepare(cls, directory):
        pass

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()
        cls.db.drop()


def seed(tool_variable, *args):
    r = subprocess.run([os.environ[tool_variable]] + [str(a) for a in args], capture_output=True, text=True,
                       timeout=60, env=clean_env())
    if r.returncode != 0:
        raise AssertionError(f"{tool_variable}: {r.stdout}{r.stderr}")


def make_test_certificate(d):
    """A test CA (d/ca.crt) and a server certificate for localhost and
    127.0.0.1 signed by it; the properties that make the server use it."""

    def openssl(*args):
        subprocess.run(["openssl"] + list(args), cwd=d, check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
            "-subj", "/CN=e2e test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj",
            "/CN=localhost")
    with open(os.path.join(d, "ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-out",
            "server.crt", "-days", "2", "-extfile", "ext.cnf")
    return f"https.certFile = {d}/server.crt\nhttps.keyFile = {d}/server.key\n"


class S3Server:
    """A server over a fresh database, with a filesystem backend under its
    own directory whose region `REGION` is the default virtual region, and
    the administrator's keys. Ready when a signed request is answered by
    more than the start-up's "not initialized". With tls, it serves HTTPS
    with a test certificate (its CA in `ca`); env: the server's environment
    (clean_env's by default); prepare(self), when given, seeds more before
    the server starts; args: more command-line arguments."""

    def __init__(self, region=REGION, tls=False, env=None, prepare=None, args=()):
        self.db = Database()
        self.dir = tempfile.TemporaryDirectory(prefix="e2e-s3-")
        self.ca = None
        extra = ""
        if tls:
            extra = make_test_certificate(self.dir.name)
            self.ca = os.path.join(self.dir.name, "ca.crt")
        self.props = write_props(self.dir.name, self.db.url, extra)
        self.root = os.path.join(self.dir.name, "region")
        os.makedirs(self.root)
        self.key, self.secret, self.region = ADMIN_KEY, ADMIN_SECRET, region
        seed("VORERERO_TEST_IAM_SEED", self.props, "admin", self.key, self.secret)
        seed("VORERERO_TEST_REGION_SEED", self.props, "local-fs", self.root, region)
        if prepare:
            prepare(self)
        self.server = Running(self.props, self.dir.name, env, args)
        self.port = self.server.port
        self.endpoint = f"{'https' if tls else 'http'}://127.0.0.1:{self.port}"
        self._wait_ready()

    def _wait_ready(self):
        deadline = time.time() + 60
        while True:
            status, _, body = self.signed("GET", "/")
            if status != 503 or time.time() > deadline:
                return
            time.sleep(0.2)

    def signed(self, method, path, body=b"", headers=None, key=None, secret=None):
        """(status, headers, body bytes) of one V4-signed request."""
        from botocore.auth import S3SigV4Auth
        from botocore.awsrequest import AWSRequest
        from botocore.credentials import Credentials
        req = AWSRequest(method=method, url=self.endpoint + path, data=body, headers=headers or {})
        S3SigV4Auth(Credentials(key or self.key, secret or self.secret), "s3", self.region).add_auth(req)
        return call(method, self.endpoint + path, body, dict(req.headers.items()), ca=self.ca)

    def admin(self, method, path, body=None):
        """(status, body text) of an admin API request signed by the
        administrator; body: bytes, or a value sent as JSON."""
        data = b"" if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        status, _, reply = self.signed(method, "/vorerero/api/v1" + path, data)
        return status, reply.decode()

    def anonymous(self, method, path, body=None, headers=None):
        return call(method, self.endpoint + path, body, headers, ca=self.ca)

    def env(self, **extra):
        """The environment of a client run with the administrator's keys."""
        if self.ca:
            extra.setdefault("AWS_CA_BUNDLE", self.ca)
        return clean_env(AWS_ACCESS_KEY_ID=self.key, AWS_SECRET_ACCESS_KEY=self.secret,
                         AWS_CONFIG_FILE="/dev/null", AWS_SHARED_CREDENTIALS_FILE="/dev/null",
                         AWS_MAX_ATTEMPTS="1", AWS_DEFAULT_REGION=self.region, **extra)

    def aws(self, *args, timeout=120, binary="aws"):
        return subprocess.run([binary, "--endpoint-url", self.endpoint, "--region", self.region] + list(args),
                              capture_output=True, text=True, timeout=timeout, env=self.env())

    def boto3(self, **config):
        import boto3
        import botocore.config
        cfg = {"signature_version": "s3v4", "retries": {"max_attempts": 1}, "s3": {"addressing_style": "path"}}
        cfg.update(config)
        return boto3.client("s3", endpoint_url=self.endpoint, region_name=self.region, aws_access_key_id=self.key,
                            aws_secret_access_key=self.secret, config=botocore.config.Config(**cfg))

    def s3cmd(self, *args, v2=False, timeout=120):
        host = f"127.0.0.1:{self.port}"
        with tempfile.NamedTemporaryFile("w", suffix=".cfg") as cfg:
            cfg.write(f"[default]\naccess_key = {self.key}\nsecret_key = {self.secret}\nhost_base = {host}\n"
                      f"host_bucket = {host}\nuse_https = False\nsignature_v2 = {v2}\n"
                      f"bucket_location = {self.region}\n")
            cfg.flush()
            return subprocess.run(["s3cmd", "-c", cfg.name] + list(args), capture_output=True, text=True,
                                  timeout=timeout, env=clean_env())

    def rclone(self, *args, timeout=120):
        """rclone with the remote "vr:" on this server."""
        env = clean_env(RCLONE_CONFIG="/dev/null", RCLONE_CONFIG_VR_TYPE="s3", RCLONE_CONFIG_VR_PROVIDER="Other",
                        RCLONE_CONFIG_VR_ENDPOINT=self.endpoint, RCLONE_CONFIG_VR_ACCESS_KEY_ID=self.key,
                        RCLONE_CONFIG_VR_SECRET_ACCESS_KEY=self.secret, RCLONE_CONFIG_VR_REGION=self.region,
                        RCLONE_CONFIG_VR_FORCE_PATH_STYLE="true")
        # rclone refuses a CA bundle setting for its own plain-HTTP transport.
        env.pop("AWS_CA_BUNDLE", None)
        return subprocess.run(["rclone", "--retries", "1", "--low-level-retries", "1"] + list(args),
                              capture_output=True, text=True, timeout=timeout, env=env)

    def stop(self):
        code, out, err = self.server.stop(signal.SIGTERM)
        self.dir.cleanup()
        self.db.drop()
        return code, out, err


class V4Signer:
    """Signature V4 of our own, for the forms client libraries do not send:
    a header signature over any payload hash, and the streaming forms whose
    header signature seeds a chain of chunk signatures, ended in the
    -TRAILER form by the trailer's signature."""

    STREAMING = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"
    STREAMING_TRAILER = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER"
    UNSIGNED_TRAILER = "STREAMING-UNSIGNED-PAYLOAD-TRAILER"

    def __init__(self, s3):
        self.s3 = s3

    def _key(self, date):
        k = ("AWS4" + self.s3.secret).encode()
        for part in (date, self.s3.region, "s3", "aws4_request"):
            k = hmac.new(k, part.encode(), hashlib.sha256).digest()
        return k

    def sign(self, method, path, headers, payload):
        """The headers to send (host left to the connection) with their
        Authorization for payload as x-amz-content-sha256, and the chain's
        state: (headers, (key, amz_date, scope, seed signature))."""
        amz_date = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())
        date = amz_date[:8]
        scope = f"{date}/{self.s3.region}/s3/aws4_request"
        h = {k.lower(): v for k, v in headers.items()}
        h.update({"host": f"127.0.0.1:{self.s3.port}", "x-amz-content-sha256": payload, "x-amz-date": amz_date})
        names = sorted(h)
        path_only, _, query = path.partition("?")
        canonical = "\n".join([method, path_only, query, "".join(f"{n}:{h[n]}\n" for n in names), ";".join(names),
                               payload])
        key = self._key(date)
        to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
        signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
        send = {k: v for k, v in h.items() if k != "host"}
        send["Authorization"] = (f"AWS4-HMAC-SHA256 Credential={self.s3.key}/{scope}, SignedHeaders={';'.join(names)}, "
                                 f"Signature={signature}")
        return send, (key, amz_date, scope, signature)

    @staticmethod
    def chained(chain, previous, algorithm, tail):
        key, amz_date, scope, _ = chain
        to_sign = "\n".join([algorithm, amz_date, scope, previous, tail])
        return hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()

    def streaming_body(self, chain, pieces, trailer=None, corrupt_chunk=None, corrupt_trailer=False):
        """The signed chunks of pieces (the final empty one added), then the
        trailer lines {name: value} and their signature when given."""
        body, previous = b"", chain[3]
        empty = hashlib.sha256(b"").hexdigest()
        for i, piece in enumerate(list(pieces) + [b""]):
            previous = self.chained(chain, previous, "AWS4-HMAC-SHA256-PAYLOAD",
                                    empty + "\n" + hashlib.sha256(piece).hexdigest())
            if i == corrupt_chunk:
                piece = bytes([piece[0] ^ 1]) + piece[1:]
            body += f"{len(piece):x};chunk-signature={previous}\r\n".encode() + piece
            if piece or trailer is None:
                body += b"\r\n"
        if trailer is not None:
            text = "".join(f"{k}:{v}\n" for k, v in trailer.items())
            signature = self.chained(chain, previous, "AWS4-HMAC-SHA256-TRAILER",
                                     hashlib.sha256(text.encode()).hexdigest())
            if corrupt_trailer:
                text = text[:-2] + ("B" if text[-2] == "A" else "A") + "\n"
            body += text.replace("\n", "\r\n").encode() + f"x-amz-trailer-signature:{signature}\r\n\r\n".encode()
        return body

    def put(self, path, payload, chunk=64 * 1024, corrupt_chunk=None, decoded_length=True, trailer=None,
            corrupt_trailer=False, headers=None):
        """A streaming PUT of payload in chunks; with trailer ({name: value})
        the -TRAILER form announcing those names."""
        pieces = [payload[i:i + chunk] for i in range(0, len(payload), chunk)]
        h = {"content-encoding": "aws-chunked"}
        h.update(headers or {})
        if decoded_length:
            h["x-amz-decoded-content-length"] = str(len(payload))
        if trailer is not None:
            h["x-amz-trailer"] = ",".join(trailer)
        # The framing's length is known before its signatures are: each has 64 hex digits.
        probe = self.streaming_body((b"k", "d", "s", "0" * 64), pieces, trailer)
        h["content-length"] = str(len(probe))
        send, chain = self.sign("PUT", path, h, self.STREAMING_TRAILER if trailer is not None else self.STREAMING)
        body = self.streaming_body(chain, pieces, trailer, corrupt_chunk, corrupt_trailer)
        return call("PUT", self.s3.endpoint + path, body, send, ca=self.s3.ca)


def rss_kib(pid):
    """The resident memory of process pid in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def call(method, url, body=None, headers=None, ca=None):
    """(status, headers, body bytes) of one request; error statuses too. ca:
    the CA file an HTTPS server's certificate is checked against."""
    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    context = ssl.create_default_context(cafile=ca) if ca else None
    try:
        with urllib.request.urlopen(req, timeout=30, context=context) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as err:
        return err.code, err.headers, err.read()


class S3TestCase(unittest.TestCase):
    """One S3Server for the class's tests."""

    @classmethod
    def setUpClass(cls):
        cls.s3 = S3Server()

    @classmethod
    def tearDownClass(cls):
        code, out, err = cls.s3.stop()
        if code != 0:
            raise AssertionError(f"server exited {code}: {out}{err}")


def main(*tool_names):
    """Takes the vorerero binary (and the names of further tools, which
    become module attributes of the caller) from the command line, skips
    without PostgreSQL, and runs the tests."""
    global BINARY
    BINARY = os.path.abspath(sys.argv.pop(1))
    caller = sys.modules["__main__"]
    for name in tool_names:
        setattr(caller, name, os.path.abspath(sys.argv.pop(1)))
    if not PG or not PGPORT:
        if os.environ.get("VORERERO_TEST_REQUIRE_PG"):
            sys.exit("VORERERO_TEST_PG is not set")
        print("skipped: no PostgreSQL")
        sys.exit(0)
    unittest.main(module=caller)
