#!/usr/bin/env python3
"""Writes cmd/crypto/testdata/dare_vectors.json from the Python codec:
2.0 streams (by SHA-256) for fixed key and nonce, and small 1.0 streams
(whole, in hex) that the C++ reader must open. Run it again only when the
vectors are to change; the codec test checks the file against the codec."""

import hashlib
import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import dare_codec  # noqa: E402

KEY = bytes(range(32))
NONCE = bytes(range(0xA0, 0xAC))  # top bit set: the writer must clear it
SIZES = [0, 1, 65535, 65536, 65537, 200000]


def vectors():
    v20 = []
    for suite in (dare_codec.AES_256_GCM, dare_codec.CHACHA20_POLY1305):
        for seq in (0, 7):
            for size in SIZES:
                stream = dare_codec.encrypt_v20(dare_codec.pattern(size), KEY, NONCE, seq, suite)
                v20.append({"suite": suite, "seq": seq, "size": size, "stored": len(stream),
                            "sha256": hashlib.sha256(stream).hexdigest()})
    v10 = []
    for suite, seq, chunks in ((0, 0, [10, 20, 5]), (1, 7, [1, 65536, 3])):
        plain = dare_codec.pattern(sum(chunks))
        parts, pos = [], 0
        for c in chunks:
            parts.append(plain[pos:pos + c])
            pos += c
        randoms = [bytes([i] * 8) for i in range(len(chunks))]
        stream = dare_codec.encrypt_v10(parts, KEY, randoms, seq, suite)
        v10.append({"suite": suite, "seq": seq, "size": len(plain), "stream": stream.hex()})
    return {"key": KEY.hex(), "nonce": NONCE.hex(), "v20": v20, "v10": v10}


if __name__ == "__main__":
    out = pathlib.Path(__file__).resolve().parents[2] / "cmd/crypto/testdata/dare_vectors.json"
    out.write_text(json.dumps(vectors(), indent=1) + "\n")
