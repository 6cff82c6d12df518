"""An independent DARE codec (2.0 write and read, 1.0 write for read tests),
written from the format's description on python3-cryptography, so the C++
codec is checked against a second implementation rather than itself."""

import struct

from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

AES_256_GCM = 0
CHACHA20_POLY1305 = 1
PAYLOAD = 65536
HEADER = 16
TAG = 16


class DareError(Exception):
    pass


def _aead(suite, key):
    if suite == AES_256_GCM:
        return AESGCM(key)
    if suite == CHACHA20_POLY1305:
        return ChaCha20Poly1305(key)
    raise DareError("unsupported cipher suite")


def _nonce_v20(header, seq):
    nonce = bytearray(header[4:16])
    tail = struct.unpack("<I", bytes(nonce[8:12]))[0] ^ seq
    nonce[8:12] = struct.pack("<I", tail)
    return bytes(nonce)


def encrypt_v20(plain, key, nonce, seq=0, suite=AES_256_GCM):
    """The DARE 2.0 stream of plain; nonce is the 12-byte stream nonce."""
    aead = _aead(suite, key)
    base = bytes([nonce[0] & 0x7F]) + bytes(nonce[1:])
    out = bytearray()
    for start in range(0, len(plain), PAYLOAD):
        chunk = plain[start:start + PAYLOAD]
        final = start + PAYLOAD >= len(plain)
        n0 = base[0] | (0x80 if final else 0)
        header = bytes([0x20, suite]) + struct.pack("<H", len(chunk) - 1) + bytes([n0]) + base[1:]
        out += header + aead.encrypt(_nonce_v20(header, seq), chunk, header[:4])
        seq += 1
    return bytes(out)


def encrypt_v10(chunks, key, randoms, seq=0, suite=AES_256_GCM):
    """A DARE 1.0 stream with one package per chunk (any length 1..65536)
    and randoms[i] as package i's 8 random bytes."""
    aead = _aead(suite, key)
    out = bytearray()
    for chunk, rnd in zip(chunks, randoms):
        header = bytes([0x10, suite]) + struct.pack("<H", len(chunk) - 1) + struct.pack("<I", seq) + rnd
        out += header + aead.encrypt(header[4:16], chunk, header[:4])
        seq += 1
    return bytes(out)


def decrypt(stream, key, seq=0, min_version=0x10):
    """The plaintext of a DARE 1.0 or 2.0 stream; raises DareError."""
    out = bytearray()
    pos = 0
    first = None
    final = False
    while pos < len(stream):
        if final:
            raise DareError("data after final package")
        header = stream[pos:pos + HEADER]
        if len(header) < HEADER:
            raise DareError("unexpected EOF")
        version, suite = header[0], header[1]
        if version not in (0x10, 0x20) or version < min_version:
            raise DareError("unsupported version")
        if first is None:
            first = (version, suite, bytes([header[4] & 0x7F]) + header[5:16])
        elif (version, suite) != first[:2]:
            raise DareError("version or suite changed")
        length = struct.unpack("<H", header[2:4])[0] + 1
        body = stream[pos + HEADER:pos + HEADER + length + TAG]
        if len(body) < length + TAG:
            raise DareError("unexpected EOF")
        if version == 0x20:
            final = bool(header[4] & 0x80)
            if not final and length != PAYLOAD:
                raise DareError("invalid payload size")
            if bytes([header[4] & 0x7F]) + header[5:16] != first[2]:
                raise DareError("nonce mismatch")
            nonce = _nonce_v20(header, seq)
        else:
            if struct.unpack("<I", header[4:8])[0] != seq:
                raise DareError("sequence number mismatch")
            nonce = header[4:16]
        try:
            out += _aead(suite, key).decrypt(nonce, body, header[:4])
        except Exception as e:  # InvalidTag
            raise DareError("authentication failed") from e
        seq += 1
        pos += HEADER + length + TAG
    if first is not None and first[0] == 0x20 and not final:
        raise DareError("unexpected EOF")
    return bytes(out)


def pattern(n):
    """The plaintext of the vectors: n bytes of a fixed pattern."""
    return bytes((i * 131 + 17) & 0xFF for i in range(n))
