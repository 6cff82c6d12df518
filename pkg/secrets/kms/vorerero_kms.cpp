// The system's own key manager: RSA-OAEP (SHA-256, MGF1-SHA-256) under
// uploaded RSA key-encryption keys, parsed once per process.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/conf/kms_provider.h"
#include "pkg/conf/storage.h"
#include "pkg/secrets/kms/kms.h"
#include "pkg/secrets/storage/secrets.h"

namespace vorerero::kms {

namespace {

using pkey = std::shared_ptr<EVP_PKEY>;

// The reason of the earliest queued OpenSSL error ("wrong tag"); the
// queue is cleared.
std::string opensslError() {
  // Must be read and copied before the queue is cleared. With an empty queue, or a code without a
  // text, the pointer is null and the fallback is used.
  const char* reason = ERR_reason_error_string(ERR_peek_error());
  std::string out = reason ? reason : "unknown error";
  ERR_clear_error();
  return out;
}

// Reads the first PEM block and ignores its label: the bytes are tried as PKCS#8 and then as
// PKCS#1, so the content decides the format. A failure of both reports both reasons.
Result<pkey> pemBytesToRsa(const std::string& pem) {
  // The BIO reads straight from pem without a copy, so pem has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    // Errors left in the queue would be picked up by a later opensslError, which reports the
    // earliest.
    ERR_clear_error();
    return Unexpected(errors::New("no PEM data found"));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  // The deleter is a lambda because OPENSSL_free is a macro and has no address.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der(data, [](unsigned char* p) { OPENSSL_free(p); });

  // The d2i functions advance the pointer they are given, so they get a copy; it is set back to
  // the start for the second attempt.
  const unsigned char* p = der.get();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len), PKCS8_PRIV_KEY_INFO_free);
  std::string p8err;
  if (p8) {
    EVP_PKEY* k = EVP_PKCS82PKEY(p8.get());
    if (k) {
      // Owned at once, so the refusal just below frees the key too.
      pkey key(k, EVP_PKEY_free);
      // A valid PKCS#8 key of another type, such as EC, ends here with its own message and is not
      // tried as PKCS#1.
      if (EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) {
        return Unexpected(errors::New("provided PKCS#8 PEM did not contain a private RSA key"));
      }
      return key;
    }
  }
  // Taken before the second attempt, so that the two sets of errors do not mix.
  p8err = opensslError();
  p = der.get();
  EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
  if (k) return pkey(k, EVP_PKEY_free);
  std::string p1err = opensslError();
  return Unexpected(
      errors::Errorf("failed to parse private key, tried as PKCS#1 (err: {}) & PKCS#8 (err: {})", p1err, p8err));
}

// The ID is the SHA-256 of the DER public key, so it does not depend on how the private key was
// wrapped: PKCS#1 and PKCS#8 files of one key give one ID. The 32-byte hash makes 43 characters of
// unpadded URL-safe base64.
Result<std::string> keyIDOf(EVP_PKEY* k) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(k, &der);
  if (n <= 0) return Unexpected(errors::Errorf("encoding the public key: {}", opensslError()));
  std::string spki(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return encoding::Base64Encode(digest::SHA256(spki), encoding::Base64Alphabet::kURL, encoding::Padding::kRaw);
}

// One RSA-OAEP operation (SHA-256 for the hash and for MGF1) with label.
Result<std::string> oaep(EVP_PKEY* k, bool encrypt, const std::string& label, std::string_view in) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> c(EVP_PKEY_CTX_new(k, nullptr), EVP_PKEY_CTX_free);
  // The order matters: the context must be initialised before padding is set, and the OAEP digests
  // are accepted only once the padding is OAEP. The chain stops at the first step that fails.
  if (!c || (encrypt ? EVP_PKEY_encrypt_init(c.get()) : EVP_PKEY_decrypt_init(c.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(c.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(c.get(), EVP_sha256()) != 1) {
    return Unexpected(errors::Errorf("crypto/rsa: {}", opensslError()));
  }
  // On success the context takes over this buffer and frees it later, so it must come from
  // OpenSSL's allocator. On failure it is still owned here and is freed below.
  void* l = OPENSSL_memdup(label.data(), label.size());
  if (!l || EVP_PKEY_CTX_set0_rsa_oaep_label(c.get(), l, static_cast<int>(label.size())) != 1) {
    OPENSSL_free(l);
    return Unexpected(errors::Errorf("crypto/rsa: {}", opensslError()));
  }
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  // Both an input and an output: the first run, without a buffer, sets it to the largest possible
  // size, and the second reads it as the room available and sets the true length.
  size_t outLen = 0;
  auto run = [&](unsigned char* out) {
    return encrypt ? EVP_PKEY_encrypt(c.get(), out, &outLen, src, in.size())
                   : EVP_PKEY_decrypt(c.get(), out, &outLen, src, in.size());
  };
  if (run(nullptr) != 1) return Unexpected(errors::Errorf("crypto/rsa: {}", opensslError()));
  std::string out(outLen, '\0');
  if (run(reinterpret_cast<unsigned char*>(out.data())) != 1) {
    // Decryption failures are one fixed text: nothing about the cause leaks.
    ERR_clear_error();
    return Unexpected(errors::New(encrypt ? "crypto/rsa: encryption error" : "crypto/rsa: decryption error"));
  }
  // A decryption usually fills less than the bound: with a 2048-bit key the buffer may hold up to
  // 256 bytes for a 32-byte data key.
  out.resize(outLen);
  return out;
}

// Keeps parsed keys in m_ by ID, filled on first use by Key. Entries are not removed, so a key
// that has been used stays usable until the process ends.
class kekCache {
 public:
  kekCache(std::string name, std::shared_ptr<conf::Storage> store, std::shared_ptr<secrets::SecretsStorage> secrets)
      : kmsName_(std::move(name)), confStorage_(std::move(store)), secretsStorage_(std::move(secrets)) {}

  // The PEM is parsed for its ID first, so text that is not an RSA private key is never written.
  // It is stored as given, and the cache is left alone until the key is first used.
  Result<std::string> StoreKey(const Context& ctx, const std::string& pem) {
    VORERERO_TRY(std::string id, computeKeyID(pem));
    VORERERO_RETURN_IF_ERROR(secretsStorage_->WriteKMSKey(ctx, kmsName_, id, pem));
    return id;
  }

  // Removes the stored PEM only; a parsed copy in m_ remains.
  Error DeleteKey(const Context& ctx, const std::string& id) {
    return secretsStorage_->DeleteKMSKey(ctx, kmsName_, id);
  }

  // The lock is not held during the storage read and the parse, so a slow read does not hold up
  // lookups of other keys. Two callers may therefore miss on one ID and both parse it; the later
  // one replaces the entry, and the earlier caller's shared pointer stays valid.
  Result<pkey> Key(const Context& ctx, const std::string& id) {
    {
      std::shared_lock lock(mu_);
      if (auto it = m_.find(id); it != m_.end()) return it->second;
    }
    auto pem = secretsStorage_->ReadKMSKey(ctx, kmsName_, id);
    // The storage's own error is replaced by a text that names only the ID.
    if (!pem) return Unexpected(errors::Errorf("Failed to read key '{}'", id));
    VORERERO_TRY(pkey k, pemBytesToRsa(*pem));
    std::unique_lock lock(mu_);
    m_[id] = k;
    return k;
  }

  Result<std::vector<kms::Key>> Keys(const Context& ctx) {
    (void)ctx;
    VORERERO_TRY(auto records, confStorage_->EncryptionKeysByKMSProvider(Context::Background(), kmsName_));
    // Times are compared in whole seconds, and the stable sort keeps the storage's order within
    // one second: records made at 20.9 s and 20.2 s stay as they came.
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
      return std::chrono::floor<std::chrono::seconds>(a->CreatedAt) <
             std::chrono::floor<std::chrono::seconds>(b->CreatedAt);
    });
    std::vector<kms::Key> out;
    out.reserve(records.size());
    for (const auto& r : records) {
      // A record that was not revoked gets the default time, which stands for no end. These keys
      // have no versions; each new one has its own ID.
      out.push_back(kms::Key{.ID = r->MasterKeyID,
                             .Activated = r->CreatedAt,
                             .Deactivated = r->RevokedAt.value_or(conf::Time{}),
                             .Version = ""});
    }
    return out;
  }

 private:
  std::shared_mutex mu_;  // guards m_
  std::map<std::string, pkey> m_;
  const std::string kmsName_;
  std::shared_ptr<conf::Storage> confStorage_;
  std::shared_ptr<secrets::SecretsStorage> secretsStorage_;
};

// Implements both interfaces on one object, so a holder of the KMS pointer can reach StoreKey and
// DeleteKey through a dynamic_cast to KeyStorer.
class vorereroKMS final : public KMS, public KeyStorer {
 public:
  explicit vorereroKMS(std::unique_ptr<kekCache> c) : kekCache_(std::move(c)) {}

  // The data key is made here from OpenSSL's random generator and sealed under the key-encryption
  // key; the caller gets both forms, and neither is stored.
  Result<GeneratedKey> GenerateKey(const Context& ctx, const std::string& keyID, const KeyContext& c) override {
    GeneratedKey out;
    if (RAND_bytes(out.Plain.data(), static_cast<int>(out.Plain.size())) != 1) {
      return Unexpected(errors::New("Unable to read enough randomness from the system"));
    }
    VORERERO_TRY(pkey k, kekCache_->Key(ctx, keyID));
    // A view of the bytes in out, not a copy, so out must stay in place until oaep returns.
    std::string_view plain(reinterpret_cast<const char*>(out.Plain.data()), out.Plain.size());
    VORERERO_TRY(out.Sealed, oaep(k.get(), true, prepareLabel(keyID, c), plain));
    return out;
  }

  Result<DataKey> UnsealKey(const Context& ctx, const std::string& keyID, const std::string& sealed,
                            const KeyContext& c) override {
    VORERERO_TRY(pkey k, kekCache_->Key(ctx, keyID));
    // The label must equal the one used for sealing. Another key ID or context gives another
    // label, and the OAEP check then fails with the fixed decryption error.
    VORERERO_TRY(std::string plain, oaep(k.get(), false, prepareLabel(keyID, c), sealed));
    DataKey key{};
    // OAEP can carry a message of other lengths, so a successful decryption does not prove a full
    // data key; the check also keeps the copy inside the array.
    if (plain.size() != key.size()) {
      return Unexpected(errors::Errorf("invalid content key length: {}", plain.size()));
    }
    std::copy(plain.begin(), plain.end(), key.begin());
    return key;
  }

  // A new key-encryption key arrives through StoreKey.
  Error Rotate(const Context&, const std::string&) override { return {}; }
  Result<std::vector<Key>> RotatedKeys(const Context& ctx) override { return kekCache_->Keys(ctx); }

  Result<std::string> StoreKey(const Context& ctx, const std::string& pem) override {
    return kekCache_->StoreKey(ctx, pem);
  }
  Error DeleteKey(const Context& ctx, const std::string& keyID) override { return kekCache_->DeleteKey(ctx, keyID); }

 private:
  std::unique_ptr<kekCache> kekCache_;
};

}  // namespace

// Goes through the same parser as Key, so a PEM that gets an ID here can also be loaded later.
Result<std::string> computeKeyID(const std::string& pem) {
  VORERERO_TRY(pkey k, pemBytesToRsa(pem));
  return keyIDOf(k.get());
}

// Only builds the objects and touches neither store, so it has no error to return; storage trouble
// shows at the first call that needs a key or the records.
std::shared_ptr<KMS> NewVorereroKMS(const std::string& providerName, std::shared_ptr<conf::Storage> store,
                                    std::shared_ptr<secrets::SecretsStorage> secrets) {
  return std::make_shared<vorereroKMS>(std::make_unique<kekCache>(providerName, std::move(store), std::move(secrets)));
}

}  // namespace vorerero::kms
