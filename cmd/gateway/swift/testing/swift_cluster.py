#!/usr/bin/env python3
"""A one-node Swift cluster on loopback, with a fake Keystone, for tests.

Usage: swift_cluster.py DATA_DIR READY_FILE

Writes rings of one replica over DATA_DIR/node (a filesystem with user
xattrs, checked first), starts memcached, the account, container, object and proxy servers
(tempauth) and a fake Keystone on free loopback ports, writes READY_FILE
(JSON: ports and URLs) once the proxy answers, and runs until SIGTERM, when
it stops its children by PID. Everything it and its servers say goes to
DATA_DIR/swift.log, the reason it gave up included.

tempauth users: "test:tester" / "testing" (account AUTH_test) and the
reseller admin "admin:admin" / "admin". The fake Keystone (Identity API v2
and v3) knows the user "tester" / "testing" in domain "Default", the project
"proj" (id "proj-id") and the trust "trust-1"; its tokens are the reseller
admin's tempauth tokens, its catalogue names one account per region
(AUTH_<region>). Regions r1, r2 and r3 by default; an auth URL whose path
holds "rackspacecloud.com" gets that provider's six regions. POST
/control/expiry with a number of seconds sets the expiry of later tokens;
GET /control/stats counts the tokens issued.
"""

import datetime
import http.server
import json
import os
import signal
import subprocess
import sys
import threading
import time
import traceback
import urllib.request

# Reserved ports below the ephemeral range: a port from bind(0) may be taken
# by an outgoing connection before the server meant for it binds it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "scripts"))
from free_port import free_port  # noqa: E402

USER, PASSWORD, DOMAIN = "tester", "testing", "Default"
PROJECT, PROJECT_ID, TRUST = "proj", "proj-id", "trust-1"
DEFAULT_REGIONS = ["r1", "r2", "r3"]
PROVIDER_REGIONS = {"rackspacecloud.com": ["DFW", "ORD", "IAD", "LON", "SYD", "HKG"]}
# A loaded machine takes minutes to start the Python servers; the callers
# wait a minute longer than this.
START_SECONDS = 180


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


SERVER_CONF = """[DEFAULT]
bind_ip = 127.0.0.1
bind_port = {port}
devices = {devices}
mount_check = false
swift_dir = {etc}
workers = 0
log_level = WARNING
# The servers refuse writes below 1 % of free disk by default: a shared
# machine's disk may be that full while a test's few MiB still fit.
fallocate_reserve = 0

[pipeline:main]
pipeline = {kind}-server

[app:{kind}-server]
use = egg:swift#{kind}

[{kind}-replicator]
[{kind}-auditor]
[{kind}-updater]
"""

PROXY_CONF = """[DEFAULT]
bind_ip = 127.0.0.1
bind_port = {port}
swift_dir = {etc}
workers = 0
log_level = WARNING

[pipeline:main]
pipeline = catch_errors gatekeeper healthcheck proxy-logging cache listing_formats tempauth copy dlo slo proxy-logging proxy-server

[app:proxy-server]
use = egg:swift#proxy
account_autocreate = true
allow_account_management = true

[filter:tempauth]
use = egg:swift#tempauth
reseller_prefix = AUTH
token_life = 86400
user_admin_admin = admin .admin .reseller_admin
user_test_tester = testing .admin

[filter:cache]
use = egg:swift#memcache
memcache_servers = 127.0.0.1:{memcached}

[filter:catch_errors]
use = egg:swift#catch_errors
[filter:gatekeeper]
use = egg:swift#gatekeeper
[filter:healthcheck]
use = egg:swift#healthcheck
[filter:proxy-logging]
use = egg:swift#proxy_logging
[filter:listing_formats]
use = egg:swift#listing_formats
[filter:copy]
use = egg:swift#copy
[filter:dlo]
use = egg:swift#dlo
[filter:slo]
use = egg:swift#slo
"""


class Keystone:
    def __init__(self, proxy_url):
        self.proxy_url = proxy_url
        self.expiry = 3600.0
        self.issued = 0
        self.lock = threading.Lock()
        self.admin_token = None

    def storage_token(self):
        with self.lock:
            if self.admin_token is None:
                req = urllib.request.Request(self.proxy_url + "/auth/v1.0",
                                             headers={"X-Auth-User": "admin:admin", "X-Auth-Key": "admin"})
                with urllib.request.urlopen(req, timeout=10) as resp:
                    self.admin_token = resp.headers["X-Auth-Token"]
            self.issued += 1
            return self.admin_token, self.expiry

    def regions(self, path):
        for domain, regions in PROVIDER_REGIONS.items():
            if domain in path:
                return regions
        return DEFAULT_REGIONS

    def endpoint(self, region):
        return "%s/v1/AUTH_%s" % (self.proxy_url, region)


def expires_text(seconds):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds)
    return t.strftime("%Y-%m-%dT%H:%M:%S.000000Z")


def make_handler(ks):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, status, body, headers=()):
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            for k, v in headers:
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(data)

        def body(self):
            n = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(n) if n else b""
            try:
                return json.loads(raw or b"{}")
            except ValueError:
                return None

        def do_GET(self):
            if self.path.endswith("/control/stats"):
                return self.reply(200, {"tokens": ks.issued})
            self.reply(404, {"error": "not found"})

        def do_POST(self):
            doc = self.body()
            if self.path.endswith("/control/expiry"):
                ks.expiry = float(doc)
                return self.reply(200, {})
            if doc is None or not isinstance(doc, dict):
                return self.reply(400, {"error": "bad request"})
            if self.path.endswith("/v2.0/tokens") or self.path.endswith("/v2/tokens"):
                return self.v2(doc.get("auth") or {})
            if self.path.endswith("/v3/auth/tokens"):
                return self.v3(doc.get("auth") or {})
            self.reply(404, {"error": "not found"})

        def denied(self):
            self.reply(401, {"error": {"code": 401, "title": "Unauthorized"}})

        def v2(self, auth):
            creds = auth.get("passwordCredentials") or {}
            if creds.get("username") != USER or creds.get("password") != PASSWORD:
                return self.denied()
            if auth.get("tenantId") not in (None, PROJECT_ID) or auth.get("tenantName") not in (None, PROJECT):
                return self.denied()
            token, expiry = ks.storage_token()
            endpoints = [{"region": r, "publicURL": ks.endpoint(r)} for r in ks.regions(self.path)]
            self.reply(200, {"access": {
                "token": {"id": token, "expires": expires_text(expiry)},
                "serviceCatalog": [{"type": "object-store", "name": "swift", "endpoints": endpoints}]}})

        def v3(self, auth):
            user = ((auth.get("identity") or {}).get("password") or {}).get("user") or {}
            if user.get("name") != USER or user.get("password") != PASSWORD:
                return self.denied()
            if (user.get("domain") or {}).get("name") != DOMAIN:
                return self.denied()
            scope = auth.get("scope") or {}
            if "OS-TRUST:trust" in scope:
                if scope["OS-TRUST:trust"].get("id") != TRUST:
                    return self.denied()
            elif "project" in scope:
                p = scope["project"]
                if "id" in p:
                    if p["id"] != PROJECT_ID:
                        return self.denied()
                elif p.get("name") != PROJECT or (p.get("domain") or {}).get("name") != DOMAIN:
                    return self.denied()
            token, expiry = ks.storage_token()
            endpoints = [{"interface": "public", "region": r, "region_id": r, "url": ks.endpoint(r)}
                         for r in ks.regions(self.path)]
            self.reply(201, {"token": {"expires_at": expires_text(expiry),
                                       "catalog": [{"type": "object-store", "endpoints": endpoints}]}},
                       headers=[("X-Subject-Token", token)])

    return Handler


class StartError(Exception):
    pass


def check_xattrs(directory):
    """The object server stores metadata in user xattrs: without them every
    object write fails, long after the cluster looked ready."""
    probe = os.path.join(directory, ".xattr-probe")
    write(probe, "")
    try:
        os.setxattr(probe, "user.vorerero.probe", b"1")
    except OSError as e:
        raise StartError("%s has no user xattrs (%s): the object server needs them" % (directory, e))
    finally:
        os.unlink(probe)


def wait_for(what, attempt, children, deadline):
    """Retries attempt() until it raises no OSError; a child's exit or the
    deadline ends the wait with the reason."""
    while True:
        try:
            return attempt()
        except OSError as e:
            last = e
        for name, p in children:
            if p.poll() is not None:
                raise StartError("%s exited with status %s while waiting for %s" % (name, p.returncode, what))
        if time.time() > deadline:
            raise StartError("no %s within %d s; last error: %s" % (what, START_SECONDS, last))
        time.sleep(0.2)


def main():
    data, ready = os.path.abspath(sys.argv[1]), sys.argv[2]
    etc, devices = os.path.join(data, "etc"), os.path.join(data, "node")
    os.makedirs(etc, exist_ok=True)
    os.makedirs(os.path.join(devices, "d1"), exist_ok=True)
    log = open(os.path.join(data, "swift.log"), "ab", buffering=0)

    def say(text):
        log.write(("%s swift_cluster: %s\n" % (time.strftime("%H:%M:%S"), text)).encode())

    children = []

    def stop(status=0):
        for _, p in reversed(children):
            if p.poll() is None:
                p.terminate()
        for _, p in children:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        os._exit(status)

    signal.signal(signal.SIGTERM, lambda *_: stop())
    signal.signal(signal.SIGINT, lambda *_: stop())
    try:
        info = start(etc, devices, log, children, say)
    except Exception as e:  # noqa: BLE001 -- every cause of a failed start is reported the same way
        say("cannot start: %s" % (e if isinstance(e, StartError) else traceback.format_exc()))
        stop(1)
    say("ready: %s" % json.dumps(info))
    write(ready + ".tmp", json.dumps(info))
    os.rename(ready + ".tmp", ready)
    while True:
        signal.pause()


def start(etc, devices, log, children, say):
    check_xattrs(os.path.join(devices, "d1"))
    ports = {k: free_port() for k in ("memcached", "account", "container", "object", "proxy", "keystone")}
    quiet = {"stdout": log, "stderr": log, "stdin": subprocess.DEVNULL}
    builder_out = dict(quiet, stdout=subprocess.DEVNULL)
    for kind in ("account", "container", "object"):
        builder = os.path.join(etc, kind + ".builder")
        subprocess.run(["swift-ring-builder", builder, "create", "4", "1", "1"], check=True, **builder_out)
        subprocess.run(["swift-ring-builder", builder, "add",
                        "r1z1-127.0.0.1:%d/d1" % ports[kind], "100"], check=True, **builder_out)
        # Exits 1 for the warning that one device cannot be balanced further.
        subprocess.run(["swift-ring-builder", builder, "rebalance"], check=False, **builder_out)
        if not os.path.exists(os.path.join(etc, kind + ".ring.gz")):
            raise StartError("swift-ring-builder wrote no %s ring" % kind)
        write(os.path.join(etc, kind + "-server.conf"),
              SERVER_CONF.format(port=ports[kind], devices=devices, etc=etc, kind=kind))
    write(os.path.join(etc, "proxy-server.conf"),
          PROXY_CONF.format(port=ports["proxy"], etc=etc, memcached=ports["memcached"]))
    say("ports %s" % json.dumps(ports))

    mc = ["memcached", "-l", "127.0.0.1", "-p", str(ports["memcached"]), "-U", "0", "-m", "64"]
    if os.geteuid() == 0:
        mc += ["-u", "root"]
    children.append(("memcached", subprocess.Popen(mc, **quiet)))
    for kind in ("account", "container", "object", "proxy"):
        # -v: the servers' warnings go to the log, not to a syslog that may not be there.
        children.append(("swift-%s-server" % kind,
                         subprocess.Popen(["swift-%s-server" % kind, os.path.join(etc, kind + "-server.conf"), "-v"],
                                          **quiet)))
    proxy_url = "http://127.0.0.1:%d" % ports["proxy"]
    deadline = time.time() + START_SECONDS

    def healthcheck():
        urllib.request.urlopen(proxy_url + "/healthcheck", timeout=2).close()

    wait_for("proxy healthcheck", healthcheck, children, deadline)

    # The proxy answers before the storage servers do (and tempauth needs
    # memcached): wait until a token is had and a container made and removed.
    def warm_up():
        req = urllib.request.Request(proxy_url + "/auth/v1.0",
                                     headers={"X-Auth-User": "test:tester", "X-Auth-Key": "testing"})
        with urllib.request.urlopen(req, timeout=5) as resp:
            url, token = resp.headers["X-Storage-Url"], resp.headers["X-Auth-Token"]
        for method in ("PUT", "DELETE"):
            req = urllib.request.Request(url + "/warm-up", method=method, headers={"X-Auth-Token": token})
            urllib.request.urlopen(req, timeout=5).close()

    wait_for("container write", warm_up, children, deadline)
    ks = Keystone(proxy_url)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", ports["keystone"]), make_handler(ks))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return dict(ports, proxy_url=proxy_url, auth_v1=proxy_url + "/auth/v1.0",
                keystone_url="http://127.0.0.1:%d" % ports["keystone"])


if __name__ == "__main__":
    main()
