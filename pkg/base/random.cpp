/*
 * Bytes and Uint64 both draw through Fill, so neither returns after a failed draw.
 */
#include "pkg/base/random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorerero::random {

void Fill(std::span<char> buf) {
  // RAND_bytes takes an int length; feed large buffers in pieces.
  constexpr size_t kChunk = 1 << 30;
  for (size_t off = 0; off < buf.size(); off += kChunk) {
    // The last piece may be shorter, and an empty buf never enters the loop.
    size_t n = std::min(kChunk, buf.size() - off);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data() + off), static_cast<int>(n)) != 1) {
      std::fputs("fatal: no system randomness\n", stderr);
      std::abort();
    }
  }
}

std::string Bytes(size_t n) {
  std::string out(n, '\0');
  Fill(out);
  return out;
}

uint64_t Uint64() {
  char b[8];
  Fill(b);
  uint64_t v;
  // Copying avoids the alignment and aliasing trouble of a pointer cast.
  std::memcpy(&v, b, sizeof v);
  return v;
}

}  // namespace vorerero::random
