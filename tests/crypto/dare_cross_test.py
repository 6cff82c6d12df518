#!/usr/bin/env python3
"""The C++ DARE codec against the independent Python one: the committed
vectors are the Python codec's, the C++ writer produces them byte for byte,
and each side opens the other's streams (1.0 only where it is accepted).
Usage: dare_cross_test.py PATH_TO_vorerero_dare_tool"""

import hashlib
import json
import pathlib
import subprocess
import sys
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import dare_codec  # noqa: E402
import make_dare_vectors  # noqa: E402
import make_ssec_fixture  # noqa: E402

TOOL = None


def tool(mode, key, seq, data, suite=None, nonce=None, min_version=None):
    args = [TOOL, mode, key.hex(), str(seq)]
    if suite is not None:
        args.append(str(suite))
        args.append(nonce.hex() if nonce else "-")
        if min_version is not None:
            args.append(str(min_version))
    return subprocess.run(args, input=data, capture_output=True, check=False)


class DareCrossTest(unittest.TestCase):
    def test_committed_vectors_are_the_python_codecs(self):
        committed = json.loads((HERE.parents[1] / "cmd/crypto/testdata/dare_vectors.json").read_text())
        self.assertEqual(committed, make_dare_vectors.vectors())

    def test_committed_ssec_object_is_the_python_codecs(self):
        root = HERE.parents[1] / "cmd/fs/testdata/ssec"
        for rel, data in make_ssec_fixture.files().items():
            self.assertEqual((root / rel).read_bytes(), data, rel)

    def test_cpp_writer_matches_python_byte_for_byte(self):
        key, nonce = make_dare_vectors.KEY, make_dare_vectors.NONCE
        for suite in (0, 1):
            for seq in (0, 7):
                for size in make_dare_vectors.SIZES:
                    plain = dare_codec.pattern(size)
                    want = dare_codec.encrypt_v20(plain, key, nonce, seq, suite)
                    got = tool("enc", key, seq, plain, suite, nonce)
                    self.assertEqual(got.returncode, 0, got.stderr)
                    self.assertEqual(hashlib.sha256(got.stdout).hexdigest(), hashlib.sha256(want).hexdigest(),
                                     (suite, seq, size))
                    back = tool("dec", key, seq, want)
                    self.assertEqual(back.returncode, 0, back.stderr)
                    self.assertEqual(back.stdout, plain, (suite, seq, size))

    def test_python_opens_cpp_streams_with_random_nonces(self):
        key = bytes(range(100, 132))
        plain = dare_codec.pattern(200000)
        for suite in (0, 1):
            got = tool("enc", key, 7, plain, suite)
            self.assertEqual(got.returncode, 0, got.stderr)
            self.assertEqual(dare_codec.decrypt(got.stdout, key, 7), plain)
            broken = bytearray(got.stdout)
            broken[70000] ^= 1
            with self.assertRaises(dare_codec.DareError):
                dare_codec.decrypt(bytes(broken), key, 7)

    def test_version_10_is_read_unless_only_20_is_accepted(self):
        key = make_dare_vectors.KEY
        chunks = [dare_codec.pattern(10), dare_codec.pattern(65536), dare_codec.pattern(3)]
        stream = dare_codec.encrypt_v10(chunks, key, [b"\x01" * 8] * 3, 5, 1)
        got = tool("dec", key, 5, stream)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(got.stdout, b"".join(chunks))
        refused = tool("dec", key, 5, stream, 0, None, 0x20)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn(b"unsupported version", refused.stderr)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
