/*
 * Turns a byte source into a DARE stream and back, through two readers that pull from the source
 * only when their own Read is called. Each holds one package at a time: pos_ and len_ mark what is
 * still to be handed out, and when they meet the next package is sealed or opened. The writer
 * looks one byte ahead to know which package is last; the decrypting side takes version, suite and
 * nonce from the first header and holds later ones to them. Packages must be processed in order,
 * as the running sequence number enters the AEAD nonce.
 */
#include "cmd/crypto/dare.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "pkg/base/random.h"

namespace vorerero::crypto::dare {

const vorerero::Error ErrUnsupportedVersion = errors::New("sio: unsupported version");
const vorerero::Error ErrUnsupportedCipher = errors::New("sio: unsupported cipher suite");
const vorerero::Error ErrInvalidPayloadSize = errors::New("sio: invalid payload size");
const vorerero::Error ErrAuthentication = errors::New("sio: authentication failed");
const vorerero::Error ErrNonceMismatch = errors::New("sio: header nonce mismatch");
const vorerero::Error ErrUnexpectedEOF = errors::New("sio: unexpected EOF");
const vorerero::Error ErrUnexpectedData = errors::New("sio: unexpected data after final package");
const vorerero::Error ErrSequenceNumberMismatch = errors::New("sio: sequence number mismatch");
const vorerero::Error ErrStreamTooLarge = errors::New("sio: stream is too large");

namespace {

constexpr size_t kHeaderSize = 16;
constexpr size_t kTagSize = 16;
constexpr size_t kMaxPayload = 65536;
constexpr size_t kMaxPackage = kHeaderSize + kMaxPayload + kTagSize;
constexpr uint8_t kFinalFlag = 0x80;
// A 32-bit sequence number takes 2^32 values; one package more would repeat an AEAD nonce under
// the same key.
constexpr uint64_t kMaxPackages = uint64_t{1} << 32;

const vorerero::Error errCipherSetup = errors::New("sio: cipher setup failed");

// Reads until buf is full or src ends; the count read.
Result<size_t> readUpTo(io::Reader& src, std::span<uint8_t> buf) {
  size_t n = 0;
  // Read may return fewer bytes than asked for, so only a zero count is taken as the end. Callers
  // compare the result with the size they wanted to notice a cut stream.
  while (n < buf.size()) {
    VORERERO_TRY(size_t got, src.Read(std::span<char>(reinterpret_cast<char*>(buf.data()) + n, buf.size() - n)));
    if (got == 0) break;
    n += got;
  }
  return n;
}

uint32_t loadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
// The low byte goes first: v = 258 (0x0102) changes p[0] by 0x02 and p[1] by 0x01.
void xorLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] ^= static_cast<uint8_t>(v >> (8 * i));
}

// Any value but AES-256-GCM gets ChaCha20-Poly1305, so a suite read from a header must be checked
// before it comes here, as checkHeader does.
const EVP_CIPHER* evpCipher(CipherSuite s) {
  return s == CipherSuite::kAES256GCM ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
}

// One AEAD under one key; the key schedule is made once per suite.
class aead {
 public:
  aead() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~aead() { EVP_CIPHER_CTX_free(ctx_); }
  aead(const aead&) = delete;
  aead& operator=(const aead&) = delete;

  vorerero::Error Init(CipherSuite suite, const Key& key, bool encrypt) {
    if (ctx_ == nullptr) return errCipherSetup;
    // Sets the cipher and key but no nonce. Seal and Open pass null for both and give only the
    // nonce, which keeps the key schedule. The direction is fixed here, so one object either seals
    // or opens.
    int ok = encrypt ? EVP_EncryptInit_ex(ctx_, evpCipher(suite), nullptr, key.data(), nullptr)
                     : EVP_DecryptInit_ex(ctx_, evpCipher(suite), nullptr, key.data(), nullptr);
    if (ok != 1) return errCipherSetup;
    return {};
  }

  // Seals in[0..n) into out[0..n) and writes the tag after it.
  vorerero::Error Seal(const uint8_t* nonce, const uint8_t* ad, const uint8_t* in, size_t n, uint8_t* out) {
    int len = 0;
    // A null output marks the input as additional data, here the first 4 header bytes. Both suites
    // give ciphertext as long as the plaintext, so the tag lands at out + n.
    if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(ctx_, nullptr, &len, ad, 4) != 1 ||
        EVP_EncryptUpdate(ctx_, out, &len, in, static_cast<int>(n)) != 1 ||
        EVP_EncryptFinal_ex(ctx_, out + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + n) != 1) {
      return errCipherSetup;
    }
    return {};
  }

  // Opens in[0..n) followed by its tag into out[0..n).
  vorerero::Error Open(const uint8_t* nonce, const uint8_t* ad, const uint8_t* in, size_t n, uint8_t* out) {
    int len = 0;
    // The tag has to be set before the final call, which checks it. By then the plaintext is
    // already in out, so on an error the caller must not hand any of it on.
    if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_DecryptUpdate(ctx_, nullptr, &len, ad, 4) != 1 ||
        EVP_DecryptUpdate(ctx_, out, &len, in, static_cast<int>(n)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<uint8_t*>(in + n)) != 1 ||
        EVP_DecryptFinal_ex(ctx_, out + len, &len) != 1) {
      return ErrAuthentication;
    }
    return {};
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

class encryptReader final : public io::Reader {
 public:
  encryptReader(io::Reader& src, const Config& c, CipherSuite suite, const Nonce& nonce)
      : src_(src), suite_(suite), seq_(c.sequenceNumber), nonce_(nonce), package_(kMaxPackage), plain_(kMaxPayload) {
    // The top bit is kept free for the final flag, whether the nonce is random or came from the
    // config.
    nonce_[0] &= static_cast<uint8_t>(~kFinalFlag);
  }
  vorerero::Error Init(const Key& key) { return aead_.Init(suite_, key, true); }

  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    // Both start at 0, so the first read seals a package. done_ is looked at only once the buffer
    // is drained, so the final package is still delivered.
    if (pos_ == len_) {
      if (done_) return 0;
      VORERERO_TRY(bool more, fill());
      if (!more) return 0;
    }
    size_t n = std::min(buf.size(), len_ - pos_);
    std::memcpy(buf.data(), package_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  // Seals the next package; false when the source is spent. A full chunk
  // is final only when the source has nothing after it, so one byte is
  // read ahead and carried into the next package.
  Result<bool> fill() {
    size_t n = 0;
    if (carry_) {
      plain_[0] = *carry_;
      carry_.reset();
      n = 1;
    }
    VORERERO_TRY(size_t got, readUpTo(src_, std::span<uint8_t>(plain_.data() + n, kMaxPayload - n)));
    n += got;
    if (n == 0) {
      // Only an empty source gets here: a full chunk before was final
      // unless a byte was carried.
      done_ = true;
      return false;
    }
    // 65536 source bytes make one full package that is final, as the peek finds nothing. With
    // 65537 the first is not final, the extra byte is carried, and the next package holds that 1
    // byte.
    bool final = n < kMaxPayload;
    if (!final) {
      uint8_t next = 0;
      VORERERO_TRY(size_t peek, readUpTo(src_, std::span<uint8_t>(&next, 1)));
      if (peek == 0) {
        final = true;
      } else {
        carry_ = next;
      }
    }
    // The limit is on packages written and not on seq_, which may start above 0.
    if (packages_ == kMaxPackages) return Unexpected(ErrStreamTooLarge);
    VORERERO_RETURN_IF_ERROR(seal(n, final));
    done_ = final;
    return true;
  }

  vorerero::Error seal(size_t n, bool final) {
    uint8_t* h = package_.data();
    h[0] = kVersion20;
    h[1] = static_cast<uint8_t>(suite_);
    // The length is stored less one so that 65536 fits 16 bits: it becomes ff ff, and 100 becomes
    // 63 00.
    h[2] = static_cast<uint8_t>((n - 1) & 0xff);
    h[3] = static_cast<uint8_t>((n - 1) >> 8);
    std::memcpy(h + 4, nonce_.data(), nonce_.size());
    // The flag has to be set before the nonce is copied from the header. As part of the AEAD nonce
    // it is authenticated, though the additional data stops at h[3].
    if (final) h[4] |= kFinalFlag;
    Nonce iv;
    std::memcpy(iv.data(), h + 4, iv.size());
    xorLE32(iv.data() + 8, seq_);
    if (vorerero::Error e = aead_.Seal(iv.data(), h, plain_.data(), n, h + kHeaderSize); e) return e;
    ++seq_;
    ++packages_;
    pos_ = 0;
    len_ = kHeaderSize + n + kTagSize;
    return {};
  }

  io::Reader& src_;
  CipherSuite suite_;
  uint32_t seq_;
  Nonce nonce_;
  aead aead_;
  std::vector<uint8_t> package_;
  std::vector<uint8_t> plain_;
  std::optional<uint8_t> carry_;
  size_t pos_ = 0;
  size_t len_ = 0;
  uint64_t packages_ = 0;
  bool done_ = false;
};

class decryptReader final : public io::Reader {
 public:
  decryptReader(io::Reader& src, const Config& c)
      : src_(src),
        key_(c.key),
        seq_(c.sequenceNumber),
        minVersion_(c.minVersion),
        package_(kMaxPackage),
        plain_(kMaxPayload) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    if (pos_ == len_) {
      VORERERO_TRY(bool more, open());
      if (!more) return 0;
    }
    size_t n = std::min(buf.size(), len_ - pos_);
    std::memcpy(buf.data(), plain_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  // Reads and opens the next package; false at the stream's proper end.
  Result<bool> open() {
    // final_ stays set, so reads after the end keep returning 0 while the source has no more
    // bytes.
    if (final_) {
      uint8_t extra = 0;
      VORERERO_TRY(size_t more, readUpTo(src_, std::span<uint8_t>(&extra, 1)));
      if (more != 0) return Unexpected(ErrUnexpectedData);
      return false;
    }
    uint8_t* h = package_.data();
    VORERERO_TRY(size_t got, readUpTo(src_, std::span<uint8_t>(h, kHeaderSize)));
    if (got == 0) {
      // No package at all is the empty stream; 1.0 has no final flag, so
      // any package boundary may end it; 2.0 ends only after its final one.
      if (packages_ == 0 || version_ == kVersion10) return false;
      return Unexpected(ErrUnexpectedEOF);
    }
    if (got < kHeaderSize) return Unexpected(ErrUnexpectedEOF);
    VORERERO_RETURN_IF_ERROR(checkHeader(h));
    // Two length bytes give 1 to 65536, so header, payload and tag fit package_ even though the
    // length is not yet authenticated.
    const size_t payload = size_t{h[2]} + (size_t{h[3]} << 8) + 1;
    const bool final = version_ == kVersion20 && (h[4] & kFinalFlag) != 0;
    if (version_ == kVersion20 && !final && payload != kMaxPayload) return Unexpected(ErrInvalidPayloadSize);
    VORERERO_TRY(size_t body, readUpTo(src_, std::span<uint8_t>(h + kHeaderSize, payload + kTagSize)));
    if (body < payload + kTagSize) return Unexpected(ErrUnexpectedEOF);
    if (packages_ == kMaxPackages) return Unexpected(ErrStreamTooLarge);

    Nonce iv;
    std::memcpy(iv.data(), h + 4, iv.size());
    // In 1.0 the sequence number is already among the header's nonce bytes; for 2.0 it is mixed in
    // here. A dropped or moved 2.0 package thus gets the wrong nonce and fails to open.
    if (version_ == kVersion20) xorLE32(iv.data() + 8, seq_);
    VORERERO_RETURN_IF_ERROR(aead_.Open(iv.data(), h, h + kHeaderSize, payload, plain_.data()));
    // State moves only after the tag has been verified. On an error pos_ still equals len_, so
    // Read has nothing of the failed package to hand out.
    ++seq_;
    ++packages_;
    final_ = final;
    pos_ = 0;
    len_ = payload;
    return true;
  }

  // The header's version, suite and nonce against the stream's first.
  vorerero::Error checkHeader(const uint8_t* h) {
    const uint8_t version = h[0];
    const uint8_t suite = h[1];
    // The suite is known only from the first header, so the cipher is set up here and not in the
    // constructor.
    if (packages_ == 0) {
      if ((version != kVersion10 && version != kVersion20) || version < minVersion_) return ErrUnsupportedVersion;
      if (suite != static_cast<uint8_t>(CipherSuite::kAES256GCM) &&
          suite != static_cast<uint8_t>(CipherSuite::kChaCha20Poly1305)) {
        return ErrUnsupportedCipher;
      }
      version_ = version;
      suite_ = suite;
      std::memcpy(nonce_.data(), h + 4, nonce_.size());
      // Cleared because a stream of one package has the flag in its first header.
      nonce_[0] &= static_cast<uint8_t>(~kFinalFlag);
      if (vorerero::Error e = aead_.Init(static_cast<CipherSuite>(suite), key_, false); e) return e;
    }
    if (version != version_) return ErrUnsupportedVersion;
    if (suite != suite_) return ErrUnsupportedCipher;
    if (version_ == kVersion10) {
      if (loadLE32(h + 4) != seq_) return ErrSequenceNumberMismatch;
      return {};
    }
    // The flag is the one nonce bit that may differ between packages, so it is masked out of the
    // comparison.
    if ((h[4] & static_cast<uint8_t>(~kFinalFlag)) != nonce_[0] ||
        std::memcmp(h + 5, nonce_.data() + 1, nonce_.size() - 1) != 0) {
      return ErrNonceMismatch;
    }
    return {};
  }

  io::Reader& src_;
  Key key_;
  uint32_t seq_;
  uint8_t minVersion_;
  aead aead_;
  std::vector<uint8_t> package_;
  std::vector<uint8_t> plain_;
  Nonce nonce_{};
  uint8_t version_ = 0;
  uint8_t suite_ = 0;
  size_t pos_ = 0;
  size_t len_ = 0;
  uint64_t packages_ = 0;
  bool final_ = false;
};

bool hasAESInstructions() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes") != 0;
#else
  return true;
#endif
}

}  // namespace

CipherSuite DefaultCipherSuite() {
  static const CipherSuite suite = hasAESInstructions() ? CipherSuite::kAES256GCM : CipherSuite::kChaCha20Poly1305;
  return suite;
}

Result<std::unique_ptr<io::Reader>> NewEncryptReader(io::Reader& src, const Config& config) {
  Nonce nonce{};
  if (config.nonce) {
    nonce = *config.nonce;
  } else {
    random::Fill(std::span<char>(reinterpret_cast<char*>(nonce.data()), nonce.size()));
  }
  auto r = std::make_unique<encryptReader>(src, config, config.suite.value_or(DefaultCipherSuite()), nonce);
  VORERERO_RETURN_IF_ERROR(r->Init(config.key));
  return r;
}

Result<std::unique_ptr<io::Reader>> NewDecryptReader(io::Reader& src, const Config& config) {
  // A minimum above 2.0 would refuse every package, so it fails here instead of at the first read.
  // A wrong key shows up only when reading starts.
  if (config.minVersion > kVersion20) return Unexpected(ErrUnsupportedVersion);
  return std::make_unique<decryptReader>(src, config);
}

namespace {

Result<std::string> readThrough(std::string_view in, const Config& config,
                                Result<std::unique_ptr<io::Reader>> (*make)(io::Reader&, const Config&)) {
  // src lives only in this function, so the reader must be drained before it returns.
  io::SpanReader src(in);
  VORERERO_TRY(std::unique_ptr<io::Reader> r, make(src, config));
  return io::ReadAll(*r);
}

}  // namespace

Result<std::string> Encrypt(std::string_view plaintext, const Config& config) {
  return readThrough(plaintext, config, NewEncryptReader);
}

Result<std::string> Decrypt(std::string_view stream, const Config& config) {
  return readThrough(stream, config, NewDecryptReader);
}

}  // namespace vorerero::crypto::dare
