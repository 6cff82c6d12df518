#!/usr/bin/env python3
"""A stand-in Vault server (Python standard library only) speaking Vault's
HTTP API for the paths this system uses: AppRole login, token renew-self
and revoke-self, a version-1 key/value engine at "vorerero/" and a transit
engine at a chosen mount. Tests start it on loopback:

    fake_vault.py --port 0 [--transit-mount transit] [--cert C --key K]

It prints "PORT <n>" once listening. Tests steer it through /_fake/...:
  POST /_fake/config   merge switches (see SWITCHES) and settings
  GET  /_fake/requests the requests so far: method, path, token, namespace
  POST /_fake/reset    forget requests
  POST /_fake/kv       {"path": p, "data": {...}} stores a raw secret

Transit ciphertexts are "vault:v<N>:" + base64 of nonce, ciphertext and
tag under an HMAC-SHA256 construction (the standard library has no AES);
derived keys bind the context, others ignore it.
"""
import argparse
import base64
import hashlib
import hmac
import json
import secrets
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit, parse_qs

SWITCHES = {
    "role_id": "role", "secret_id": "secret",
    "token_ttl": 60, "token_max_ttl": 0, "renewable": True,  # max 0: none
    "login_refused": False,       # 400 invalid role or secret ID
    "login_empty": False,         # 204, no reply
    "login_no_auth": False,       # 200 without "auth"
    "fail_paths": [],             # path prefixes answered with 500
    "datakey_omit": None,         # "plaintext" or "ciphertext" left out
    "datakey_bytes": 32,          # size of generated data keys
    "decrypt_omit_plaintext": False,
    "plaintext_not_base64": False,
    "list_keys": None,            # transit key list: "not_list" or "non_string"
    "kv_list": None,              # key/value list: "not_list" or "non_string"
    "version_map": {},            # key name -> "not_map" | "string" | "float"
    "login_token": None,          # client_token sent by logins instead of a new token
    "lease_duration": None,       # lease_duration sent by logins and renewals instead of the TTL
    "not_found_paths": [],        # path prefixes answered with 404 and an error
    "reply_bytes": 0,             # when set, every /v1/ reply is a JSON string padded to this size
    "raw_reply": None,            # [code, body text]: every /v1/ request is answered so
    "redirect_to": "",            # when set, every /v1/ request is answered 307 to this URL
}

lock = threading.Lock()
state = {"cfg": dict(SWITCHES), "tokens": {}, "kv": {}, "transit": {}, "requests": []}


def now():
    return time.time()


def stream_xor(key, nonce, data):
    out = bytearray()
    counter = 0
    while len(out) < len(data):
        out += hmac.new(key, b"enc" + nonce + counter.to_bytes(8, "big"), hashlib.sha256).digest()
        counter += 1
    return bytes(a ^ b for a, b in zip(data, out))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body=None):
        raw = b"" if body is None else json.dumps(body).encode()
        self.send_response(code)
        if raw:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(raw)))
        self.end_headers()
        self.wfile.write(raw)

    def huge(self, n):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(n))
        self.end_headers()
        chunk = b"x" * 65536
        self.wfile.write(b'"')
        left = n - 2
        try:
            while left > 0:
                self.wfile.write(chunk[:min(left, len(chunk))])
                left -= len(chunk)
            self.wfile.write(b'"')
        except (BrokenPipeError, ConnectionResetError):
            pass

    def error(self, code, *msgs):
        self.reply(code, {"errors": list(msgs)})

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        return json.loads(raw) if raw else {}

    def do_GET(self):
        self.handle_any("GET")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_POST(self):
        self.handle_any("POST")

    def do_DELETE(self):
        self.handle_any("DELETE")

    def do_LIST(self):
        self.handle_any("LIST")

    def handle_any(self, method):
        u = urlsplit(self.path)
        try:
            data = self.body() if method in ("PUT", "POST") else {}
        except ValueError:
            return self.error(400, "failed to parse JSON input")
        if u.path.startswith("/_fake/"):
            return self.control(u.path[len("/_fake/"):], data)
        if method == "GET" and parse_qs(u.query).get("list") == ["true"]:
            method = "LIST"
        if not u.path.startswith("/v1/"):
            return self.error(404)
        path = u.path[len("/v1/"):]
        token = self.headers.get("X-Vault-Token", "")
        with lock:
            state["requests"].append({"method": method, "path": path, "token": token,
                                      "namespace": self.headers.get("X-Vault-Namespace", "")})
            cfg = state["cfg"]
            if any(path.startswith(p) for p in cfg["fail_paths"]):
                return self.error(500, "internal error")
            if any(path.startswith(p) for p in cfg["not_found_paths"]):
                return self.error(404, "no handler for route")
            if cfg["raw_reply"]:
                code, text = cfg["raw_reply"]
                raw = text.encode()
                self.send_response(code)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(raw)))
                self.end_headers()
                self.wfile.write(raw)
                return
            if cfg["redirect_to"]:
                self.send_response(307)
                self.send_header("Location", cfg["redirect_to"])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if cfg["reply_bytes"]:
                return self.huge(cfg["reply_bytes"])
            if path == "auth/approle/login" and method in ("PUT", "POST"):
                return self.login(cfg, data)
            tok = state["tokens"].get(token)
            if tok is None or tok["revoked"] or (tok["expires"] and tok["expires"] <= now()):
                return self.error(403, "permission denied")
            if path == "auth/token/renew-self":
                return self.renew(cfg, tok, data)
            if path == "auth/token/revoke-self":
                tok["revoked"] = True
                return self.reply(204)
            if path.startswith("vorerero/"):
                return self.kv(method, path, data)
            mount = cfg["transit_mount"].strip("/") + "/"
            if path.startswith(mount):
                return self.transit(cfg, method, path[len(mount):], data)
            return self.error(404)

    def control(self, what, data):
        with lock:
            if what == "config":
                state["cfg"].update(data)
                return self.reply(200, state["cfg"])
            if what == "requests":
                return self.reply(200, state["requests"])
            if what == "reset":
                state["requests"].clear()
                return self.reply(204)
            if what == "kv":
                state["kv"][data["path"]] = data["data"]
                return self.reply(204)
            if what == "token":  # a token made outside any login (VAULT_TOKEN)
                state["tokens"][data["token"]] = {"expires": 0, "max": 0, "renewable": False, "revoked": False}
                return self.reply(204)
        return self.error(404)

    def login(self, cfg, data):
        if cfg["login_empty"]:
            return self.reply(204)
        if cfg["login_no_auth"]:
            return self.reply(200, {"data": {}})
        if cfg["login_refused"] or data.get("role_id") != cfg["role_id"] or data.get("secret_id") != cfg["secret_id"]:
            return self.error(400, "invalid role or secret ID")
        token = "hvs." + secrets.token_urlsafe(18)
        ttl = cfg["token_ttl"]
        t = now()
        state["tokens"][token] = {"expires": t + ttl if ttl else 0, "max": t + cfg["token_max_ttl"] if cfg["token_max_ttl"] else 0,
                                  "renewable": cfg["renewable"], "revoked": False, "ttl": ttl}
        lease = cfg["lease_duration"] if cfg["lease_duration"] is not None else int(ttl)
        if cfg["login_token"] is not None:
            token = cfg["login_token"]
        return self.reply(200, {"auth": {"client_token": token, "lease_duration": lease,
                                         "renewable": cfg["renewable"], "policies": ["default"]}})

    def renew(self, cfg, tok, data):
        if not tok["renewable"]:
            return self.error(400, "lease is not renewable")
        inc = data.get("increment") or tok["ttl"]
        t = now()
        end = t + inc
        if tok["max"]:
            end = min(end, tok["max"])
        tok["expires"] = end
        lease = cfg["lease_duration"] if cfg["lease_duration"] is not None else int(end - t)
        return self.reply(200, {"auth": {"client_token": "", "lease_duration": lease,
                                         "renewable": tok["renewable"]}})

    def kv(self, method, path, data):
        kv = state["kv"]
        if method == "GET":
            if path not in kv:
                return self.error(404)
            return self.reply(200, {"data": kv[path], "lease_duration": 2764800, "renewable": False})
        if method in ("PUT", "POST"):
            kv[path] = data
            return self.reply(204)
        if method == "DELETE":
            kv.pop(path, None)
            return self.reply(204)
        if method == "LIST":
            mode = state["cfg"]["kv_list"]
            if mode == "not_list":
                return self.reply(200, {"data": {"keys": {"a": 1}}})
            if mode == "non_string":
                return self.reply(200, {"data": {"keys": ["a", 2]}})
            prefix = path.rstrip("/") + "/"
            names = []
            for k in sorted(kv):
                if k.startswith(prefix):
                    rest = k[len(prefix):]
                    name = rest.split("/", 1)[0] + ("/" if "/" in rest else "")
                    if name not in names:
                        names.append(name)
            if not names:
                return self.error(404)
            return self.reply(200, {"data": {"keys": names}})
        return self.error(405)

    def transit(self, cfg, method, path, data):
        keys = state["transit"]
        parts = path.split("/")
        if parts[0] == "keys" and len(parts) == 1 and method == "LIST":
            mode = cfg["list_keys"]
            if mode == "not_list":
                return self.reply(200, {"data": {"keys": "k1"}})
            if mode == "non_string":
                return self.reply(200, {"data": {"keys": [1]}})
            if not keys:
                return self.error(404)
            return self.reply(200, {"data": {"keys": sorted(keys)}})
        if parts[0] == "keys" and len(parts) == 2:
            name = parts[1]
            if method in ("PUT", "POST"):
                keys.setdefault(name, {"derived": bool(data.get("derived")), "versions": {}})
                if not keys[name]["versions"]:
                    keys[name]["versions"][1] = (secrets.token_bytes(32), int(now()))
                return self.reply(204)
            if method == "GET":
                if name not in keys:
                    return self.error(404)
                mode = cfg["version_map"].get(name)
                vers = {str(v): c for v, (_, c) in keys[name]["versions"].items()}
                if mode == "not_map":
                    vers = [1]
                elif mode == "string":
                    vers = {"1": "yesterday"}
                elif mode == "float":
                    vers = {"1": 1.5}
                return self.reply(200, {"data": {"name": name, "type": "aes256-gcm96", "derived": keys[name]["derived"],
                                                 "latest_version": max(keys[name]["versions"]), "keys": vers}})
        if len(parts) == 3 and parts[0] == "keys" and parts[2] == "rotate":
            if parts[1] not in keys:
                return self.error(400, "key not found")
            v = keys[parts[1]]["versions"]
            v[max(v) + 1] = (secrets.token_bytes(32), int(now()))
            return self.reply(200, {"data": {"name": parts[1], "latest_version": max(v)}})
        if len(parts) == 3 and parts[:2] == ["datakey", "plaintext"]:
            return self.datakey(cfg, parts[2], data)
        if len(parts) == 2 and parts[0] == "decrypt":
            return self.decrypt(cfg, parts[1], data)
        return self.error(404)

    def key_for(self, name, version, context):
        k = state["transit"][name]
        raw = k["versions"][version][0]
        if k["derived"]:
            if not context:
                return None, "missing 'context' for key derivation; the key was created using a derived key"
            raw = hmac.new(raw, context, hashlib.sha256).digest()
        return raw, None

    def datakey(self, cfg, name, data):
        if name not in state["transit"]:
            return self.error(400, "encryption key not found")
        if data.get("bits", 256) not in (128, 256, 512):
            return self.error(400, "invalid bits value")
        ctx = base64.b64decode(data.get("context", "") or "")
        version = max(state["transit"][name]["versions"])
        key, err = self.key_for(name, version, ctx)
        if err:
            return self.error(400, err)
        plain = secrets.token_bytes(cfg["datakey_bytes"])
        nonce = secrets.token_bytes(16)
        ct = stream_xor(key, nonce, plain)
        tag = hmac.new(key, b"tag" + nonce + ct, hashlib.sha256).digest()
        out = {"plaintext": base64.b64encode(plain).decode(),
               "ciphertext": f"vault:v{version}:" + base64.b64encode(nonce + ct + tag).decode(), "key_version": version}
        if cfg["plaintext_not_base64"]:
            out["plaintext"] = "%%%not base64%%%"
        if cfg["datakey_omit"]:
            out.pop(cfg["datakey_omit"], None)
        return self.reply(200, {"data": out})

    def decrypt(self, cfg, name, data):
        if name not in state["transit"]:
            return self.error(400, "encryption key not found")
        c = data.get("ciphertext", "")
        try:
            _, v, b = c.split(":", 2)
            version = int(v[1:])
            raw = base64.b64decode(b)
            ctx = base64.b64decode(data.get("context", "") or "")
        except ValueError:
            return self.error(400, "invalid ciphertext: no prefix")
        if version not in state["transit"][name]["versions"]:
            return self.error(400, "invalid key version")
        key, err = self.key_for(name, version, ctx)
        if err:
            return self.error(400, err)
        nonce, ct, tag = raw[:16], raw[16:-32], raw[-32:]
        if not hmac.compare_digest(tag, hmac.new(key, b"tag" + nonce + ct, hashlib.sha256).digest()):
            return self.error(400, "cipher: message authentication failed")
        if cfg["decrypt_omit_plaintext"]:
            return self.reply(200, {"data": {}})
        return self.reply(200, {"data": {"plaintext": base64.b64encode(stream_xor(key, nonce, ct)).decode()}})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--transit-mount", default="transit")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    a = ap.parse_args()
    state["cfg"]["transit_mount"] = a.transit_mount
    srv = ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    srv.daemon_threads = True
    if a.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(a.cert, a.key)
        srv.socket = tls.wrap_socket(srv.socket, server_side=True)
    print(f"PORT {srv.server_address[1]}", flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
