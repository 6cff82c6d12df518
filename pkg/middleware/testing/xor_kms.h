// xorKMS: a key manager for tests that seals by XOR with a mask, so keys
// are told apart by provider without any real key-encryption key. Its one
// master key id is "master".
#pragma once

#include <string>
#include <vector>

#include "pkg/secrets/kms/kms.h"

namespace vorerero::middleware::testing {

class xorKMS final : public kms::KMS {
 public:
  explicit xorKMS(uint8_t mask) : mask_(mask) {}
  Result<kms::GeneratedKey> GenerateKey(const Context&, const std::string& keyID, const kms::KeyContext&) override {
    if (keyID != "master") return Unexpected(errors::New("unknown master key"));
    kms::GeneratedKey k;
    for (size_t i = 0; i < k.Plain.size(); ++i) k.Plain[i] = static_cast<uint8_t>(i * 3 + ++generated_);
    for (uint8_t b : k.Plain) k.Sealed.push_back(static_cast<char>(b ^ mask_));
    return k;
  }
  Error Rotate(const Context&, const std::string&) override { return {}; }
  Result<std::vector<kms::Key>> RotatedKeys(const Context&) override { return std::vector<kms::Key>{}; }
  Result<kms::DataKey> UnsealKey(const Context&, const std::string& keyID, const std::string& sealed,
                                 const kms::KeyContext&) override {
    if (keyID != "master" || sealed.size() != 32) return Unexpected(errors::New("cannot unseal"));
    kms::DataKey k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(sealed[i]) ^ mask_;
    return k;
  }

 private:
  uint8_t mask_;
  uint8_t generated_ = 0;
};

}  // namespace vorerero::middleware::testing
