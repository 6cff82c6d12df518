/*
 * Sits in the object-layer chain and swaps plaintext streams for encrypted ones on writes, and
 * back on reads. A write obtains a content key through the bridge, wraps the caller's reader, and
 * leaves an encryption record on the ActiveSegment shared through the options. That record then
 * steers the later calls: part uploads, part copies, completion and reads look at it, not at the
 * bucket setting or the force flag. For multipart uploads the record must therefore be on the
 * segment before the first part arrives, and completion fills in the part sizes that range reads
 * depend on.
 */
#include "pkg/middleware/encrypt_objects.h"

#include <fmt/format.h>

#include "cmd/bridge/bridge.h"
#include "cmd/crypto/gse/gse.h"
#include "pkg/hash/reader.h"

namespace vorerero::middleware {

namespace {

// Only written into new records; the readers and writers here never consult it, so changing this
// string alone does not change how bytes are encrypted.
constexpr std::string_view kCipher = "AES-256-GCM";

const Error errNoBridge = errors::New("configuration facade unavailable");
// Returned by PutObject and NewMultipartUpload, which must have somewhere to leave the new record.
// The other methods treat a missing segment as "not encrypted" and pass the call on.
const Error errNoActiveSegment = errors::New("encryption layer reached without a segment instance");

// Resolves the bridge anew for each operation. An unset function and one that returns null both
// end in errNoBridge, so callers may dereference the result without a check.
Result<std::shared_ptr<bridge::Bridge>> facade(const bridge::router::BridgeFn& fn) {
  std::shared_ptr<bridge::Bridge> b = fn ? fn() : nullptr;
  if (!b) return Unexpected(errNoBridge);
  return b;
}

// createCipherData: a new content key from the default provider's key
// source, under its active master key.
Result<crypto::gse::CipherData> createCipherData(const Context& ctx, bridge::Bridge& b) {
  VORERERO_TRY(bridge::KMSProvider p, b.DefaultKMS(ctx));
  if (!p.KeySource) return Unexpected(errors::Errorf("KMS for provider \"{}\" not loaded", p.Provider.ID.String()));
  // With no active key the ID stays empty, and that empty ID goes both to GenerateKey and into the
  // record.
  const std::string keyID = p.Provider.ActiveKey ? p.Provider.ActiveKey->MasterKeyID : std::string();
  VORERERO_TRY(kms::GeneratedKey k, p.KeySource->GenerateKey(ctx, keyID, {}));
  // The provider's name stored as Source is what recordedKeySource later looks the provider up by,
  // so an object stays tied to that name. The plain key is kept beside the sealed one because
  // PutObject encrypts with it at once.
  return crypto::gse::CipherData{
      .masterKey = {.Id = keyID, .Source = p.Provider.Name}, .Key = k.Plain, .EncryptedKey = std::move(k.Sealed)};
}

// The key source of the provider that sealed the content key. Only that
// provider is asked: one broken provider must not fail every read.
Result<std::shared_ptr<kms::KMS>> recordedKeySource(const Context& ctx, bridge::Bridge& b,
                                                    const objectregistry::EncryptionConfig& enc) {
  // A failing lookup returns its own error; a provider that is absent, or present without a key
  // source, gives the "not configured" error below.
  VORERERO_TRY(std::optional<bridge::KMSProvider> p, b.GetKMSProvider(ctx, enc.MasterKeySource));
  if (!p || !p->KeySource) return Unexpected(errors::Errorf("KMS \"{}\" is not configured", enc.MasterKeySource));
  return p->KeySource;
}

// Copies only the sealed key, never c.Key, since the record outlives the request on the segment.
// Parts starts empty: PutObject adds its single part, while a multipart upload gets its parts at
// completion.
objectregistry::EncryptionConfig newRecord(const crypto::gse::CipherData& c) {
  return {.Cipher = std::string(kCipher),
          .MasterKeyID = c.masterKey.Id,
          .MasterKeySource = c.masterKey.Source,
          .ContentKey = c.EncryptedKey,
          .Parts = {}};
}

// The stored stream handed below: the encrypting reader behind a verifying
// reader of the encrypted size, no digests.
struct storedUpload {
  // Owns the stream that `reader` pulls from. It is declared first so that it is destroyed last.
  std::unique_ptr<io::Reader> encrypting;
  cmd::PutObjReader reader;
};

Result<storedUpload> storedStream(crypto::gse::EncryptingReader enc) {
  // The hash reader takes the encrypting reader by reference. Moving the unique_ptr into
  // storedUpload afterwards is fine, because the object it points to stays at the same address.
  VORERERO_TRY(std::unique_ptr<hash::Reader> hashed, hash::Reader::New(*enc.reader, enc.size, "", "", enc.size));
  return storedUpload{std::move(enc.reader),
                      cmd::NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(hashed)), nullptr, "")};
}

// Converts the recorded parts to the form the range arithmetic takes, keeping their order. A
// negative size becomes 0: without the clamp, -1 would turn into 18446744073709551615 in the
// unsigned field.
std::vector<crypto::gse::ObjectHeader_Part> headerParts(const objectregistry::EncryptionConfig& enc) {
  std::vector<crypto::gse::ObjectHeader_Part> parts;
  parts.reserve(enc.Parts.size());
  for (const auto& p : enc.Parts) {
    parts.push_back(
        {.Number = static_cast<uint32_t>(p.Number), .Size = static_cast<uint64_t>(std::max<int64_t>(p.Size, 0))});
  }
  return parts;
}

// The decrypted stream, owning the stored stream it reads.
class plaintextReader final : public io::Reader {
 public:
  plaintextReader(std::shared_ptr<cmd::GetObjectReader> stored, std::unique_ptr<io::Reader> plain)
      : stored_(std::move(stored)), plain_(std::move(plain)) {}
  Result<size_t> Read(std::span<char> buf) override { return plain_->Read(buf); }

 private:
  // Declared before plain_ so that it is destroyed after it; plain_ was built over a reference to
  // this reader.
  std::shared_ptr<cmd::GetObjectReader> stored_;
  std::unique_ptr<io::Reader> plain_;
};

}  // namespace

encryptObjects::encryptObjects(std::shared_ptr<cmd::MiddlewareLayer> next, bool forceEncryption,
                               bridge::router::BridgeFn bridge)
    : cmd::MiddlewareLayerBase(std::move(next)), forceEncryption_(forceEncryption), bridge_(std::move(bridge)) {}

// In an encrypting bucket a 0-byte object goes down unchanged and gets no record, so a later read
// passes it through as well. With forceEncryption_ set, the size is not looked at and even an
// empty object is encrypted and recorded.
Result<cmd::ObjectInfo> encryptObjects::PutObject(const Context& ctx, const conf::VirtualBucket& vb,
                                                  const std::string& object, cmd::PutObjReader& data,
                                                  const cmd::ObjectOptions& opts) {
  // The bucket record the request already holds says whether to encrypt:
  // no second lookup per write. An empty object has nothing to protect.
  if (!forceEncryption_ && (!vb.EncryptionEnabled || data.Size() == 0)) {
    return Next()->PutObject(ctx, vb, object, data, opts);
  }
  if (!opts.ActiveSegment) return Unexpected(errNoActiveSegment);
  VORERERO_TRY(std::shared_ptr<bridge::Bridge> b, facade(bridge_));
  VORERERO_TRY(crypto::gse::CipherData cipher, createCipherData(ctx, *b));
  VORERERO_TRY(crypto::gse::EncryptingReader enc, crypto::gse::NewEncryptionReader(cipher, data, data.Size()));
  objectregistry::EncryptionConfig record = newRecord(cipher);
  // Records the encrypted size, not data.Size(), because reads map ranges onto stored bytes. It
  // has to be read before enc is moved away on the next step.
  record.Parts.push_back({.Number = 1, .Size = enc.size});
  VORERERO_TRY(storedUpload stored, storedStream(std::move(enc)));
  // Set only once every fallible step of the preparation has succeeded, and before the call below,
  // so the layers underneath already see the record. `stored` stays alive in this frame while they
  // read from it.
  opts.ActiveSegment->Config.Encryption = std::move(record);
  return Next()->PutObject(ctx, vb, object, stored.reader, opts);
}

// Creates the key that all parts of the upload will share. The record goes onto the segment only
// after the layer below has accepted the upload, so a failure there leaves the segment untouched.
Result<std::string> encryptObjects::NewMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb,
                                                       const std::string& object, const cmd::ObjectOptions& opts) {
  if (!forceEncryption_ && !vb.EncryptionEnabled) return Next()->NewMultipartUpload(ctx, vb, object, opts);
  if (!opts.ActiveSegment) return Unexpected(errNoActiveSegment);
  VORERERO_TRY(std::shared_ptr<bridge::Bridge> b, facade(bridge_));
  // The key first: an upload below that no key could protect is not made.
  VORERERO_TRY(crypto::gse::CipherData cipher, createCipherData(ctx, *b));
  VORERERO_TRY(std::string uploadID, Next()->NewMultipartUpload(ctx, vb, object, opts));
  opts.ActiveSegment->Config.Encryption = newRecord(cipher);
  return uploadID;
}

Result<cmd::PartInfo> encryptObjects::PutObjectPart(const Context& ctx, const conf::VirtualBucket& vb,
                                                    const std::string& object, const std::string& uploadID,
                                                    int64_t partID, cmd::PutObjReader& data,
                                                    const cmd::ObjectOptions& opts) {
  // The choice made when the upload began holds for every part: a bucket setting changed midway
  // has no effect, as only the record is checked.
  if (!opts.ActiveSegment || !opts.ActiveSegment->Config.Encryption) {
    return Next()->PutObjectPart(ctx, vb, object, uploadID, partID, data, opts);
  }
  const objectregistry::EncryptionConfig& enc = *opts.ActiveSegment->Config.Encryption;
  VORERERO_TRY(std::shared_ptr<bridge::Bridge> b, facade(bridge_));
  VORERERO_TRY(std::shared_ptr<kms::KMS> source, recordedKeySource(ctx, *b, enc));
  // The sealed key from the record is handed over with its master key ID and the key source, so no
  // new content key is made per part. partID goes in as well, tying the encryption to the part's
  // number.
  VORERERO_TRY(
      crypto::gse::EncryptingReader encrypting,
      crypto::gse::NewPartEncryptionReader(ctx, *source, enc.MasterKeyID, enc.ContentKey, data, data.Size(), partID));
  VORERERO_TRY(storedUpload stored, storedStream(std::move(encrypting)));
  return Next()->PutObjectPart(ctx, vb, object, uploadID, partID, stored.reader, opts);
}

Result<cmd::PartInfo> encryptObjects::CopyObjectPart(const Context& ctx, const conf::VirtualBucket& srcVB,
                                                     const std::string& srcObject, const conf::VirtualBucket& destVB,
                                                     const std::string& destObject, const std::string& uploadID,
                                                     int64_t partID, int64_t startOffset, int64_t length,
                                                     const cmd::ObjectInfo& srcInfo, const cmd::ObjectOptions& srcOpts,
                                                     const cmd::ObjectOptions& destOpts) {
  // Only the destination matters here: its parts must be encrypted under the upload's key, and a
  // copy made below this layer would bypass PutObjectPart. The source's own record is not
  // examined.
  if (destOpts.ActiveSegment && destOpts.ActiveSegment->Config.Encryption) {
    return Unexpected(crypto::gse::ErrCopyPartNotAllowed);
  }
  return Next()->CopyObjectPart(ctx, srcVB, srcObject, destVB, destObject, uploadID, partID, startOffset, length,
                                srcInfo, srcOpts, destOpts);
}

Result<cmd::ObjectInfo> encryptObjects::CompleteMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb,
                                                                const std::string& object, const std::string& uploadID,
                                                                const std::vector<cmd::CompletePart>& parts,
                                                                const cmd::ObjectOptions& opts) {
  if (opts.ActiveSegment && opts.ActiveSegment->Config.Encryption) {
    // A reference into the segment's record, so the parts appended here are visible to the layer
    // below when it completes the upload.
    auto& recorded = opts.ActiveSegment->Config.Encryption->Parts;
    for (const auto& p : parts) {
      // Takes UpstreamSize as the stored size and keeps the order of the request's list, which
      // headerParts later passes on unchanged.
      recorded.push_back({.Number = static_cast<int>(p.PartNumber), .Size = p.UpstreamSize});
    }
  }
  return Next()->CompleteMultipartUpload(ctx, vb, object, uploadID, parts, opts);
}

Result<std::unique_ptr<cmd::GetObjectReader>> encryptObjects::GetObjectNInfo(
    const Context& ctx, const conf::VirtualBucket& vb, const std::string& object, const cmd::HTTPRangeSpec* rs,
    const cmd::Header& h, cmd::LockType /*lockType*/, const cmd::ObjectOptions& opts) {
  // Without a record the bytes are taken as plain, and the client's range goes down as it came.
  if (!opts.ActiveSegment || !opts.ActiveSegment->Config.Encryption) {
    return Next()->GetObjectNInfo(ctx, vb, object, rs, h, cmd::readLock, opts);
  }
  const objectregistry::EncryptionConfig& enc = *opts.ActiveSegment->Config.Encryption;
  VORERERO_TRY(std::shared_ptr<bridge::Bridge> b, facade(bridge_));
  VORERERO_TRY(std::shared_ptr<kms::KMS> source, recordedKeySource(ctx, *b, enc));
  VORERERO_TRY(kms::DataKey key, crypto::gse::DecryptKey(ctx, *source, enc.MasterKeyID, enc.ContentKey));
  const std::vector<crypto::gse::ObjectHeader_Part> parts = headerParts(enc);
  // Translates the client's plaintext range into stored offsets using the part sizes. The same r
  // is needed again by the decrypting reader, which must know where the fetched bytes begin.
  VORERERO_TRY(crypto::DareRange r, crypto::gse::DecryptedRange(parts, rs));
  std::optional<cmd::HTTPRangeSpec> storedRange;
  // The end is inclusive, hence the -1: EncOff 64 with EncLength 100 asks for stored bytes 64 to
  // 163.
  if (rs) storedRange = cmd::HTTPRangeSpec{false, r.EncOff, r.EncOff + r.EncLength - 1};
  // An empty range needs no stored byte (and has no valid stored range).
  if (rs && r.EncLength == 0) storedRange.reset();
  VORERERO_TRY(std::unique_ptr<cmd::GetObjectReader> below,
               Next()->GetObjectNInfo(ctx, vb, object, storedRange ? &*storedRange : nullptr, h, cmd::readLock, opts));
  // Shared because two holders need it: plaintextReader reads through it, and the cleanup function
  // closes it.
  std::shared_ptr<cmd::GetObjectReader> stored(std::move(below));
  VORERERO_TRY(std::unique_ptr<io::Reader> plain, crypto::gse::NewDecryptBlocksReader(*stored, key, rs, r, parts));
  auto reader = std::make_shared<plaintextReader>(stored, std::move(plain));
  // The lambda's own copy of `stored` keeps the lower reader alive until the cleanup has run,
  // whatever happens to the plaintext reader first.
  return cmd::NewGetObjectReaderFromReader(std::move(reader), cmd::ObjectInfo{}, nullptr,
                                           {[stored] { (void)stored->Close(); }});
}

std::shared_ptr<cmd::MiddlewareLayer> NewEncryptionLayer(std::shared_ptr<cmd::MiddlewareLayer> next,
                                                         bool forceEncryption, bridge::router::BridgeFn bridge) {
  return std::make_shared<encryptObjects>(std::move(next), forceEncryption, std::move(bridge));
}

}  // namespace vorerero::middleware
