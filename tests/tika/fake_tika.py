#!/usr/bin/python3
"""A stand-in for Apache Tika's REST server, for tests.

GET /version; PUT /meta (label,value lines), /tika (the text) and
/rmeta/text (a JSON array of documents with "X-TIKA:content"). The type is
sniffed from the body: "%PDF" is a PDF whose text is what follows the first
line, printable UTF-8 is plain text, anything else is unsupported (415, or
the "unsupported_status" switch). Each request is recorded with its byte
count and whether it came chunked.

Control: POST /_fake/config merges switches: "status" (answer every PUT
with it), "version_status", "stall" (seconds to wait before answering a
PUT), "unsupported_status", "meta_raw" / "rmeta_raw" / "tika_raw" (reply
bodies as they stand). GET /_fake/requests, POST /_fake/reset.
Prints "PORT <n>" once listening.
"""
import argparse
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
CONFIG = {}
REQUESTS = []
SNIFF = 65536  # what is kept of a body whose text is not wanted


def sniff(head):
    if head.startswith(b"%PDF"):
        return "application/pdf"
    try:
        text = head.decode("utf-8")
    except UnicodeDecodeError:
        return None
    if all(c.isprintable() or c in "\r\n\t" for c in text):
        return "text/plain; charset=UTF-8"
    return None


def text_of(kind, body):
    if kind == "application/pdf":
        nl = body.find(b"\n")
        body = body[nl + 1:] if nl >= 0 else b""
    return body.decode("utf-8", "replace")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", ctype="text/plain"):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_body(self, keep_all):
        """The body (its first bytes only unless keep_all) and its size."""
        kept = bytearray()
        total = 0
        chunked = "chunked" in self.headers.get("Transfer-Encoding", "").lower()

        def take(data):
            nonlocal total
            total += len(data)
            if keep_all:
                kept.extend(data)
            elif len(kept) < SNIFF:
                kept.extend(data[:SNIFF - len(kept)])

        def take_exactly(left):
            while left:
                data = self.rfile.read(min(left, 1 << 20))
                if not data:
                    raise ConnectionError("body ended")
                take(data)
                left -= len(data)

        if not chunked:
            take_exactly(int(self.headers.get("Content-Length", "0")))
        while chunked:
            size = int(self.rfile.readline().split(b";")[0].strip(), 16)
            if size == 0:
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                break
            take_exactly(size)
            self.rfile.readline()
        return bytes(kept), total, chunked

    def record(self, **extra):
        entry = {"method": self.command, "path": self.path,
                 "headers": {k.lower(): v for k, v in self.headers.items()}}
        entry.update(extra)
        with LOCK:
            REQUESTS.append(entry)

    def do_GET(self):
        if self.path == "/_fake/requests":
            with LOCK:
                return self.reply(200, json.dumps(REQUESTS), "application/json")
        if self.path == "/version":
            self.record(bytes=0, chunked=False)
            with LOCK:
                cfg = dict(CONFIG)
            if cfg.get("stall"):
                time.sleep(cfg["stall"])
            status = cfg.get("version_status", 200)
            return self.reply(status, "Apache Tika 2.9.1" if status == 200 else "")
        self.reply(404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = json.loads(self.rfile.read(length) or b"null")
        with LOCK:
            if self.path == "/_fake/config":
                CONFIG.update(body)
            elif self.path == "/_fake/reset":
                REQUESTS.clear()
                CONFIG.clear()
        self.reply(200, "{}", "application/json")

    def do_PUT(self):
        keep_all = self.path in ("/tika", "/rmeta/text")
        body, total, chunked = self.read_body(keep_all)
        self.record(bytes=total, chunked=chunked)
        with LOCK:
            cfg = dict(CONFIG)
        if cfg.get("stall"):
            time.sleep(cfg["stall"])
        if "status" in cfg:
            return self.reply(cfg["status"], "")
        kind = sniff(body[:SNIFF])
        if kind is None and self.path in ("/meta", "/tika", "/rmeta/text"):
            return self.reply(cfg.get("unsupported_status", 415), "")
        if self.path == "/meta":
            if "meta_raw" in cfg:
                return self.reply(200, cfg["meta_raw"], "text/csv")
            return self.reply(200, '"Content-Type","%s"\n"Content-Length","%d"\n' % (kind, total), "text/csv")
        if self.path == "/tika":
            if "tika_raw" in cfg:
                return self.reply(200, cfg["tika_raw"])
            return self.reply(200, text_of(kind, body))
        if self.path == "/rmeta/text":
            if "rmeta_raw" in cfg:
                return self.reply(200, cfg["rmeta_raw"], "application/json")
            doc = {"Content-Type": kind, "X-TIKA:content": text_of(kind, body)}
            return self.reply(200, json.dumps([doc]), "application/json")
        self.reply(404)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    sys.stdout.close()
    server.serve_forever()


if __name__ == "__main__":
    main()
