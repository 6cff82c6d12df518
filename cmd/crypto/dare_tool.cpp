// Encrypts or decrypts a DARE stream from standard input to standard
// output, so the codec can be checked against another implementation.
// Usage: vorerero_dare_tool enc|dec KEY_HEX SEQ [SUITE [NONCE_HEX|- [MIN_VERSION]]]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "cmd/crypto/dare.h"
#include "pkg/base/encoding.h"

namespace {

class stdinReader final : public vorerero::io::Reader {
 public:
  // A count of 0 from ::read is end of input and passes through as the reader's end. The negative
  // result must be caught before the cast, since -1 would become a huge size_t.
  vorerero::Result<size_t> Read(std::span<char> buf) override {
    ssize_t n = ::read(0, buf.data(), buf.size());
    if (n < 0) return vorerero::Unexpected(vorerero::errors::New("read failed"));
    return static_cast<size_t>(n);
  }
};

int fail(const std::string& msg) {
  std::cerr << msg << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorerero::crypto::dare;
  if (argc < 4) return fail("usage: vorerero_dare_tool enc|dec KEY_HEX SEQ [SUITE [NONCE_HEX|- [MIN_VERSION]]]");
  const std::string mode = argv[1];
  auto key = vorerero::encoding::HexDecode(argv[2]);
  // The copy below takes its length from the decoded key, so the size has to be checked first.
  if (!key || key->size() != 32) return fail("key: 64 hex digits");
  Config c;
  std::copy(key->begin(), key->end(), c.key.begin());
  c.sequenceNumber = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  if (argc > 4) c.suite = static_cast<CipherSuite>(std::atoi(argv[4]));
  // "-" leaves the nonce unset while holding its place, so that MIN_VERSION can still be given.
  if (argc > 5 && std::string(argv[5]) != "-") {
    auto nonce = vorerero::encoding::HexDecode(argv[5]);
    if (!nonce || nonce->size() != 12) return fail("nonce: 24 hex digits");
    Nonce n{};
    std::copy(nonce->begin(), nonce->end(), n.begin());
    c.nonce = n;
  }
  if (argc > 6) c.minVersion = static_cast<uint8_t>(std::atoi(argv[6]));
  stdinReader in;
  auto r = mode == "enc" ? NewEncryptReader(in, c) : NewDecryptReader(in, c);
  if (!r) return fail(r.error().Message());
  char buf[1 << 16];
  // Output is written as it is read, so a failure partway leaves earlier bytes on standard output
  // and only the exit status 1 marks them as incomplete.
  for (;;) {
    auto n = (*r)->Read(buf);
    if (!n) return fail(n.error().Message());
    if (*n == 0) break;
    if (std::fwrite(buf, 1, *n, stdout) != *n) return fail("write failed");
  }
  // stdio buffers the output, so a write error may show up only at this flush.
  return std::fflush(stdout) == 0 ? 0 : 1;
}
