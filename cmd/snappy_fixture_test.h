// The Snappy-framed fixture shared by the reader tests.
//
// cmd/testdata/snappy_part{1,2}.sz were written once by Debian's
// python3-snappy (framing and compression), its CRC helper replaced by
// python3-crcmod's because the packaged extension fails under Python 3.11:
//
//   /usr/bin/python3 - <<'PY'
//   import crcmod.predefined, snappy, snappy.snappy
//   snappy.snappy._crc32c = crcmod.predefined.mkCrcFun("crc-32c")
//   def lcg_bytes(n, seed):
//       out = bytearray(); x = seed
//       for _ in range(n):
//           x = (x * 1103515245 + 12345) % (1 << 31)
//           out.append((x >> 16) & 0xff)
//       return bytes(out)
//   text = b"".join(b"line %05d of the first part\n" % i for i in range(2600))[:70000]
//   noise = lcg_bytes(3000, 7)
//   for name, data in (("snappy_part1.sz", text), ("snappy_part2.sz", noise)):
//       open(name, "wb").write(snappy.StreamCompressor().add_chunk(data))
//   PY
//
// The first part holds two compressed chunks, the second one uncompressed chunk.
#pragma once

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <string>

namespace vorerero::cmd::testing {

inline std::string snappyFixture(const char* name) {
  std::string path = std::string(VORERERO_CMD_TESTDATA) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The plaintext of the first part.
inline std::string snappyPart1Source() {
  std::string text;
  for (int i = 0; i < 2600; ++i) text += fmt::format("line {:05d} of the first part\n", i);
  return text.substr(0, 70000);
}

// The plaintext of the second part.
inline std::string snappyPart2Source() {
  std::string out;
  uint64_t x = 7;
  for (int i = 0; i < 3000; ++i) {
    x = (x * 1103515245 + 12345) % (uint64_t{1} << 31);
    out.push_back(static_cast<char>((x >> 16) & 0xff));
  }
  return out;
}

}  // namespace vorerero::cmd::testing
