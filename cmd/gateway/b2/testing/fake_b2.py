#!/usr/bin/env python3
"""A Backblaze B2 native API (v2) server for tests, on loopback, in memory
with file data in a temporary directory: one account with one application
key, buckets (allPrivate, allPublic), files with versions and hide markers
listed as B2 lists them (names ascending, newest version first), upload
URLs with their own tokens, bodies checked against the SHA-1 at their end
("hex_digits_at_end"), ranged downloads, large files whose part sizes are
checked on finish, and paged listings.

Switches (POST /_fake/control, a JSON object) make it misbehave:
  {"expire_tokens": true}        every token issued so far answers 401 expired_auth_token
  {"refuse_fresh": true|false}   tokens from b2_authorize_account are expired at once
  {"fail503": {"op": OP, "count": N, "retry_after": S}}
  {"stall": {"op": OP, "seconds": S}}   the reply waits S seconds
  {"drop": {"op": OP, "count": N}}      the connection closes without a reply
  {"pad": {"op": OP, "bytes": N}}       a JSON reply carries N bytes more
  {"page_cap": N|null}           file listings return at most N entries a page
                                 (B2 may return fewer than asked)
  {"next_name": NAME|null}       a file listing that goes on names NAME as
                                 its next file name
  {"slow_download": S}           downloads pause S seconds per 64 KiB
  {"min_part_size": N}
  {"hide": {"bucket": NAME, "name": FILE}}   places a hide marker
It records every call: GET /_fake/calls gives them, POST /_fake/reset_calls
forgets them.

Usage: fake_b2.py --port P --key-id ID --key KEY"""
import argparse
import base64
import hashlib
import http.server
import json
import os
import re
import shutil
import signal
import socketserver
import sys
import tempfile
import threading
import time
import urllib.parse

CHUNK = 64 * 1024
ACCOUNT = "acct0001"


class B2Error(Exception):
    def __init__(self, status, code, message, headers=None):
        super().__init__(message)
        self.status, self.code, self.message, self.headers = status, code, message, headers or {}


class State:
    def __init__(self, key_id, key):
        self.lock = threading.Lock()
        self.key_id, self.key = key_id, key
        self.dir = tempfile.mkdtemp(prefix="fake-b2-")
        self.seq = 0
        self.last_ts = 0
        self.tokens = {}  # token -> "ok" | "expired"
        self.token_scope = {}  # token -> the "/s<N>" URL path of its authorisation
        self.upload_tokens = {}  # token -> ("file", bucket id) | ("part", file id)
        self.buckets = {}  # id -> {"name", "type"}
        self.versions = {}  # bucket id -> {name: [version, newest first]}
        self.large = {}  # file id -> {"bucket", "name", "contentType", "info", "ts", "parts": {n: part}}
        self.calls = []
        self.refuse_fresh = False
        self.fail503 = None
        self.stall = None
        self.drop = None
        self.pad = None
        self.page_cap = None
        self.next_name = None
        self.slow_download = 0.0
        self.min_part_size = 5 * 1024 * 1024

    def next_id(self, kind):
        self.seq += 1
        return f"4_{kind}{self.seq:012d}"

    def timestamp(self):
        self.last_ts = max(int(time.time() * 1000), self.last_ts + 1)
        return self.last_ts

    def record(self, entry):
        with self.lock:
            self.calls.append(entry)


def file_record(v, bucket_id):
    return {"accountId": ACCOUNT, "bucketId": bucket_id, "fileId": v["id"], "fileName": v["name"],
            "action": v["action"], "contentLength": v["size"], "contentType": v["contentType"],
            "contentSha1": v["sha1"], "fileInfo": v["info"], "uploadTimestamp": v["ts"]}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state: State = None

    def log_message(self, *args):
        pass

    # --- plumbing -------------------------------------------------------

    def reply(self, status, body=b"", headers=None, content_type="application/json"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def error_reply(self, e):
        body = {"status": e.status, "code": e.code, "message": e.message}
        self.reply(e.status, body if self.command != "HEAD" else b"", e.headers)

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def misbehave(self, op):
        """Applies the switches for op; True when the connection was dropped."""
        s = self.state
        with s.lock:
            drop = s.drop and s.drop["op"] == op and s.drop["count"] > 0
            if drop:
                s.drop["count"] -= 1
            fail = s.fail503 and s.fail503["op"] == op and s.fail503["count"] > 0
            if fail:
                s.fail503["count"] -= 1
                retry = str(s.fail503.get("retry_after", 1))
            stall = s.stall["seconds"] if s.stall and s.stall["op"] == op else 0
        if stall:
            time.sleep(stall)
        if drop:
            self.close_connection = True
            self.connection.shutdown(2)
            return True
        if fail:
            raise B2Error(503, "service_unavailable", "service unavailable", {"Retry-After": retry})
        return False

    def check_token(self, allow_public_bucket=None):
        token = self.headers.get("Authorization", "")
        with self.state.lock:
            status = self.state.tokens.get(token)
            if status is None and allow_public_bucket is not None:
                if allow_public_bucket.get("type") == "allPublic":
                    return
        if status is None:
            raise B2Error(401, "bad_auth_token", "Invalid authorization token")
        # A token goes only with the URLs of its own authorisation.
        if self.scope is not None and self.scope != self.state.token_scope.get(token):
            raise B2Error(401, "bad_auth_token", "Token of another authorisation")
        if status == "expired":
            raise B2Error(401, "expired_auth_token", "Authorization token has expired")

    # --- dispatch -------------------------------------------------------

    def do_GET(self):
        self.dispatch()

    def do_HEAD(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def dispatch(self):
        path = urllib.parse.urlsplit(self.path).path
        # The API and download URLs of one authorisation start "/s<N>" (an
        # unscoped path is taken too, for scripts).
        self.scope = None
        m = re.match(r"^(/s[^/]+)(/.*)$", path)
        if m:
            self.scope, path = m.group(1), m.group(2)
        op = "?"
        entry = {"method": self.command, "path": path}
        try:
            if path.startswith("/_fake/"):
                return self.control(path)
            if path == "/b2api/v2/b2_authorize_account":
                op = "b2_authorize_account"
            elif path.startswith("/b2api/v2/"):
                op = path[len("/b2api/v2/"):]
            elif path.startswith("/upload/"):
                op = "b2_upload_file"
            elif path.startswith("/upload_part/"):
                op = "b2_upload_part"
            elif path.startswith("/file/"):
                op = "b2_download_file_by_name"
            entry["op"] = op
            entry["token"] = self.headers.get("Authorization", "")
            body = None
            if op in ("b2_upload_file", "b2_upload_part"):
                # A refusal before the body is read ends the connection.
                self.close_connection = True
            elif op not in ("b2_authorize_account", "b2_download_file_by_name"):
                body = self.read_body()
            if self.misbehave(op):
                entry["status"] = 0
                return
            if op == "b2_authorize_account":
                self.authorize()
            elif op == "b2_upload_file" or op == "b2_upload_part":
                self.upload(op, path, entry)
            elif op == "b2_download_file_by_name":
                self.download(path, entry)
            else:
                self.api(op, entry, body)
            entry.setdefault("status", 200)
        except B2Error as e:
            entry["status"] = e.status
            entry["code"] = e.code
            self.error_reply(e)
        except (BrokenPipeError, ConnectionResetError):
            entry["aborted"] = True
            self.close_connection = True
        finally:
            if op != "?":
                self.state.record(entry)

    def control(self, path):
        s = self.state
        raw = self.read_body()
        if path == "/_fake/calls":
            with s.lock:
                return self.reply(200, list(s.calls))
        if path == "/_fake/reset_calls":
            with s.lock:
                s.calls.clear()
            return self.reply(200, {})
        if path == "/_fake/control":
            req = json.loads(raw or b"{}")
            with s.lock:
                if req.get("expire_tokens"):
                    for t in s.tokens:
                        s.tokens[t] = "expired"
                if "refuse_fresh" in req:
                    s.refuse_fresh = bool(req["refuse_fresh"])
                for k in ("fail503", "stall", "drop", "pad", "page_cap", "next_name"):
                    if k in req:
                        setattr(s, k, req[k])
                if "slow_download" in req:
                    s.slow_download = float(req["slow_download"])
                if "hide" in req:
                    bid = next(i for i, b in s.buckets.items() if b["name"] == req["hide"]["bucket"])
                    v = {"id": s.next_id("h"), "name": req["hide"]["name"], "action": "hide", "size": 0,
                         "contentType": "application/x-bz-hide-marker", "sha1": "none", "info": {},
                         "ts": s.timestamp(), "path": None}
                    s.versions[bid].setdefault(v["name"], []).insert(0, v)
                if "min_part_size" in req:
                    s.min_part_size = int(req["min_part_size"])
            return self.reply(200, {})
        raise B2Error(404, "not_found", "no such control")

    # --- account --------------------------------------------------------

    def authorize(self):
        auth = self.headers.get("Authorization", "")
        want = "Basic " + base64.b64encode(f"{self.state.key_id}:{self.state.key}".encode()).decode()
        if auth != want:
            raise B2Error(401, "unauthorized", "The applicationKeyId and/or the applicationKey are wrong.")
        s = self.state
        with s.lock:
            token = "acct-" + s.next_id("t")
            s.tokens[token] = "expired" if s.refuse_fresh else "ok"
            scope = "/s" + token[len("acct-"):]
            s.token_scope[token] = scope
            min_part = s.min_part_size
        base = f"http://{self.headers.get('Host')}{scope}"
        self.reply(200, {"accountId": ACCOUNT, "authorizationToken": token, "apiUrl": base, "downloadUrl": base,
                         "recommendedPartSize": max(min_part, 100 * 1024 * 1024),
                         "absoluteMinimumPartSize": min_part})

    # --- JSON calls -----------------------------------------------------

    def api(self, op, entry, raw):
        self.check_token()
        try:
            req = json.loads(raw or b"{}")
        except ValueError:
            raise B2Error(400, "bad_json", "body is not JSON")
        entry["params"] = req
        handler = getattr(self, "op_" + op[len("b2_"):], None) if op.startswith("b2_") else None
        if handler is None:
            raise B2Error(404, "not_found", f"unknown call {op}")
        with self.state.lock:
            result = handler(req)
            pad = self.state.pad["bytes"] if self.state.pad and self.state.pad["op"] == op else 0
        if pad:
            result["pad"] = "x" * pad
        self.reply(200, result)

    def bucket_of(self, req):
        b = self.state.buckets.get(req.get("bucketId", ""))
        if b is None:
            raise B2Error(400, "bad_bucket_id", f"Invalid bucketId: {req.get('bucketId', '')}")
        return b

    def bucket_json(self, bid):
        b = self.state.buckets[bid]
        return {"accountId": ACCOUNT, "bucketId": bid, "bucketName": b["name"], "bucketType": b["type"],
                "bucketInfo": {}, "lifecycleRules": [], "revision": 1}

    def op_list_buckets(self, req):
        name = req.get("bucketName")
        return {"buckets": [self.bucket_json(bid) for bid, b in sorted(self.state.buckets.items(),
                                                                         key=lambda kv: kv[1]["name"])
                            if name is None or b["name"] == name]}

    def op_create_bucket(self, req):
        name = req.get("bucketName", "")
        if len(name) < 6:
            raise B2Error(400, "bad_request", "bucketName must be at least 6 characters long")
        if len(name) > 50:
            raise B2Error(400, "bad_request", "bucketName can be at most 50 characters long")
        if not all(c.isalnum() or c == "-" for c in name) or not name.isascii():
            raise B2Error(400, "bad_request", "Invalid characters in bucketName: must be alphanumeric or '-'")
        if any(b["name"] == name for b in self.state.buckets.values()):
            raise B2Error(400, "duplicate_bucket_name", "Bucket name is already in use.")
        typ = req.get("bucketType", "allPrivate")
        if typ not in ("allPrivate", "allPublic"):
            raise B2Error(400, "bad_request", f"Invalid bucketType: {typ}")
        bid = self.state.next_id("b")
        self.state.buckets[bid] = {"name": name, "type": typ}
        self.state.versions[bid] = {}
        return self.bucket_json(bid)

    def op_delete_bucket(self, req):
        self.bucket_of(req)
        bid = req["bucketId"]
        if any(self.state.versions[bid].values()) or any(lf["bucket"] == bid for lf in self.state.large.values()):
            raise B2Error(400, "cannot_delete_non_empty_bucket", "Cannot delete non-empty bucket")
        out = self.bucket_json(bid)
        del self.state.buckets[bid]
        del self.state.versions[bid]
        return out

    def op_update_bucket(self, req):
        b = self.bucket_of(req)
        typ = req.get("bucketType")
        if typ not in ("allPrivate", "allPublic"):
            raise B2Error(400, "bad_request", f"Invalid bucketType: {typ}")
        b["type"] = typ
        return self.bucket_json(req["bucketId"])

    # --- names and versions ---------------------------------------------

    def all_versions(self, bid):
        """(name, version) in B2's order, unfinished large files among them."""
        by_name = {n: list(vs) for n, vs in self.state.versions[bid].items()}
        for fid, lf in self.state.large.items():
            if lf["bucket"] == bid:
                by_name.setdefault(lf["name"], []).append(
                    {"id": fid, "name": lf["name"], "action": "start", "size": 0, "contentType": lf["contentType"],
                     "sha1": "none", "info": lf["info"], "ts": lf["ts"], "path": None})
        for name in sorted(by_name):
            for v in sorted(by_name[name], key=lambda v: -v["ts"]):
                yield name, v

    def page_size(self, req, default, limit):
        n = int(req.get("maxFileCount", default))
        if n < 1 or n > limit:
            raise B2Error(400, "bad_request", f"maxFileCount out of range: {n}")
        return min(n, self.state.page_cap) if self.state.page_cap else n

    def op_list_file_names(self, req):
        self.bucket_of(req)
        bid = req["bucketId"]
        start = req.get("startFileName", "")
        prefix = req.get("prefix", "")
        delim = req.get("delimiter")
        limit = self.page_size(req, 100, 10000)
        out = []
        folder = None
        for name in sorted(self.state.versions[bid]):
            if name < start or not name.startswith(prefix):
                continue
            vs = self.state.versions[bid][name]
            if not vs or vs[0]["action"] != "upload":
                continue
            if folder is not None and name.startswith(folder):
                continue
            entry = file_record(vs[0], bid)
            if delim:
                at = name.find(delim, len(prefix))
                if at >= 0:
                    folder = name[:at + len(delim)]
                    entry = {"fileName": folder, "action": "folder", "fileId": None, "contentLength": 0,
                             "uploadTimestamp": 0, "contentType": None, "contentSha1": None, "fileInfo": {}}
            if len(out) == limit:
                return {"files": out, "nextFileName": self.state.next_name or entry["fileName"]}
            out.append(entry)
        return {"files": out, "nextFileName": None}

    def op_list_file_versions(self, req):
        self.bucket_of(req)
        bid = req["bucketId"]
        start = req.get("startFileName", "")
        start_id = req.get("startFileId")
        prefix = req.get("prefix", "")
        limit = self.page_size(req, 100, 10000)
        out = []
        started = start_id is None
        for name, v in self.all_versions(bid):
            if name < start or not name.startswith(prefix):
                continue
            if not started:
                if name == start and v["id"] != start_id:
                    continue
                started = True
            if len(out) == limit:
                return {"files": out, "nextFileName": name, "nextFileId": v["id"]}
            out.append(file_record(v, bid))
        return {"files": out, "nextFileName": None, "nextFileId": None}

    def find_version(self, file_id):
        for bid, names in self.state.versions.items():
            for name, vs in names.items():
                for v in vs:
                    if v["id"] == file_id:
                        return bid, v
        return None, None

    def op_get_file_info(self, req):
        bid, v = self.find_version(req.get("fileId", ""))
        if v is None:
            raise B2Error(404, "not_found", f"File not present: {req.get('fileId', '')}")
        return file_record(v, bid)

    def op_delete_file_version(self, req):
        bid, v = self.find_version(req.get("fileId", ""))
        if v is None or v["name"] != req.get("fileName"):
            raise B2Error(400, "file_not_present", f"File not present: {req.get('fileName', '')}")
        vs = self.state.versions[bid][v["name"]]
        vs.remove(v)
        if not vs:
            del self.state.versions[bid][v["name"]]
        if v["path"]:
            os.unlink(v["path"])
        return {"fileId": v["id"], "fileName": v["name"]}

    def add_version(self, bid, v):
        self.state.versions[bid].setdefault(v["name"], []).insert(0, v)

    def op_hide_file(self, req):
        self.bucket_of(req)
        bid = req["bucketId"]
        v = {"id": self.state.next_id("h"), "name": req.get("fileName", ""), "action": "hide", "size": 0,
             "contentType": "application/x-bz-hide-marker", "sha1": "none", "info": {},
             "ts": self.state.timestamp(), "path": None}
        self.add_version(bid, v)
        return file_record(v, bid)

    def upload_url(self, kind, target, path):
        token = "up-" + self.state.next_id("u")
        self.state.upload_tokens[token] = (kind, target)
        return token, f"http://{self.headers.get('Host')}{path}"

    def op_get_upload_url(self, req):
        self.bucket_of(req)
        token, url = self.upload_url("file", req["bucketId"], f"/upload/{req['bucketId']}")
        return {"bucketId": req["bucketId"], "uploadUrl": url, "authorizationToken": token}

    # --- large files ----------------------------------------------------

    def large_of(self, req):
        fid = req.get("fileId", "")
        lf = self.state.large.get(fid)
        if lf is None:
            raise B2Error(400, "bad_request", f"No active upload for: {fid}")
        return fid, lf

    def op_start_large_file(self, req):
        self.bucket_of(req)
        fid = self.state.next_id("l")
        ctype = req.get("contentType") or "b2/x-auto"
        self.state.large[fid] = {"bucket": req["bucketId"], "name": req.get("fileName", ""),
                                 "contentType": resolve_type(ctype), "info": req.get("fileInfo") or {},
                                 "ts": self.state.timestamp(), "parts": {}}
        return {"fileId": fid, "fileName": req.get("fileName", ""), "bucketId": req["bucketId"],
                "action": "start", "contentType": self.state.large[fid]["contentType"]}

    def op_get_upload_part_url(self, req):
        fid, _ = self.large_of(req)
        token, url = self.upload_url("part", fid, f"/upload_part/{fid}")
        return {"fileId": fid, "uploadUrl": url, "authorizationToken": token}

    def op_list_parts(self, req):
        fid, lf = self.large_of(req)
        start = int(req.get("startPartNumber", 1))
        limit = int(req.get("maxPartCount", 100))
        if limit < 1 or limit > 1000:
            raise B2Error(400, "bad_request", f"maxPartCount out of range: {limit}")
        nums = sorted(n for n in lf["parts"] if n >= start)
        out = [{"fileId": fid, "partNumber": n, "contentLength": lf["parts"][n]["size"],
                "contentSha1": lf["parts"][n]["sha1"]} for n in nums[:limit]]
        return {"parts": out, "nextPartNumber": nums[limit] if len(nums) > limit else None}

    def op_finish_large_file(self, req):
        fid, lf = self.large_of(req)
        sha1s = req.get("partSha1Array") or []
        if not sha1s:
            raise B2Error(400, "bad_request", "partSha1Array must not be empty")
        for n, sha1 in enumerate(sha1s, 1):
            part = lf["parts"].get(n)
            if part is None:
                raise B2Error(400, "bad_request", f"Part number {n} has not been uploaded")
            if part["sha1"] != sha1:
                raise B2Error(400, "bad_request", f"Part number {n} sha1 does not match: {sha1}")
            if n < len(sha1s) and part["size"] < self.state.min_part_size:
                raise B2Error(400, "bad_request",
                              f"Part number {n} is smaller than the minimum part size ({self.state.min_part_size})")
        path = os.path.join(self.state.dir, fid)
        size = 0
        with open(path, "wb") as out:
            for n in range(1, len(sha1s) + 1):
                with open(lf["parts"][n]["path"], "rb") as src:
                    shutil.copyfileobj(src, out)
                size += lf["parts"][n]["size"]
        for part in lf["parts"].values():
            os.unlink(part["path"])
        del self.state.large[fid]
        v = {"id": fid, "name": lf["name"], "action": "upload", "size": size, "contentType": lf["contentType"],
             "sha1": "none", "info": lf["info"], "ts": lf["ts"], "path": path}
        self.add_version(lf["bucket"], v)
        # Versions stay newest first by upload time (a large file is dated by its start).
        self.state.versions[lf["bucket"]][lf["name"]].sort(key=lambda x: -x["ts"])
        return file_record(v, lf["bucket"])

    def op_cancel_large_file(self, req):
        fid, lf = self.large_of(req)
        for part in lf["parts"].values():
            os.unlink(part["path"])
        del self.state.large[fid]
        return {"fileId": fid, "fileName": lf["name"], "bucketId": lf["bucket"], "accountId": ACCOUNT}

    def op_list_unfinished_large_files(self, req):
        self.bucket_of(req)
        bid = req["bucketId"]
        prefix = req.get("namePrefix", "")
        start = req.get("startFileId", "")
        limit = int(req.get("maxFileCount", 100))
        if limit < 1 or limit > 100:
            raise B2Error(400, "bad_request", f"maxFileCount out of range: {limit}")
        ids = sorted(fid for fid, lf in self.state.large.items()
                     if lf["bucket"] == bid and lf["name"].startswith(prefix) and fid >= start)
        out = [{"fileId": fid, "fileName": self.state.large[fid]["name"], "action": "start", "bucketId": bid,
                "contentType": self.state.large[fid]["contentType"], "fileInfo": self.state.large[fid]["info"],
                "uploadTimestamp": self.state.large[fid]["ts"]} for fid in ids[:limit]]
        return {"files": out, "nextFileId": ids[limit] if len(ids) > limit else None}

    # --- bodies ---------------------------------------------------------

    def receive(self):
        """Streams the body to a file; (path, size, sha1 hex) once its end checks out."""
        total = int(self.headers.get("Content-Length") or -1)
        at_end = self.headers.get("X-Bz-Content-Sha1", "") == "hex_digits_at_end"
        if total < 0 or (at_end and total < 40):
            raise B2Error(400, "bad_request", "Content-Length missing or too short")
        size = total - 40 if at_end else total
        with self.state.lock:
            path = os.path.join(self.state.dir, self.state.next_id("d"))
        h = hashlib.sha1()
        left = size
        try:
            with open(path, "wb") as out:
                while left > 0:
                    chunk = self.rfile.read(min(CHUNK, left))
                    if not chunk:
                        raise ConnectionResetError("body ended early")
                    h.update(chunk)
                    out.write(chunk)
                    left -= len(chunk)
            given = self.rfile.read(40).decode(errors="replace") if at_end else \
                self.headers.get("X-Bz-Content-Sha1", "")
            if len(given) != 40 and at_end:
                raise ConnectionResetError("body ended early")
        except BaseException:
            os.unlink(path)
            raise
        if given.lower() != h.hexdigest():
            os.unlink(path)
            raise B2Error(400, "bad_request", "Checksum did not match data received")
        return path, size, h.hexdigest()

    def upload(self, op, path, entry):
        token = self.headers.get("Authorization", "")
        kind = "file" if op == "b2_upload_file" else "part"
        target = path.split("/", 2)[2]
        with self.state.lock:
            granted = self.state.upload_tokens.get(token)
        if granted != (kind, target):
            self.read_body()
            raise B2Error(401, "bad_auth_token", "Invalid upload authorization token")
        if kind == "part":
            number = int(self.headers.get("X-Bz-Part-Number") or 0)
            if number < 1 or number > 10000:
                self.read_body()
                raise B2Error(400, "bad_request", f"Invalid part number: {number}")
        entry["length"] = int(self.headers.get("Content-Length") or -1)
        data, size, sha1 = self.receive()
        self.close_connection = False
        entry["bytes"] = size
        with self.state.lock:
            if kind == "part":
                _, lf = self.large_of({"fileId": target})
                old = lf["parts"].get(number)
                if old:
                    os.unlink(old["path"])
                lf["parts"][number] = {"path": data, "size": size, "sha1": sha1}
                result = {"fileId": target, "partNumber": number, "contentLength": size, "contentSha1": sha1}
            else:
                bid = target
                if bid not in self.state.buckets:
                    os.unlink(data)
                    raise B2Error(400, "bad_bucket_id", f"Invalid bucketId: {bid}")
                info = {}
                for k, val in self.headers.items():
                    if k.lower().startswith("x-bz-info-"):
                        info[k.lower()[len("x-bz-info-"):]] = urllib.parse.unquote(val)
                name = urllib.parse.unquote(self.headers.get("X-Bz-File-Name", ""))
                v = {"id": self.state.next_id("f"), "name": name, "action": "upload", "size": size,
                     "contentType": resolve_type(self.headers.get("Content-Type", "b2/x-auto")), "sha1": sha1,
                     "info": info, "ts": self.state.timestamp(), "path": data}
                self.add_version(bid, v)
                result = file_record(v, bid)
        self.reply(200, result)

    def download(self, path, entry):
        parts = path.split("/", 3)
        if len(parts) < 4:
            raise B2Error(400, "bad_request", "download path is /file/<bucket>/<name>")
        bucket_name, name = urllib.parse.unquote(parts[2]), urllib.parse.unquote(parts[3])
        with self.state.lock:
            found = [(bid, b) for bid, b in self.state.buckets.items() if b["name"] == bucket_name]
        if not found:
            raise B2Error(404, "not_found", f"Bucket does not exist: {bucket_name}")
        bid, b = found[0]
        self.check_token(allow_public_bucket=b)
        with self.state.lock:
            vs = self.state.versions[bid].get(name) or []
            v = dict(vs[0]) if vs else None
            pace = self.state.slow_download
        if v is None or v["action"] != "upload":
            raise B2Error(404, "not_found", f"File not present: {name}")
        size = v["size"]
        start, end = 0, size - 1
        rng = self.headers.get("Range")
        entry["range"] = rng
        status = 200
        if rng and size > 0:
            spec = rng.removeprefix("bytes=")
            first, _, last = spec.partition("-")
            if first == "":
                start = max(size - int(last), 0)
            else:
                start = int(first)
                end = min(int(last), size - 1) if last else size - 1
            if start >= size or start > end:
                raise B2Error(416, "range_not_satisfiable", f"Range not satisfiable: {rng}")
            status = 206
        length = max(end - start + 1, 0)
        self.send_response(status)
        self.send_header("Content-Length", str(length))
        self.send_header("Content-Type", v["contentType"])
        self.send_header("X-Bz-File-Id", v["id"])
        self.send_header("X-Bz-File-Name", urllib.parse.quote(v["name"]))
        self.send_header("X-Bz-Content-Sha1", v["sha1"])
        self.send_header("X-Bz-Upload-Timestamp", str(v["ts"]))
        for k, val in v["info"].items():
            self.send_header("X-Bz-Info-" + k, urllib.parse.quote(val))
        if status == 206:
            self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
        self.end_headers()
        if self.command == "HEAD":
            return
        sent = 0
        with open(v["path"], "rb") as f:
            f.seek(start)
            while sent < length:
                chunk = f.read(min(CHUNK, length - sent))
                if not chunk:
                    break
                self.wfile.write(chunk)
                sent += len(chunk)
                entry["bytes"] = sent
                if pace:
                    self.wfile.flush()
                    time.sleep(pace)


def resolve_type(ctype):
    return "application/octet-stream" if ctype in ("", "b2/x-auto") else ctype


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--key-id", required=True)
    p.add_argument("--key", required=True)
    args = p.parse_args()
    Handler.state = State(args.key_id, args.key)
    server = Server(("127.0.0.1", args.port), Handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        server.serve_forever()
    finally:
        shutil.rmtree(Handler.state.dir, ignore_errors=True)


if __name__ == "__main__":
    main()
