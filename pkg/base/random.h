// Cryptographically secure random bytes (OpenSSL's DRBG).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vorerero::random {

// Fills buf. Aborts the process if the system cannot give randomness: no
// caller can go on safely without it.
void Fill(std::span<char> buf);
std::string Bytes(size_t n);
uint64_t Uint64();

}  // namespace vorerero::random
