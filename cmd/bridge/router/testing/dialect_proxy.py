#!/usr/bin/env python3
"""A loopback HTTP proxy in front of moto_server that answers as one S3
provider's dialect does, for the provider clients' flow tests.

moto checks no signature, so headers may be rewritten on the way. Buckets
addressed in virtual-host style (one label more than the provider's host)
are turned into path style. Every request is logged to --log as one line
"METHOD PATH?QUERY" (path style), flushed at once, so a test can count what
its client sent.

Modes, each reproducing what its client works around:
  oss        metadata and copy conditions read only under X-Oss- names;
             ETags answered upper case; storage class STANDARD answered;
             a failed copy condition answered 304; streaming payload
             hashes refused; no V2 listing; "_" in metadata names refused;
             the bucket listing names each bucket's location.
  ionos      Content-Language dropped; copy conditions ignored; a copy date
             that is no IMF-fixdate refused.
  wasabi     copy conditions ignored.
  exoscale   uploads and parts paged; copy conditions ignored; "_" refused;
             buckets located in its zone.
  pilw       uploads and parts paged; copy conditions ignored; no V2.
  huawei     uploads and parts paged; copy conditions honoured; no V2.
  dreamhost, digitalocean
             uploads and parts paged; copy conditions ignored; no V2; "_"
             refused. digitalocean lists buckets only on --home.
"""
import argparse
import email.utils
import http.client
import http.server
import re
import threading
import urllib.parse
import xml.etree.ElementTree as ET

NS = "http://s3.amazonaws.com/doc/2006-03-01/"
PAGED = {"exoscale", "pilw", "huawei", "dreamhost", "digitalocean"}
NO_V2 = {"oss", "pilw", "huawei", "dreamhost", "digitalocean"}
NO_UNDERSCORE = {"oss", "exoscale", "dreamhost", "digitalocean"}
IGNORE_CONDITIONS = {"ionos", "wasabi", "exoscale", "pilw", "dreamhost", "digitalocean"}
IMF_FIXDATE = re.compile(
    r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} "
    r"([01]\d|2[0-3]):[0-5]\d:[0-5]\d GMT$")
HEX = re.compile(rb"[0-9a-f]{32}")
HOP = {"host", "connection", "expect", "transfer-encoding", "content-length", "keep-alive"}


def error_xml(code, message):
    return (f'<?xml version="1.0" encoding="UTF-8"?><Error><Code>{code}</Code>'
            f"<Message>{message}</Message><RequestId>proxy</RequestId></Error>").encode()


class Proxy(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    opts = None
    log_lock = threading.Lock()
    local = threading.local()

    def log_message(self, *args):
        pass

    # --- plumbing ---

    def upstream(self, method, target, headers, body=b""):
        conn = getattr(self.local, "conn", None)
        if conn is None:
            host, port = self.opts.upstream.rsplit(":", 1)
            conn = self.local.conn = http.client.HTTPConnection(host, int(port), timeout=60)
        hdrs = dict(headers)
        hdrs["Content-Length"] = str(len(body))
        try:
            conn.request(method, target, body=body, headers=hdrs)
            resp = conn.getresponse()
        except (http.client.HTTPException, OSError):
            conn.close()
            self.local.conn = None
            raise
        data = resp.read()
        return resp.status, [(k, v) for k, v in resp.getheaders()], data

    def reply(self, status, headers, body, head=False):
        self.send_response(status)
        length = None
        for k, v in headers:
            if k.lower() in HOP:
                if k.lower() == "content-length":
                    length = v
                continue
            self.send_header(k, v)
        self.send_header("Content-Length", length if head and length is not None else str(len(body)))
        self.end_headers()
        if not head:
            self.wfile.write(body)

    def refuse(self, status, code, message):
        body = b"" if status == 304 else error_xml(code, message)  # a 304 carries no body
        self.reply(status, [("Content-Type", "application/xml")], body, self.command == "HEAD")

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))

    def path_style(self):
        host = self.headers.get("Host", "").split(":")[0]
        labels = host.split(".")
        path = self.path
        if len(labels) == self.opts.host_labels + 1 and not all(label.isdigit() for label in labels):
            bucket = labels[0]
            path = "/" + bucket + (path[1:] if path.startswith("/?") else "" if path == "/" else path)
        return host, path

    # --- the dialect ---

    def handle_any(self):
        body = self.read_body()
        host, target = self.path_style()
        with self.log_lock, open(self.opts.log, "a") as log:
            log.write(f"{self.command} {target}\n")
        url = urllib.parse.urlsplit(target)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        mode = self.opts.mode
        headers = [(k, v) for k, v in self.headers.items() if k.lower() not in HOP]
        lower = {k.lower(): v for k, v in headers}
        parts = [p for p in url.path.split("/") if p != ""]
        is_copy = self.command == "PUT" and "x-amz-copy-source" in lower

        meta_prefix = "x-oss-meta-" if mode == "oss" else "x-amz-meta-"
        if mode in NO_UNDERSCORE and any(k.startswith(meta_prefix) and "_" in k for k in lower):
            return self.refuse(400, "InvalidArgument", "metadata names may not hold underscores")
        if mode in NO_V2 and self.command == "GET" and query.get("list-type") == ["2"]:
            return self.refuse(501, "NotImplemented", "no V2 listing here")
        if mode == "oss" and lower.get("x-amz-content-sha256", "").startswith("STREAMING-"):
            return self.refuse(400, "InvalidArgument", "streaming payloads are not supported")
        if mode == "ionos":
            # Only a copy reads the copy dates; a HEAD of the source ignores them.
            for name in ("x-amz-copy-source-if-modified-since", "x-amz-copy-source-if-unmodified-since"):
                if is_copy and name in lower and not IMF_FIXDATE.match(lower[name]):
                    return self.refuse(400, "InvalidArgument", "invalid date")
            headers = [(k, v) for k, v in headers if k.lower() != "content-language"]
        if mode == "oss":
            headers = self.oss_request_headers(headers)
            if self.command == "POST" and "uploadId" in query:
                # OSS takes its own upper-case ETags back; moto wants its own.
                body = re.sub(rb"<ETag>([^<]*)</ETag>", lambda m: b"<ETag>" + m.group(1).lower() + b"</ETag>", body)
        if is_copy:
            verdict = self.copy_conditions(mode, lower)
            if verdict:
                return self.refuse(*verdict)
        headers = [(k, v) for k, v in headers if not k.lower().startswith(("x-amz-copy-source-if", "x-oss-"))]

        if self.command == "PUT" and mode == "exoscale" and len(parts) == 1 and not url.query:
            # moto knows no Exoscale zone: the bucket goes to its default
            # region, which it takes from the signature's scope.
            body = b""
            headers = [(k, re.sub(r"/[^/]+/s3/aws4_request", "/us-east-1/s3/aws4_request", v)
                        if k.lower() == "authorization" else v) for k, v in headers]
        if self.command == "GET" and mode == "exoscale" and len(parts) == 1 and "location" in query:
            # Exoscale names its zone; the client sends a bucket elsewhere
            # for an Amazon region.
            zone = (f'<?xml version="1.0" encoding="UTF-8"?><LocationConstraint xmlns="{NS}">ch-dk-2'
                    "</LocationConstraint>").encode()
            return self.reply(200, [("Content-Type", "application/xml")], zone)
        if self.command == "GET" and mode in PAGED and len(parts) == 1 and "uploads" in query:
            return self.page_uploads(target, headers, query)
        if self.command == "GET" and mode in PAGED and len(parts) >= 2 and "uploadId" in query:
            return self.page_parts(url, headers, query)
        if self.command == "GET" and not parts and mode == "digitalocean" and host != self.opts.home:
            empty = (f'<ListAllMyBucketsResult xmlns="{NS}"><Owner><ID>o</ID></Owner><Buckets></Buckets>'
                     "</ListAllMyBucketsResult>").encode()
            return self.reply(200, [("Content-Type", "application/xml")], empty)

        status, rheaders, data = self.upstream(self.command, target, headers, body)
        if mode == "oss":
            rheaders, data = self.oss_reply(status, rheaders, data, parts)
        self.reply(status, rheaders, data, self.command == "HEAD")

    def copy_conditions(self, mode, lower):
        """An error to answer for a failed copy condition, or None."""
        prefix = "x-oss-copy-source-if-" if mode == "oss" else "x-amz-copy-source-if-"
        asked = {k[len(prefix):]: v for k, v in lower.items() if k.startswith(prefix)}
        if not asked or mode in IGNORE_CONDITIONS:
            return None
        source = urllib.parse.unquote(lower["x-amz-copy-source"])
        # moto wants some Authorization, never checking it.
        auth = [(k, v) for k, v in self.headers.items() if k.lower() == "authorization"]
        status, rheaders, _ = self.upstream("HEAD", urllib.parse.quote(source if source.startswith("/") else
                                                                        "/" + source), auth)
        if status != 200:
            return None
        info = {k.lower(): v for k, v in rheaders}
        etag = info.get("etag", "").strip('"').lower()
        modified = email.utils.parsedate_to_datetime(info["last-modified"])

        def date(v):
            try:
                return email.utils.parsedate_to_datetime(v)
            except (TypeError, ValueError):
                return None

        failed = False
        if "match" in asked and asked["match"].strip('"').lower() != etag:
            failed = True
        if "none-match" in asked and asked["none-match"].strip('"').lower() == etag:
            failed = True
        if "unmodified-since" in asked and date(asked["unmodified-since"]) and modified > date(
                asked["unmodified-since"]):
            failed = True
        if "modified-since" in asked and date(asked["modified-since"]) and modified <= date(asked["modified-since"]):
            failed = True
        if not failed:
            return None
        if mode == "oss":
            return (304, "NotModified", "a copy condition failed")
        return (412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold")

    def oss_request_headers(self, headers):
        out = []
        for k, v in headers:
            name = k.lower()
            if name.startswith("x-amz-meta-") or name.startswith("x-amz-copy-source-if"):
                continue  # OSS reads neither under these names
            if name.startswith("x-oss-meta-"):
                out.append(("x-amz-meta-" + name[len("x-oss-meta-"):], v))
                continue
            out.append((k, v))
        return out

    def oss_reply(self, status, rheaders, data, parts):
        out = []
        has_class = False
        for k, v in rheaders:
            name = k.lower()
            # Metadata goes back under X-Amz-Meta- names: the S3 client keeps
            # no other reply names as metadata.
            if name == "etag":
                v = v.upper()
            elif name == "x-amz-storage-class":
                has_class = True
            out.append((k, v))
        if status == 200 and len(parts) >= 2 and self.command in ("GET", "HEAD") and not has_class:
            out.append(("x-amz-storage-class", "STANDARD"))
        if data and b"<ETag>" in data:
            data = re.sub(rb"<ETag>([^<]*)</ETag>", lambda m: b"<ETag>" + HEX.sub(lambda h: h.group(0).upper(), m.group(1))
                          + b"</ETag>", data)
        if data and b"<ListAllMyBucketsResult" in data:
            data = data.replace(b"</Name>", b"</Name><Location>oss-cn-beijing</Location>")
        return out, data

    # --- paging that moto does not do ---

    def page_uploads(self, target, headers, query):
        bucket_path = urllib.parse.urlsplit(target).path
        status, rheaders, data = self.upstream("GET", bucket_path + "?uploads", headers)
        if status != 200:
            return self.reply(status, rheaders, data)
        root = ET.fromstring(data)
        uploads = [(u.findtext(f"{{{NS}}}Key"), u.findtext(f"{{{NS}}}UploadId"), u)
                   for u in root.findall(f"{{{NS}}}Upload")]
        uploads.sort(key=lambda u: u[0])
        key_marker = query.get("key-marker", [""])[0]
        id_marker = query.get("upload-id-marker", [""])[0]
        start = 0
        if key_marker:
            start = len(uploads)
            for i, (key, uid, _) in enumerate(uploads):
                if key > key_marker or (key == key_marker and id_marker and uid == id_marker):
                    start = i + (1 if key == key_marker else 0)
                    break
        page = uploads[start:start + self.opts.page]
        more = start + self.opts.page < len(uploads)
        body = [f'<?xml version="1.0" encoding="UTF-8"?><ListMultipartUploadsResult xmlns="{NS}">',
                f"<Bucket>{bucket_path.strip('/')}</Bucket><KeyMarker>{key_marker}</KeyMarker>",
                f"<UploadIdMarker>{id_marker}</UploadIdMarker>",
                f"<NextKeyMarker>{page[-1][0] if more else ''}</NextKeyMarker>",
                f"<NextUploadIdMarker>{page[-1][1] if more else ''}</NextUploadIdMarker>",
                f"<MaxUploads>{self.opts.page}</MaxUploads><IsTruncated>{str(more).lower()}</IsTruncated>"]
        for _, _, u in page:
            body.append(ET.tostring(u, encoding="unicode").replace(f"ns0:", "").replace(f' xmlns:ns0="{NS}"', ""))
        body.append("</ListMultipartUploadsResult>")
        self.reply(200, [("Content-Type", "application/xml")], "".join(body).encode())

    def page_parts(self, url, headers, query):
        upload = query["uploadId"][0]
        status, rheaders, data = self.upstream(
            "GET", url.path + "?" + urllib.parse.urlencode({"uploadId": upload, "max-parts": "1000"}), headers)
        if status != 200:
            return self.reply(status, rheaders, data)
        root = ET.fromstring(data)
        marker = int(query.get("part-number-marker", ["0"])[0] or 0)
        found = [p for p in root.findall(f"{{{NS}}}Part") if int(p.findtext(f"{{{NS}}}PartNumber")) > marker]
        page = found[:self.opts.page]
        more = len(found) > self.opts.page
        last = page[-1].findtext(f"{{{NS}}}PartNumber") if page else str(marker)
        body = [f'<?xml version="1.0" encoding="UTF-8"?><ListPartsResult xmlns="{NS}">',
                f"<Bucket>{url.path.split('/')[1]}</Bucket><Key>{'/'.join(url.path.split('/')[2:])}</Key>",
                f"<UploadId>{upload}</UploadId><PartNumberMarker>{marker}</PartNumberMarker>",
                f"<NextPartNumberMarker>{last}</NextPartNumberMarker><MaxParts>{self.opts.page}</MaxParts>",
                f"<IsTruncated>{str(more).lower()}</IsTruncated>"]
        for p in page:
            body.append(ET.tostring(p, encoding="unicode").replace("ns0:", "").replace(f' xmlns:ns0="{NS}"', ""))
        body.append("</ListPartsResult>")
        self.reply(200, [("Content-Type", "application/xml")], "".join(body).encode())

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--upstream", required=True)
    p.add_argument("--mode", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--host-labels", type=int, default=3)
    p.add_argument("--page", type=int, default=2)
    p.add_argument("--home", default="")
    Proxy.opts = p.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", Proxy.opts.port), Proxy)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
