// Message digests and HMACs over OpenSSL 3: MD5, SHA-1, SHA-256 (and
// SHA-512 for HMAC). Results are raw bytes; hex them with encoding::HexEncode.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/io.h"

namespace vorerero::digest {

enum class Algorithm { kMD5, kSHA1, kSHA256, kSHA512 };

// Size in bytes of the algorithm's digest.
size_t Size(Algorithm a);

// An incremental digest; also an io::Writer so it can sit behind a tee.
// Thread safety: none.
class Hasher final : public io::Writer {
 public:
  explicit Hasher(Algorithm a);
  ~Hasher() override;
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;

  void Update(std::string_view data);
  Error Write(std::span<const char> data) override {
    Update(std::string_view(data.data(), data.size()));
    return {};
  }
  // The digest of everything written so far; the hasher may go on.
  std::string Sum() const;
  void Reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An incremental HMAC keyed once at construction.
class Hmac final : public io::Writer {
 public:
  Hmac(Algorithm a, std::string_view key);
  ~Hmac() override;
  Hmac(Hmac&&) noexcept;
  Hmac& operator=(Hmac&&) noexcept;

  void Update(std::string_view data);
  Error Write(std::span<const char> data) override {
    Update(std::string_view(data.data(), data.size()));
    return {};
  }
  std::string Sum() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string Sum(Algorithm a, std::string_view data);
std::string HmacSum(Algorithm a, std::string_view key, std::string_view data);
inline std::string MD5(std::string_view data) { return Sum(Algorithm::kMD5, data); }
inline std::string SHA1(std::string_view data) { return Sum(Algorithm::kSHA1, data); }
inline std::string SHA256(std::string_view data) { return Sum(Algorithm::kSHA256, data); }

// Compares secrets (MACs, check values) in time independent of content.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vorerero::digest
