#include "pkg/secrets/storage/cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/base/random.h"

namespace vorerero::secrets::storage {

const Error ErrSecretAuthentication = errors::New("secrets: message authentication failed");

namespace {

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

Result<CipherCtx> Init(const std::string& key, const std::string& nonce, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Unexpected(errors::New("secrets: out of memory"));
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      init(ctx.get(), nullptr, nullptr, U(key), U(nonce)) != 1)
    return Unexpected(errors::New("secrets: cannot initialise AES-256-GCM"));
  return ctx;
}

}  // namespace

Cipher::Cipher(Cipher&& o) noexcept : key_(std::move(o.key_)), nonce_(std::move(o.nonce_)) {
  OPENSSL_cleanse(o.key_.data(), o.key_.size());
}

Cipher::~Cipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<std::string> Cipher::Seal(std::string_view plaintext) const {
  VORERERO_TRY(auto ctx, Init(key_, nonce_, true));
  std::string out(plaintext.size() + kTagSize, '\0');
  int n = 0, fin = 0;
  if (EVP_EncryptUpdate(ctx.get(), U(out), &n, U(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), U(out) + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, U(out) + plaintext.size()) != 1)
    return Unexpected(errors::New("secrets: sealing failed"));
  return out;
}

Result<std::string> Cipher::Open(std::string_view sealed) const {
  if (sealed.size() < kTagSize) return Unexpected(ErrSecretAuthentication);
  VORERERO_TRY(auto ctx, Init(key_, nonce_, false));
  size_t len = sealed.size() - kTagSize;
  std::string out(len, '\0');
  std::string tag(sealed.substr(len));
  int n = 0, fin = 0;
  if (EVP_DecryptUpdate(ctx.get(), U(out), &n, U(sealed), static_cast<int>(len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, U(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), U(out) + n, &fin) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return Unexpected(ErrSecretAuthentication);
  }
  return out;
}

Cipher getCipher(std::string_view passphrase, std::string_view path, std::string_view salt) {
  std::string material;
  material.reserve(passphrase.size() + salt.size());
  material.append(passphrase).append(salt);
  std::string key = digest::SHA256(material);
  OPENSSL_cleanse(material.data(), material.size());
  return Cipher(std::move(key), digest::SHA256(path).substr(0, kNonceSize));
}

std::string NewSalt() { return random::Bytes(kSaltSize); }

std::string PassphraseCheckValue(std::string_view passphrase) {
  return encoding::HexEncode(digest::SHA256(passphrase));
}

bool PassphraseMatches(std::string_view passphrase, std::string_view check_value) {
  return digest::ConstantTimeEqual(PassphraseCheckValue(passphrase), check_value);
}

}  // namespace vorerero::secrets::storage
