#!/usr/bin/env python3
"""Writes cmd/fs/testdata/ssec/, a filesystem store's SSE-C object made by
the Python codec: "bucket/dir/obj" (the stored stream) and its fs.json, the
object key sealed under a fixed customer key ("DAREv2-HMAC-SHA256", domain
"SSE-C"), the ETag sealed with the object key. The store's test reads it
with right, wrong, missing and copy-source keys. Run it again only when
the fixture is to change; dare_cross_test checks the files against it."""

import base64
import hashlib
import hmac
import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import dare_codec  # noqa: E402

CLIENT_KEY = bytes([0x5C] * 32)
OBJECT_KEY = bytes(range(0x40, 0x60))
IV = bytes(range(0x80, 0xA0))
NONCES = (bytes([1] * 12), bytes([2] * 12), bytes([3] * 12))
SIZE = 70000  # two packages
BUCKET, OBJECT = "bucket", "dir/obj"


def sealed_object(bucket, obj):
    """(stored stream, fs.json metadata) of the object named bucket/obj in
    its store: the stream does not depend on the name, the sealed key does."""
    plain = dare_codec.pattern(SIZE)
    sealing = hmac.new(CLIENT_KEY, IV + b"SSE-C" + b"DAREv2-HMAC-SHA256" + f"{bucket}/{obj}".encode(),
                       hashlib.sha256).digest()
    sealed_key = dare_codec.encrypt_v20(OBJECT_KEY, sealing, NONCES[0])
    etag_key = hmac.new(OBJECT_KEY, b"SSE-etag", hashlib.sha256).digest()
    etag = dare_codec.encrypt_v20(hashlib.md5(plain).digest(), etag_key, NONCES[1]).hex()
    meta = {
        "X-Vorerero-Internal-Server-Side-Encryption-Iv": base64.b64encode(IV).decode(),
        "X-Vorerero-Internal-Server-Side-Encryption-Seal-Algorithm": "DAREv2-HMAC-SHA256",
        "X-Vorerero-Internal-Server-Side-Encryption-Sealed-Key": base64.b64encode(sealed_key).decode(),
        "content-type": "application/octet-stream",
        "etag": etag,
    }
    return dare_codec.encrypt_v20(plain, OBJECT_KEY, NONCES[2]), meta


def files():
    """{relative path: bytes} of the store's files for the object."""
    stored, meta = sealed_object(BUCKET, OBJECT)
    record = {"version": "1.0.2", "checksum": {"algorithm": "", "blocksize": 0, "hashes": None},
              "meta": dict(sorted(meta.items()))}
    return {
        f"{BUCKET}/{OBJECT}": stored,
        f".vorerero.sys/buckets/{BUCKET}/{OBJECT}/fs.json": json.dumps(record, separators=(",", ":")).encode(),
    }


if __name__ == "__main__":
    out = pathlib.Path(__file__).resolve().parents[2] / "cmd/fs/testdata/ssec"
    for rel, data in files().items():
        (out / rel).parent.mkdir(parents=True, exist_ok=True)
        (out / rel).write_bytes(data)
