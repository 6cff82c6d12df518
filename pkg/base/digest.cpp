/*
 * Computes digests and HMACs through OpenSSL's EVP interfaces. A Hasher or Hmac keeps its OpenSSL
 * context behind impl_, takes bytes through Update, and finalises a copy of that context in Sum,
 * so more data may follow. The one-shot functions run the same three steps on a local object. A
 * failed OpenSSL call ends the process through Check, so callers get no error to handle.
 */
#include "pkg/base/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace vorerero::digest {

namespace {

const EVP_MD* MD(Algorithm a) {
  switch (a) {
    case Algorithm::kMD5:
      return EVP_md5();
    case Algorithm::kSHA1:
      return EVP_sha1();
    case Algorithm::kSHA256:
      return EVP_sha256();
    case Algorithm::kSHA512:
      return EVP_sha512();
  }
  // Reached only by a value outside the enum; MDName falls back to the same algorithm.
  return EVP_sha256();
}

// OpenSSL only fails here on allocation failure or a broken build.
void Check(int ok) {
  // These EVP calls return 1 for success; callers turn a null pointer into 0 to use the same
  // check.
  if (ok != 1) {
    std::fputs("fatal: OpenSSL digest failure\n", stderr);
    std::abort();
  }
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// EVP_MAC picks its digest by name, not by EVP_MD pointer, so this switch must stay in step with
// MD.
const char* MDName(Algorithm a) {
  switch (a) {
    case Algorithm::kMD5:
      return "MD5";
    case Algorithm::kSHA1:
      return "SHA1";
    case Algorithm::kSHA256:
      return "SHA256";
    case Algorithm::kSHA512:
      return "SHA512";
  }
  return "SHA256";
}

}  // namespace

size_t Size(Algorithm a) { return static_cast<size_t>(EVP_MD_get_size(MD(a))); }

struct Hasher::Impl {
  // Kept because Reset has to start the context again with the same digest.
  Algorithm algorithm;
  MdCtx ctx{EVP_MD_CTX_new()};
};

Hasher::Hasher(Algorithm a) : impl_(std::make_unique<Impl>()) {
  impl_->algorithm = a;
  Check(impl_->ctx ? 1 : 0);
  Check(EVP_DigestInit_ex(impl_->ctx.get(), MD(a), nullptr));
}
// Defaulted here, where Impl is complete, because the unique_ptr must be able to delete it.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::Update(std::string_view data) { Check(EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size())); }

std::string Hasher::Sum() const {
  // Finalising ends a context, so it is done on a copy and the live one can take more updates.
  MdCtx copy(EVP_MD_CTX_new());
  Check(copy ? 1 : 0);
  Check(EVP_MD_CTX_copy_ex(copy.get(), impl_->ctx.get()));
  // Room for the largest digest, cut afterwards to the n bytes written, such as 32 for SHA-256.
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int n = 0;
  Check(EVP_DigestFinal_ex(copy.get(), reinterpret_cast<unsigned char*>(out.data()), &n));
  out.resize(n);
  return out;
}

void Hasher::Reset() { Check(EVP_DigestInit_ex(impl_->ctx.get(), MD(impl_->algorithm), nullptr)); }

struct Hmac::Impl {
  std::unique_ptr<EVP_MAC, MacFree> mac;
  std::unique_ptr<EVP_MAC_CTX, MacFree> ctx;
};

Hmac::Hmac(Algorithm a, std::string_view key) : impl_(std::make_unique<Impl>()) {
  impl_->mac.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  Check(impl_->mac ? 1 : 0);
  impl_->ctx.reset(EVP_MAC_CTX_new(impl_->mac.get()));
  Check(impl_->ctx ? 1 : 0);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(MDName(a)), 0),
      OSSL_PARAM_construct_end(),
  };
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer.
  static const unsigned char kEmpty = 0;
  const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  Check(EVP_MAC_init(impl_->ctx.get(), k, key.size(), params));
}
Hmac::~Hmac() = default;
Hmac::Hmac(Hmac&&) noexcept = default;
Hmac& Hmac::operator=(Hmac&&) noexcept = default;

void Hmac::Update(std::string_view data) {
  Check(EVP_MAC_update(impl_->ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()));
}

std::string Hmac::Sum() const {
  // The duplicate carries the key and the data absorbed so far, so the original stays usable after
  // the final step.
  std::unique_ptr<EVP_MAC_CTX, MacFree> copy(EVP_MAC_CTX_dup(impl_->ctx.get()));
  Check(copy ? 1 : 0);
  std::string out(EVP_MAX_MD_SIZE, '\0');
  size_t n = 0;
  Check(EVP_MAC_final(copy.get(), reinterpret_cast<unsigned char*>(out.data()), &n, out.size()));
  out.resize(n);
  return out;
}

std::string Sum(Algorithm a, std::string_view data) {
  Hasher h(a);
  h.Update(data);
  return h.Sum();
}

std::string HmacSum(Algorithm a, std::string_view key, std::string_view data) {
  Hmac h(a, key);
  h.Update(data);
  return h.Sum();
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Unequal lengths return at once; only the content comparison takes constant time.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vorerero::digest
