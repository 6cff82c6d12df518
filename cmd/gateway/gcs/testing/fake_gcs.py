#!/usr/bin/env python3
"""A fake of the Cloud Storage JSON API for tests, on one loopback port.

It serves the calls the gateway makes: the OAuth2 JWT-bearer token grant
(RS256 checked against the test's public key, short-lived tokens), buckets,
objects (multipart and resumable uploads, media downloads with ranges),
listings with the service's page tokens, rewrite, compose (at most 32
sources, by reference: no bytes are copied) and bucket ACLs. Errors carry
the service's reasons.

Test-only endpoints under /_fake/: GET stats (counters), GET objects (the
sizes of every object outside the gateway's records), GET tokens (every
token issued), POST faults (a
JSON list of {"method", "path", "status", "reason", "message", "times"}:
matching requests fail; {"tamper": true, "object", "rival", "times"} fakes
a CRC32C mismatch in an upload's reply; {"stuck": true, "times"} answers a
listing's page token with an empty page and that same token;
{"session_host": H, "times"} puts a resumable session on host H;
{"hold": PREFIX, "times"} keeps a listing under PREFIX waiting and
{"hold_compose": NAME, "times"} a composition into NAME before it reads its
sources, each counted as "held" in the stats, until POST release), POST
release, POST reset.

Usage: fake_gcs.py --port P --project ID --email E --rsa-n HEX --rsa-e HEX
       [--token-lifetime SECONDS]
"""

import argparse
import base64
import ctypes
import hashlib
import json
import os
import secrets
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# --- CRC-32C --------------------------------------------------------------

_POLY = 0x82F63B78
_TABLE = []
for _i in range(256):
    _c = _i
    for _ in range(8):
        _c = (_c >> 1) ^ _POLY if _c & 1 else _c >> 1
    _TABLE.append(_c)

try:
    _isal = ctypes.CDLL("libisal.so.2")
    _isal.crc32_iscsi.restype = ctypes.c_uint
    _isal.crc32_iscsi.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_uint]
except OSError:
    _isal = None


def crc32c(data, crc=0):
    if _isal is not None:
        view = memoryview(data)
        step = 1 << 30
        for at in range(0, len(view), step):
            chunk = bytes(view[at:at + step]) if len(view) > step else data
            crc = _isal.crc32_iscsi(chunk, len(chunk), crc ^ 0xFFFFFFFF) ^ 0xFFFFFFFF
        return crc
    crc ^= 0xFFFFFFFF
    for b in data:
        crc = _TABLE[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


def _gf2_times(mat, vec):
    s = 0
    i = 0
    while vec:
        if vec & 1:
            s ^= mat[i]
        vec >>= 1
        i += 1
    return s


def _gf2_square(mat):
    return [_gf2_times(mat, mat[n]) for n in range(32)]


def crc32c_combine(crc1, crc2, len2):
    """The CRC of A+B from the CRCs of A and B and the length of B."""
    if len2 == 0:
        return crc1
    odd = [_POLY] + [1 << n for n in range(31)]
    even = _gf2_square(odd)
    odd = _gf2_square(even)
    while True:
        even = _gf2_square(odd)
        if len2 & 1:
            crc1 = _gf2_times(even, crc1)
        len2 >>= 1
        if not len2:
            break
        odd = _gf2_square(even)
        if len2 & 1:
            crc1 = _gf2_times(odd, crc1)
        len2 >>= 1
        if not len2:
            break
    return crc1 ^ crc2


# --- page tokens ----------------------------------------------------------


def page_token(name):
    raw = name.encode()
    n = len(raw)
    out = bytearray([0x0A])
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return base64.b64encode(bytes(out) + raw).decode()


def token_name(token):
    raw = base64.b64decode(token, validate=True)
    if not raw or raw[0] != 0x0A:
        raise ValueError("not a page token")
    n = shift = 0
    i = 1
    while True:
        b = raw[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            break
    if len(raw) - i != n:
        raise ValueError("page token length")
    return raw[i:].decode()


# --- state ----------------------------------------------------------------


def rfc3339(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % int((t % 1) * 1000)


class Obj:
    def __init__(self, bucket, name, segments, size, crc, attrs):
        self.bucket = bucket
        self.name = name
        self.segments = segments  # list of bytes, shared with other objects
        self.size = size
        self.crc = crc
        self.attrs = attrs
        self.created = self.updated = time.time()
        self.generation = time.time_ns()

    def resource(self):
        r = {
            "kind": "storage#object",
            "bucket": self.bucket,
            "name": self.name,
            "generation": str(self.generation),
            "size": str(self.size),
            "timeCreated": rfc3339(self.created),
            "updated": rfc3339(self.updated),
            "crc32c": base64.b64encode(self.crc.to_bytes(4, "big")).decode(),
        }
        for k in ("contentType", "contentEncoding", "cacheControl", "contentDisposition", "contentLanguage"):
            if self.attrs.get(k):
                r[k] = self.attrs[k]
        if self.attrs.get("metadata"):
            r["metadata"] = dict(self.attrs["metadata"])
        return r

    def read(self, start, end):
        """Yields the bytes start..end-1."""
        at = 0
        for seg in self.segments:
            lo, hi = at, at + len(seg)
            at = hi
            if hi <= start or lo >= end:
                continue
            a = max(start, lo) - lo
            b = min(end, hi) - lo
            yield memoryview(seg)[a:b]


class State:
    def __init__(self, project, email, n, e, lifetime):
        self.project = project
        self.email = email
        self.n = n
        self.e = e
        self.lifetime = lifetime
        self.lock = threading.Lock()
        self.reset()

    def dedup(self, data):
        """The stored bytes equal to data, so parts sent again and again
        (the many-part tests) cost their memory once."""
        if len(data) < (1 << 20):
            return data
        key = (len(data), crc32c(data))
        with self.lock:
            kept = self.blobs.get(key)
            if kept is not None and kept == data:
                return kept
            self.blobs[key] = data
        return data

    def reset(self):
        self.blobs = {}
        self.buckets = {}  # name -> {"created", "location", "objects": {}, "acl": {}}
        self.tokens = {}  # token -> expiry
        self.sessions = {}  # upload id -> {"bucket", "attrs", "name", "chunks", "size"}
        self.faults = []
        self.release = threading.Event()
        self.stats = {"held": 0, "tokens_issued": 0, "requests": 0, "compose": 0, "rewrite": 0,
                      "uploads_multipart": 0, "uploads_resumable": 0, "chunks": 0,
                      "expired_token_refused": 0, "bucket_gets": 0}


STATE = None
SHA256_PREFIX = bytes.fromhex("3031300d060960864801650304020105000420")


def verify_rs256(signing_input, sig):
    k = (STATE.n.bit_length() + 7) // 8
    if len(sig) != k:
        return False
    m = pow(int.from_bytes(sig, "big"), STATE.e, STATE.n).to_bytes(k, "big")
    digest = SHA256_PREFIX + hashlib.sha256(signing_input).digest()
    expected = b"\x00\x01" + b"\xff" * (k - 3 - len(digest)) + b"\x00" + digest
    return secrets.compare_digest(m, expected)


def b64url(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


class ApiError(Exception):
    def __init__(self, code, reason, message):
        super().__init__(message)
        self.code = code
        self.reason = reason
        self.message = message


def wait_if_held(kind, matches):
    """Keeps a request that a fault of this kind matches waiting until POST
    release, counted as "held"."""
    held = False
    with STATE.lock:
        for f in STATE.faults:
            if kind in f and matches(f[kind]) and f.get("times", 1) > 0:
                f["times"] = f.get("times", 1) - 1
                STATE.stats["held"] += 1
                held = True
        release = STATE.release
    if held:
        release.wait(60)


def not_found(what):
    return ApiError(404, "notFound", "No such object: " + what if "/" in what else "Not Found")


def list_entries(names, prefix, delimiter):
    """Sorted (key, is_prefix) after prefix roll-up."""
    out = {}
    for name in names:
        if not name.startswith(prefix):
            continue
        rest = name[len(prefix):]
        if delimiter and delimiter in rest:
            p = prefix + rest[:rest.index(delimiter) + len(delimiter)]
            out[p] = True
        else:
            out[name] = False
    return sorted(out.items(), key=lambda kv: kv[0].encode())


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    # --- plumbing ---

    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            parts = []
            while True:
                line = self.rfile.readline()
                size = int(line.split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                parts.append(self.rfile.read(size))
                self.rfile.readline()
            return b"".join(parts)
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send_json(self, code, obj, headers=None):
        data = json.dumps(obj).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json; charset=UTF-8")
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def send_empty(self, code, headers=None):
        self.send_response(code)
        self.send_header("Content-Length", "0")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()

    def send_error_reply(self, e):
        self.send_json(e.code, {"error": {"code": e.code, "message": e.message,
                                          "errors": [{"domain": "global", "reason": e.reason, "message": e.message}]}})

    def handle_any(self, method):
        url = urllib.parse.urlsplit(self.path)
        raw_path = url.path
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        body = b""
        try:
            if method in ("POST", "PUT"):
                body = self.body()
            if raw_path.startswith("/_fake/"):
                return self.fake_endpoint(method, raw_path, body)
            if raw_path == "/token":
                return self.token(body)
            with STATE.lock:
                STATE.stats["requests"] += 1
                for f in STATE.faults:
                    if f.get("tamper") or f.get("stuck") or f.get("session_host") or "hold" in f or "hold_compose" in f:
                        continue
                    if f.get("method", method) == method and f.get("path", "") in raw_path and f.get("times", 1) > 0:
                        f["times"] = f.get("times", 1) - 1
                        raise ApiError(f.get("status", 503), f.get("reason", "backendError"),
                                       f.get("message", "injected fault"))
            anonymous = not self.authorised()
            segs = [urllib.parse.unquote(s) for s in raw_path.split("/")]
            return self.route(method, segs, query, body, anonymous)
        except ApiError as e:
            self.send_error_reply(e)
        except (ValueError, KeyError, json.JSONDecodeError) as e:
            self.send_error_reply(ApiError(400, "invalid", "Invalid request: %s" % e))

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_DELETE(self):
        self.handle_any("DELETE")

    def authorised(self):
        auth = self.headers.get("Authorization", "")
        if not auth:
            return False
        if not auth.startswith("Bearer "):
            raise ApiError(401, "authError", "Invalid Credentials")
        with STATE.lock:
            expiry = STATE.tokens.get(auth[7:])
            if expiry is None or expiry < time.time():
                if expiry is not None:
                    STATE.stats["expired_token_refused"] += 1
                raise ApiError(401, "authError", "Invalid Credentials")
        return True

    # --- test endpoints ---

    def fake_endpoint(self, method, path, body):
        with STATE.lock:
            if path == "/_fake/stats":
                return self.send_json(200, dict(STATE.stats))
            if path == "/_fake/objects":
                # Every object outside the gateway's records: bucket -> name -> size.
                return self.send_json(200, {bn: {n: o.size for n, o in b["objects"].items()
                                                 if not n.startswith("vorerero.sys.tmp/")}
                                            for bn, b in STATE.buckets.items()})
            if path == "/_fake/tokens":
                return self.send_json(200, sorted(STATE.tokens))
            if path == "/_fake/faults" and method == "POST":
                STATE.faults = json.loads(body or b"[]")
                STATE.release = threading.Event()
                return self.send_empty(204)
            if path == "/_fake/release" and method == "POST":
                STATE.release.set()
                return self.send_empty(204)
            if path == "/_fake/reset" and method == "POST":
                STATE.reset()
                return self.send_empty(204)
        raise ApiError(404, "notFound", "no such test endpoint")

    # --- OAuth2 ---

    def token(self, body):
        form = dict(urllib.parse.parse_qsl(body.decode()))
        if form.get("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer":
            return self.send_json(400, {"error": "unsupported_grant_type"})
        try:
            head, claims, sig = form["assertion"].split(".")
            header = json.loads(b64url(head))
            payload = json.loads(b64url(claims))
            ok = header.get("alg") == "RS256" and verify_rs256((head + "." + claims).encode(), b64url(sig))
        except (KeyError, ValueError):
            ok = False
        now = time.time()
        if not ok or payload.get("iss") != STATE.email or payload.get("exp", 0) < now or \
                "devstorage.full_control" not in payload.get("scope", ""):
            return self.send_json(400, {"error": "invalid_grant", "error_description": "Invalid JWT Signature."})
        tok = secrets.token_hex(16)
        with STATE.lock:
            STATE.tokens[tok] = now + STATE.lifetime
            STATE.stats["tokens_issued"] += 1
        self.send_json(200, {"access_token": tok, "expires_in": STATE.lifetime, "token_type": "Bearer"})

    # --- the JSON API ---

    def route(self, method, segs, q, body, anonymous):
        # segs: "", "storage"|"upload"|"download", "storage", "v1", "b", ...
        if segs[1] == "upload":
            return self.upload(method, segs[5], q, body, anonymous)
        if segs[1] == "download":
            segs = segs[1:]
        rest = segs[4:]  # after /storage/v1/b
        if not rest or rest == [""]:
            if anonymous:
                raise ApiError(401, "required", "Anonymous caller does not have storage.buckets.list access.")
            if method == "GET":
                return self.list_buckets(q)
            if method == "POST":
                return self.insert_bucket(q, json.loads(body))
        bucket = rest[0]
        if len(rest) == 1:
            self.check_access(bucket, anonymous, write=method != "GET")
            if method == "GET":
                return self.get_bucket(bucket)
            if method == "DELETE":
                return self.delete_bucket(bucket)
        if rest[1] == "acl":
            self.check_access(bucket, anonymous, write=True)
            return self.acl(method, bucket, rest[2] if len(rest) > 2 else None, body)
        if rest[1] == "o":
            self.check_access(bucket, anonymous, write=method != "GET")
            if len(rest) == 2:
                return self.list_objects(bucket, q)
            name = rest[2]
            if len(rest) == 3:
                if method == "GET":
                    if q.get("alt") == "media":
                        return self.download(bucket, name)
                    return self.send_json(200, self.get_obj(bucket, name).resource())
                if method == "DELETE":
                    return self.delete_object(bucket, name, q)
            if len(rest) == 4 and rest[3] == "compose":
                return self.compose(bucket, name, json.loads(body))
            if len(rest) == 8 and rest[3] == "rewriteTo":
                return self.rewrite(bucket, name, rest[5], rest[7], json.loads(body or b"{}"), q)
        raise ApiError(404, "notFound", "Not Found")

    def check_access(self, bucket, anonymous, write):
        if not anonymous:
            return
        with STATE.lock:
            b = STATE.buckets.get(bucket)
            role = b["acl"].get("allUsers") if b else None
        if role is None or (write and role != "WRITER") or (not write and role not in ("READER", "WRITER")):
            raise ApiError(401, "required", "Anonymous caller does not have access.")

    def bucket(self, name):
        b = STATE.buckets.get(name)
        if b is None:
            raise ApiError(404, "notFound", "The specified bucket does not exist.")
        return b

    def get_obj(self, bucket, name):
        with STATE.lock:
            o = self.bucket(bucket)["objects"].get(name)
        if o is None:
            raise ApiError(404, "notFound", "No such object: %s/%s" % (bucket, name))
        return o

    def list_buckets(self, q):
        if q.get("project") != STATE.project:
            raise ApiError(403, "forbidden", "The project does not exist or is not yours.")
        with STATE.lock:
            items = [{"kind": "storage#bucket", "name": n, "timeCreated": rfc3339(b["created"]),
                      "location": b["location"]} for n, b in sorted(STATE.buckets.items())]
        self.send_json(200, {"kind": "storage#buckets", "items": items})

    def insert_bucket(self, q, req):
        name = req.get("name", "")
        if q.get("project") != STATE.project:
            raise ApiError(403, "forbidden", "The project does not exist or is not yours.")
        if not (3 <= len(name) <= 63) or not all(c.islower() or c.isdigit() or c in "-_." for c in name):
            raise ApiError(400, "invalid", "Invalid bucket name: '%s'" % name)
        with STATE.lock:
            if name in STATE.buckets:
                raise ApiError(409, "conflict", "You already own this bucket. Please select another name.")
            STATE.buckets[name] = {"created": time.time(), "location": (req.get("location") or "US").upper(),
                                   "objects": {}, "acl": {"project-owners-" + STATE.project: "OWNER"}}
            b = STATE.buckets[name]
        self.send_json(200, {"kind": "storage#bucket", "name": name, "timeCreated": rfc3339(b["created"]),
                             "location": b["location"]})

    def get_bucket(self, name):
        with STATE.lock:
            STATE.stats["bucket_gets"] += 1
            b = self.bucket(name)
        self.send_json(200, {"kind": "storage#bucket", "name": name, "timeCreated": rfc3339(b["created"]),
                             "location": b["location"]})

    def delete_bucket(self, name):
        with STATE.lock:
            b = self.bucket(name)
            if b["objects"]:
                raise ApiError(409, "conflict", "The bucket you tried to delete is not empty.")
            del STATE.buckets[name]
        self.send_empty(204)

    def acl(self, method, bucket, entity, body):
        with STATE.lock:
            b = self.bucket(bucket)
            if method == "GET" and entity is None:
                items = [{"kind": "storage#bucketAccessControl", "entity": k, "role": v} for k, v in b["acl"].items()]
                return self.send_json(200, {"kind": "storage#bucketAccessControls", "items": items})
            if method == "PUT" and entity:
                role = json.loads(body).get("role")
                if role not in ("READER", "WRITER", "OWNER"):
                    raise ApiError(400, "invalid", "Invalid role")
                b["acl"][entity] = role
                return self.send_json(200, {"entity": entity, "role": role})
            if method == "DELETE" and entity:
                if entity not in b["acl"]:
                    raise ApiError(404, "notFound", "Not Found")
                del b["acl"][entity]
                return self.send_empty(204)
        raise ApiError(400, "invalid", "Invalid ACL request")

    def list_objects(self, bucket, q):
        prefix = q.get("prefix", "")
        delimiter = q.get("delimiter", "")
        size = int(q.get("maxResults") or 1000)
        after = None
        if q.get("pageToken"):
            try:
                after = token_name(q["pageToken"])
            except (ValueError, IndexError, UnicodeDecodeError):
                raise ApiError(400, "invalid", "Invalid pageToken")
        wait_if_held("hold", prefix.startswith)
        with STATE.lock:
            for f in STATE.faults:
                if f.get("stuck") and q.get("pageToken") and f.get("times", 1) > 0:
                    f["times"] = f.get("times", 1) - 1
                    return self.send_json(200, {"kind": "storage#objects", "nextPageToken": q["pageToken"]})
            b = self.bucket(bucket)
            entries = list_entries(list(b["objects"]), prefix, delimiter)
            if after is not None:
                entries = [e for e in entries if e[0].encode() > after.encode()]
            page = entries[:size]
            items = [b["objects"][k].resource() for k, is_prefix in page if not is_prefix]
        reply = {"kind": "storage#objects", "items": items}
        prefixes = [k for k, is_prefix in page if is_prefix]
        if prefixes:
            reply["prefixes"] = prefixes
        if len(entries) > size:
            reply["nextPageToken"] = page_token(page[-1][0])
        self.send_json(200, reply)

    def download(self, bucket, name):
        o = self.get_obj(bucket, name)
        start, end = 0, o.size
        code = 200
        rng = self.headers.get("Range")
        if rng:
            spec = rng.split("=", 1)[1]
            a, _, b = spec.partition("-")
            start = int(a)
            end = min(o.size, int(b) + 1) if b else o.size
            if start >= o.size and o.size > 0:
                raise ApiError(416, "requestedRangeNotSatisfiable", "Request range not satisfiable")
            code = 206
        self.send_response(code)
        self.send_header("Content-Type", o.attrs.get("contentType") or "application/octet-stream")
        if o.attrs.get("contentEncoding"):
            self.send_header("Content-Encoding", o.attrs["contentEncoding"])
        self.send_header("Content-Length", str(end - start))
        self.send_header("X-Goog-Hash", "crc32c=" + base64.b64encode(o.crc.to_bytes(4, "big")).decode())
        self.end_headers()
        try:
            for piece in o.read(start, end):
                self.wfile.write(piece)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def delete_object(self, bucket, name, q):
        with STATE.lock:
            objs = self.bucket(bucket)["objects"]
            if name not in objs:
                raise ApiError(404, "notFound", "No such object: %s/%s" % (bucket, name))
            want = q.get("ifGenerationMatch")
            if want is not None and str(objs[name].generation) != want:
                raise ApiError(412, "conditionNotMet", "At least one of the pre-conditions you specified did not hold.")
            del objs[name]
        self.send_empty(204)

    def store(self, bucket, name, segments, size, crc, attrs):
        attrs = {k: v for k, v in attrs.items() if k != "name"}
        with STATE.lock:
            b = self.bucket(bucket)
            o = Obj(bucket, name, segments, size, crc, attrs)
            b["objects"][name] = o
        return o

    def upload_reply(self, o):
        """The reply to an upload. A "tamper" fault naming the object
        reports a CRC32C other than the stored one; with "rival", another
        writer's object replaces it right after the reply is made."""
        reply = o.resource()
        with STATE.lock:
            for f in STATE.faults:
                if f.get("tamper") and f.get("object") == o.name and f.get("times", 1) > 0:
                    f["times"] = f.get("times", 1) - 1
                    reply["crc32c"] = base64.b64encode((o.crc ^ 1).to_bytes(4, "big")).decode()
                    if f.get("rival"):
                        rival = Obj(o.bucket, o.name, list(o.segments), o.size, o.crc, dict(o.attrs))
                        rival.generation = o.generation + 1
                        self.bucket(o.bucket)["objects"][o.name] = rival
        return reply

    def upload(self, method, bucket, q, body, anonymous):
        self.check_access(bucket, anonymous, write=True)
        kind = q.get("uploadType")
        if kind == "multipart" and method == "POST":
            ctype = self.headers.get("Content-Type", "")
            boundary = ctype.split("boundary=", 1)[1].strip('"').encode()
            delim = b"--" + boundary
            first = body.index(delim)
            meta_start = body.index(b"\r\n\r\n", first) + 4
            meta_end = body.index(b"\r\n" + delim, meta_start)
            meta = json.loads(body[meta_start:meta_end])
            media_start = body.index(b"\r\n\r\n", meta_end + 2) + 4
            media_end = body.rindex(b"\r\n" + delim + b"--")
            data = STATE.dedup(body[media_start:media_end])
            with STATE.lock:
                STATE.stats["uploads_multipart"] += 1
                self.bucket(bucket)
            o = self.store(bucket, meta["name"], [data], len(data), crc32c(data), meta)
            return self.send_json(200, self.upload_reply(o))
        if kind == "media" and method == "POST":
            data = STATE.dedup(body)
            with STATE.lock:
                STATE.stats["uploads_media"] = STATE.stats.get("uploads_media", 0) + 1
                self.bucket(bucket)
            o = self.store(bucket, q["name"], [data], len(data), crc32c(data), {})
            return self.send_json(200, self.upload_reply(o))
        if kind == "resumable" and method == "POST" and "upload_id" not in q:
            meta = json.loads(body or b"{}")
            name = meta.get("name") or q.get("name")
            with STATE.lock:
                self.bucket(bucket)
                sid = secrets.token_hex(12)
                STATE.sessions[sid] = {"bucket": bucket, "name": name, "attrs": meta, "chunks": [], "size": 0, "crc": 0}
                STATE.stats["uploads_resumable"] += 1
            host = self.headers.get("Host")
            with STATE.lock:
                for f in STATE.faults:
                    if f.get("session_host") and f.get("times", 1) > 0:
                        f["times"] = f.get("times", 1) - 1
                        host = f["session_host"]
            loc = "http://%s/upload/storage/v1/b/%s/o?uploadType=resumable&upload_id=%s" % (
                host, urllib.parse.quote(bucket, safe=""), sid)
            return self.send_empty(200, {"Location": loc})
        if kind == "resumable" and method == "PUT":
            with STATE.lock:
                s = STATE.sessions.get(q.get("upload_id", ""))
                STATE.stats["chunks"] += 1
            if s is None:
                raise ApiError(404, "notFound", "No such upload session")
            rng = self.headers.get("Content-Range", "")
            spec, _, total = rng[len("bytes "):].partition("/")
            if spec != "*":
                a, _, b = spec.partition("-")
                if int(a) != s["size"] or int(b) - int(a) + 1 != len(body):
                    raise ApiError(400, "invalid", "Content-Range does not follow the bytes received")
                s["chunks"].append(body)
                s["size"] += len(body)
                s["crc"] = crc32c(body, s["crc"])
            if total != "*" and int(total) == s["size"]:
                with STATE.lock:
                    STATE.sessions.pop(q["upload_id"], None)
                o = self.store(s["bucket"], s["name"], s["chunks"], s["size"], s["crc"], s["attrs"])
                return self.send_json(200, self.upload_reply(o))
            headers = {"Range": "bytes=0-%d" % (s["size"] - 1)} if s["size"] else {}
            return self.send_empty(308, headers)
        raise ApiError(400, "invalid", "Unsupported upload")

    def compose(self, bucket, dest, req):
        sources = req.get("sourceObjects", [])
        if not sources:
            raise ApiError(400, "required", "Required: sourceObjects")
        if len(sources) > 32:
            raise ApiError(400, "invalid", "The number of source components provided (%d) exceeds the maximum (32)"
                           % len(sources))
        wait_if_held("hold_compose", lambda name: name == dest)
        with STATE.lock:
            STATE.stats["compose"] += 1
            objs = self.bucket(bucket)["objects"]
            segments, size, crc = [], 0, 0
            for s in sources:
                o = objs.get(s["name"])
                if o is None:
                    raise ApiError(404, "notFound", "Object %s not found." % s["name"])
                segments.extend(o.segments)
                crc = crc32c_combine(crc, o.crc, o.size) if size else o.crc
                size += o.size
        o = self.store(bucket, dest, segments, size, crc, req.get("destination", {}))
        self.send_json(200, o.resource())

    def rewrite(self, sbucket, sname, dbucket, dname, attrs, q):
        src = self.get_obj(sbucket, sname)
        with STATE.lock:
            STATE.stats["rewrite"] += 1
            self.bucket(dbucket)
        # The first call of each copy answers "not done yet", as the service
        # does for large objects, so the caller's token loop runs.
        if not q.get("rewriteToken"):
            return self.send_json(200, {"kind": "storage#rewriteResponse", "done": False,
                                        "rewriteToken": "t-" + secrets.token_hex(4),
                                        "totalBytesRewritten": "0", "objectSize": str(src.size)})
        o = self.store(dbucket, dname, list(src.segments), src.size, src.crc, attrs)
        self.send_json(200, {"kind": "storage#rewriteResponse", "done": True, "resource": o.resource(),
                             "totalBytesRewritten": str(src.size), "objectSize": str(src.size)})


def main():
    global STATE
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--project", required=True)
    ap.add_argument("--email", required=True)
    ap.add_argument("--rsa-n", required=True)
    ap.add_argument("--rsa-e", required=True)
    ap.add_argument("--token-lifetime", type=int, default=3600)
    args = ap.parse_args()
    STATE = State(args.project, args.email, int(args.rsa_n, 16), int(args.rsa_e, 16), args.token_lifetime)
    # A test that crashes leaves no fake behind: it ends with its parent.
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(1)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
