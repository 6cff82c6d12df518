#!/usr/bin/python3
"""Throughput of the client's select decoder beside botocore's event-stream
parser (python3-botocore) over the same recorded stream, in one run.
Writes a stream of SIZE_MIB MiB of "Records" events (256 KiB payloads, as
servers send them), Stats, and End to a temporary file, then decodes it with
both.
Run: /usr/bin/python3 s3client/select_bench.py BUILD/s3client/s3client_select_bench [SIZE_MIB]
"""
import os
import struct
import subprocess
import sys
import tempfile
import time
import zlib

from botocore.eventstream import EventStreamBuffer


def header(name, value):
    n, v = name.encode(), value.encode()
    return struct.pack(">B", len(n)) + n + b"\x07" + struct.pack(">H", len(v)) + v


def message(headers, payload):
    block = b"".join(header(k, v) for k, v in headers)
    prelude = struct.pack(">II", 16 + len(block) + len(payload), len(block))
    out = prelude + struct.pack(">I", zlib.crc32(prelude)) + block + payload
    return out + struct.pack(">I", zlib.crc32(out))


def write_stream(path, size):
    piece = message([(":message-type", "event"), (":event-type", "Records"),
                     (":content-type", "application/octet-stream")], b"r" * (256 << 10))
    with open(path, "wb") as f:
        for _ in range(size // (256 << 10)):
            f.write(piece)
        stats = b"<Stats><BytesScanned>1</BytesScanned><BytesProcessed>1</BytesProcessed>" \
                b"<BytesReturned>1</BytesReturned></Stats>"
        f.write(message([(":message-type", "event"), (":event-type", "Stats"), (":content-type", "text/xml")], stats))
        f.write(message([(":message-type", "event"), (":event-type", "End")], b""))


def botocore_decode(path):
    buf = EventStreamBuffer()
    records = 0
    start = time.monotonic()
    with open(path, "rb") as f:
        while True:
            chunk = f.read(1 << 20)
            if not chunk:
                break
            buf.add_data(chunk)
            for event in buf:
                if event.headers.get(":event-type") == "Records":
                    records += len(event.payload)
    return records, time.monotonic() - start


def main():
    binary = sys.argv[1]
    size = int(sys.argv[2]) << 20 if len(sys.argv) > 2 else 1 << 30
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "select.stream")
        write_stream(path, size)
        stream_bytes = os.path.getsize(path)
        ours = subprocess.run([binary, path], check=True, capture_output=True, text=True).stdout.split()
        our_records, our_s = int(ours[0]), float(ours[1])
        boto_records, boto_s = botocore_decode(path)
    assert our_records == boto_records == size, (our_records, boto_records, size)
    print("stream %d bytes, load %.1f" % (stream_bytes, os.getloadavg()[0]))
    print("client decoder: %.0f MiB/s" % (stream_bytes / our_s / (1 << 20)))
    print("botocore:       %.0f MiB/s" % (stream_bytes / boto_s / (1 << 20)))
    print("ratio client/botocore: %.1f" % (boto_s / our_s))


if __name__ == "__main__":
    main()
