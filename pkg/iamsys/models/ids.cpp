#include "pkg/iamsys/models/ids.h"

#include <vector>

#include "pkg/base/encoding.h"
#include "pkg/base/random.h"

namespace vorerero::iamsys::models {

namespace {

// The characters a to b, both included.
std::string makeRange(char a, char b) {
  std::string out;
  for (char c = a; c <= b; ++c) out.push_back(c);
  return out;
}

// A uniform draw from [0, n): values of the last partial block of 2^64 are
// drawn again, so no character is favoured.
size_t uniform(size_t n) {
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t v = random::Uint64();
    if (v < limit) return static_cast<size_t>(v % n);
  }
}

std::string draw(const std::string& alphabet, int count) {
  std::string out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(alphabet[uniform(alphabet.size())]);
  return out;
}

}  // namespace

std::string newID(std::string_view prefix) {
  return std::string(prefix) + encoding::Base32HexEncode(random::Bytes(25), encoding::Padding::kRaw);
}

std::string newAccessKeyID() {
  static const std::string alphabet = makeRange('0', '9') + makeRange('A', 'Z');
  return "AIKA" + draw(alphabet, 16);
}

std::string newSecretAccessKey() {
  static const std::string alphabet = "+/" + makeRange('0', '9') + makeRange('@', 'Z') + makeRange('a', 'z');
  return draw(alphabet, 40);
}

}  // namespace vorerero::iamsys::models
