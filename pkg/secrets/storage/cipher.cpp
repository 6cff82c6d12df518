/*
 * Turns a passphrase, a row's path and its salt into an AES-256-GCM sealer, and a store's record
 * into the key those sealers are made from. NewStoreKey writes a record and OpenStoreKey reads one
 * back, choosing the format by its prefix and checking the passphrase before it gives out a
 * SealKey. SealKey::For then makes one Cipher per path and salt, and Seal and Open each set up
 * their own OpenSSL context, so concurrent calls share only constant key bytes.
 */
#include "pkg/secrets/storage/cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <charconv>
#include <memory>
#include <vector>

#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/base/random.h"

namespace vorerero::secrets::storage {

const Error ErrSecretAuthentication = errors::New("secrets: message authentication failed");
const Error ErrPassphraseMismatch =
    errors::New("secrets storage passphrase does not match the one Vorerero was first started with");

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
  // The cipher is chosen first without key or nonce, because the nonce length has to be set before
  // the nonce is read. OpenSSL takes 32 key bytes from the bare pointer, so key must be at least
  // that long.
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
  // GCM ciphertext is as long as its plaintext: 12 bytes in give 28 out, with the tag written at
  // offset 12. An empty plaintext gives the tag alone.
  std::string out(plaintext.size() + kTagSize, '\0');
  int n = 0, fin = 0;
  if (EVP_EncryptUpdate(ctx.get(), U(out), &n, U(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), U(out) + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, U(out) + plaintext.size()) != 1)
    return Unexpected(errors::New("secrets: sealing failed"));
  return out;
}

Result<std::string> Cipher::Open(std::string_view sealed) const {
  // Refused before the subtraction below, which would wrap round for an input of, say, 5 bytes.
  if (sealed.size() < kTagSize) return Unexpected(ErrSecretAuthentication);
  VORERERO_TRY(auto ctx, Init(key_, nonce_, false));
  size_t len = sealed.size() - kTagSize;
  std::string out(len, '\0');
  std::string tag(sealed.substr(len));
  int n = 0, fin = 0;
  // EVP_DecryptUpdate writes plaintext before anything is authenticated; the tag is compared in
  // EVP_DecryptFinal_ex and so must be set before it. On failure the unverified bytes are wiped
  // and not returned.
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
  // Reserving the full size keeps the appends from reallocating, which would leave a copy of the
  // passphrase in freed memory that the cleanse below cannot reach.
  material.reserve(passphrase.size() + salt.size());
  material.append(passphrase).append(salt);
  std::string key = digest::SHA256(material);
  OPENSSL_cleanse(material.data(), material.size());
  return Cipher(std::move(key), digest::SHA256(path).substr(0, kNonceSize));
}

std::string NewSalt() { return random::Bytes(kSaltSize); }

namespace {

constexpr std::string_view kRecordScheme = "pbkdf2-sha256";
// Part of the stored format: with another label, existing stretched records would be refused as a
// passphrase mismatch.
constexpr std::string_view kCheckLabel = "passphrase check";
// A record's count beyond this is refused rather than run for hours.
constexpr int kMaxKDFIterations = 100000000;

Result<std::string> stretch(std::string_view passphrase, std::string_view salt, int iterations) {
  std::string out(32, '\0');
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), U(salt), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), static_cast<int>(out.size()), U(out)) != 1) {
    return Unexpected(errors::New("secrets: cannot derive the store key"));
  }
  return out;
}

std::string checkOf(const std::string& stretched) {
  return encoding::HexEncode(digest::HmacSum(digest::Algorithm::kSHA256, stretched, kCheckLabel));
}

}  // namespace

std::shared_ptr<const SealKey> SealKey::make(bool stretched, std::string material) {
  return std::shared_ptr<const SealKey>(new SealKey(stretched, std::move(material)));
}

// Does not check the passphrase; OpenStoreKey calls PassphraseMatches before it comes here.
std::shared_ptr<const SealKey> SealKey::Legacy(std::string_view passphrase) {
  return make(false, std::string(passphrase));
}

SealKey::~SealKey() { OPENSSL_cleanse(material_.data(), material_.size()); }

Cipher SealKey::For(std::string_view path, std::string_view salt) const {
  // Both formats take the nonce from the path alone and differ in the row key. The stretched one
  // costs a single HMAC here, whatever the iteration count.
  if (!stretched_) return getCipher(material_, path, salt);
  return Cipher(digest::HmacSum(digest::Algorithm::kSHA256, material_, salt),
                digest::SHA256(path).substr(0, kNonceSize));
}

Result<StoreKey> NewStoreKey(std::string_view passphrase, int iterations) {
  const std::string salt = NewSalt();
  VORERERO_TRY(std::string stretched, stretch(passphrase, salt, iterations));
  // Formatted before stretched is moved into the key, since checkOf still reads it. The record
  // must be kept: its random salt is needed to derive the same key again.
  std::string record =
      fmt::format("{}${}${}${}", kRecordScheme, iterations, encoding::HexEncode(salt), checkOf(stretched));
  return StoreKey{std::move(record), SealKey::make(true, std::move(stretched))};
}

Result<std::shared_ptr<const SealKey>> OpenStoreKey(std::string_view passphrase, std::string_view record) {
  if (!record.starts_with(kRecordScheme)) {
    if (record.size() != 2 * digest::Size(digest::Algorithm::kSHA256)) {
      return Unexpected(errors::New("secrets: the store's passphrase record has no known form"));
    }
    if (!PassphraseMatches(passphrase, record)) return Unexpected(ErrPassphraseMismatch);
    return SealKey::Legacy(passphrase);
  }
  // "pbkdf2-sha256$<iterations>$<salt hex>$<check hex>"
  std::vector<std::string_view> parts;
  // Empty fields are kept, so "pbkdf2-sha256$1000$$aa" gives four parts and is refused later for
  // its empty salt.
  for (size_t at = 0;;) {
    size_t next = record.find('$', at);
    parts.push_back(record.substr(at, next == std::string_view::npos ? next : next - at));
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  const Error malformed = errors::New("secrets: the store's passphrase record is malformed");
  // The prefix test above also lets through a longer scheme name, so the whole first field is
  // compared here.
  if (parts.size() != 4 || parts[0] != kRecordScheme) return Unexpected(malformed);
  int iterations = 0;
  auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
  auto salt = encoding::HexDecode(parts[2]);
  // The count must fill its field: "x" sets ec, "12x" stops before the end, and "-5" parses but is
  // below 1.
  if (ec != std::errc() || end != parts[1].data() + parts[1].size() || iterations < 1 ||
      iterations > kMaxKDFIterations || !salt || salt->empty()) {
    return Unexpected(malformed);
  }
  VORERERO_TRY(std::string stretched, stretch(passphrase, *salt, iterations));
  if (!digest::ConstantTimeEqual(checkOf(stretched), parts[3])) {
    // This copy never reaches a SealKey, whose destructor would wipe it, so it is wiped here.
    OPENSSL_cleanse(stretched.data(), stretched.size());
    return Unexpected(ErrPassphraseMismatch);
  }
  return SealKey::make(true, std::move(stretched));
}

std::string PassphraseCheckValue(std::string_view passphrase) {
  return encoding::HexEncode(digest::SHA256(passphrase));
}

bool PassphraseMatches(std::string_view passphrase, std::string_view check_value) {
  return digest::ConstantTimeEqual(PassphraseCheckValue(passphrase), check_value);
}

}  // namespace vorerero::secrets::storage
