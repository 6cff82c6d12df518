/*
 * Exercises encryptObjects between a bridge that knows one KMS provider and a store that keeps its
 * bytes in memory. Plaintext goes in through the layer, and the tests then compare the
 * SegmentInstance the layer filled in, the raw bytes in the store and what a read gives back. The
 * instance is the link between write and read: put returns it, and get has to be handed the same
 * one, because its encryption record decides how the stored bytes are read. Layers made within one
 * test share the fixture's store and bridge, so one can read what another wrote.
 */
#include "pkg/middleware/encrypt_objects.h"

#include <gtest/gtest.h>

#include <map>

#include "cmd/bridge/testing/stub_bridge.h"
#include "cmd/crypto/dare_size.h"
#include "cmd/crypto/gse/gse.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/hash/reader.h"
#include "pkg/middleware/testing/xor_kms.h"

namespace vorerero::middleware {
namespace {

// The stored length of one full package, which carries 64 KiB of plaintext plus its overhead.
// Offsets into a stored object therefore step by kPkg where plaintext offsets step by 65536.
constexpr int64_t kPkg = crypto::kDAREPackageSize;

// Offers a single provider, own, both as the default for writes and by name for reads.
class kmsBridge final : public bridge::testing::StubBridge {
 public:
  kmsBridge() {
    own.Provider.Name = "own";
    own.Provider.ActiveKey = std::make_shared<conf::EncryptionKey>();
    own.Provider.ActiveKey->MasterKeyID = "master";
    own.KeySource = std::make_shared<testing::xorKMS>(0x5a);
  }
  Result<bridge::KMSProvider> DefaultKMS(const Context&) override { return own; }
  // An unknown name is a success holding an empty optional, not an error, so the message about a
  // KMS that is not configured has to come from the layer under test.
  Result<std::optional<bridge::KMSProvider>> GetKMSProvider(const Context&, const std::string& name) override {
    if (name == own.Provider.Name) return std::optional<bridge::KMSProvider>(own);
    return std::optional<bridge::KMSProvider>();
  }
  // A broken provider among all of them: reads must not ask for all.
  Result<std::vector<bridge::KMSProvider>> GetKMSProviders(const Context&) override {
    return Unexpected(errors::New("a second provider is broken"));
  }
  bridge::KMSProvider own;
};

// Keeps what is written below, and what was asked of it.
class memoryStore final : public cmd::MiddlewareLayerBase {
 public:
  // There is no next layer, so the calls the tests make must end in the overrides below.
  memoryStore() : cmd::MiddlewareLayerBase(nullptr) {}
  // Stores the bytes as they arrive, which makes objects the place to look for ciphertext. The
  // size returned is the stored length, and a second put of a key replaces the first.
  Result<cmd::ObjectInfo> PutObject(const Context&, const conf::VirtualBucket&, const std::string& object,
                                    cmd::PutObjReader& data, const cmd::ObjectOptions&) override {
    VORERERO_TRY(objects[object], io::ReadAll(data));
    cmd::ObjectInfo oi;
    oi.Size = static_cast<int64_t>(objects[object].size());
    return oi;
  }
  Result<std::string> NewMultipartUpload(const Context&, const conf::VirtualBucket&, const std::string&,
                                         const cmd::ObjectOptions&) override {
    ++uploads;
    return std::string("up");
  }
  Result<cmd::PartInfo> PutObjectPart(const Context&, const conf::VirtualBucket&, const std::string&,
                                      const std::string&, int64_t partID, cmd::PutObjReader& data,
                                      const cmd::ObjectOptions&) override {
    VORERERO_TRY(parts[partID], io::ReadAll(data));
    return cmd::PartInfo{.PartNumber = partID, .Size = static_cast<int64_t>(parts[partID].size())};
  }
  // Joins the parts in the order the list names them, whatever order they were uploaded in. The
  // bytes are appended to what the key already holds, so a test should complete into a fresh key.
  Result<cmd::ObjectInfo> CompleteMultipartUpload(const Context&, const conf::VirtualBucket&, const std::string& object,
                                                  const std::string&, const std::vector<cmd::CompletePart>& done,
                                                  const cmd::ObjectOptions&) override {
    for (const auto& p : done) objects[object] += parts[p.PartNumber];
    return cmd::ObjectInfo{};
  }
  Result<cmd::PartInfo> CopyObjectPart(const Context&, const conf::VirtualBucket&, const std::string&,
                                       const conf::VirtualBucket&, const std::string&, const std::string&, int64_t,
                                       int64_t, int64_t, const cmd::ObjectInfo&, const cmd::ObjectOptions&,
                                       const cmd::ObjectOptions&) override {
    // The 9 differs from the part number the test asks for, so seeing it in a result proves that
    // the call was forwarded to this store.
    return cmd::PartInfo{.PartNumber = 9};
  }
  Result<std::unique_ptr<cmd::GetObjectReader>> GetObjectNInfo(const Context&, const conf::VirtualBucket&,
                                                               const std::string& object, const cmd::HTTPRangeSpec* rs,
                                                               const cmd::Header&, cmd::LockType lock,
                                                               const cmd::ObjectOptions&) override {
    // An empty entry stands for a whole read. The range is copied because the caller's pointer
    // need not outlive the call.
    asked.push_back(rs ? std::optional<cmd::HTTPRangeSpec>(*rs) : std::nullopt);
    lockAsked = lock;
    const std::string& all = objects[object];
    // End is inclusive, hence the + 1: Start 2 and End 4 give three bytes. The range counts stored
    // bytes, not plaintext, and Start must not lie beyond the stored object, or substr throws.
    std::string part =
        rs ? all.substr(static_cast<size_t>(rs->Start), static_cast<size_t>(rs->End - rs->Start + 1)) : all;
    return cmd::NewGetObjectReaderFromReader(std::make_shared<io::StringReader>(std::move(part)), cmd::ObjectInfo{},
                                             nullptr, {});
  }

  std::map<std::string, std::string> objects;
  std::map<int64_t, std::string> parts;
  std::vector<std::optional<cmd::HTTPRangeSpec>> asked;
  // Starts as noLock so that the check for a read lock can only pass after a read has reached the
  // store.
  cmd::LockType lockAsked = cmd::noLock;
  int uploads = 0;
};

// Deterministic bytes that change from one position to the next (7, 138, 13, ...), so data
// returned from a slightly wrong offset does not compare equal. The sequence repeats after 256
// bytes.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

class EncryptObjectsTest : public ::testing::Test {
 protected:
  // Builds a new layer over the shared store and bridge; force asks for encryption whatever the
  // bucket says.
  std::shared_ptr<encryptObjects> layer(bool force = false) {
    return std::make_shared<encryptObjects>(store_, force, [b = bridge_] { return b; });
  }
  // Puts data through the layer; the instance it records into.
  std::shared_ptr<objectregistry::SegmentInstance> put(encryptObjects& l, const std::string& key,
                                                       const std::string& data, std::string* md5 = nullptr) {
    io::StringReader src(data);
    auto hashed = hash::Reader::New(src, static_cast<int64_t>(data.size()), "", "", static_cast<int64_t>(data.size()));
    cmd::PutObjReader upload = cmd::NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*hashed)), nullptr, "");
    // Starts out blank: the layer writes the encryption record into it during PutObject, and the
    // caller keeps it for the later read.
    auto instance = std::make_shared<objectregistry::SegmentInstance>();
    auto got = l.PutObject(ctx_, vb_, key, upload, cmd::ObjectOptions{.ActiveSegment = instance});
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().Message());
    // Taken only after PutObject has drained the reader, since the digest covers the bytes read so
    // far.
    if (md5) *md5 = *upload.MD5CurrentHexString();
    return instance;
  }
  // Asks for a write lock on purpose: the store records the lock it was given, which shows that
  // the layer passes down a read lock of its own choosing.
  Result<std::string> get(encryptObjects& l, const std::string& key,
                          const std::shared_ptr<objectregistry::SegmentInstance>& instance,
                          const cmd::HTTPRangeSpec* rs = nullptr) {
    VORERERO_TRY(auto r, l.GetObjectNInfo(ctx_, vb_, key, rs, {}, cmd::writeLock,
                                          cmd::ObjectOptions{.ActiveSegment = instance}));
    return io::ReadAll(*r);
  }

  Context ctx_ = Context::Background();
  // Encryption starts switched on; tests flip the switch midway to show which decisions depend on
  // it.
  conf::VirtualBucket vb_ = [] {
    conf::VirtualBucket vb;
    vb.Name = "b";
    vb.EncryptionEnabled = true;
    return vb;
  }();
  std::shared_ptr<memoryStore> store_ = std::make_shared<memoryStore>();
  std::shared_ptr<kmsBridge> bridge_ = std::make_shared<kmsBridge>();
};

// 200000 bytes fill three packages and leave 3392 bytes for a fourth, so full and short packages
// are both covered.
TEST_F(EncryptObjectsTest, SingleUploadIsStoredEncryptedAndReadBack) {
  auto l = layer();
  const std::string data = pattern(200000);
  std::string md5;
  auto instance = put(*l, "k", data, &md5);
  ASSERT_TRUE(instance->Config.Encryption);
  const auto& enc = *instance->Config.Encryption;
  EXPECT_EQ(enc.Cipher, "AES-256-GCM");
  EXPECT_EQ(enc.MasterKeyID, "master");
  EXPECT_EQ(enc.MasterKeySource, "own");
  // A single upload is recorded as part 1, with its stored size rather than its plaintext size.
  EXPECT_EQ(enc.Parts, (std::vector<objectregistry::EncPart>{{1, crypto::DAREEncryptedSize(200000)}}));
  EXPECT_EQ(*instance->ActualSize(), crypto::DAREEncryptedSize(200000));
  EXPECT_EQ(store_->objects["k"].size(), static_cast<size_t>(crypto::DAREEncryptedSize(200000)));
  // The first 64 plaintext bytes must not turn up anywhere in the stored object.
  EXPECT_EQ(store_->objects["k"].find(data.substr(0, 64)), std::string::npos);
  // The caller's MD5 is the plaintext's: the registry records it as ETag.
  EXPECT_EQ(md5, encoding::HexEncode(digest::MD5(data)));

  // A whole read asks below for the whole stored object, with a read lock.
  EXPECT_TRUE(*get(*l, "k", instance) == data);
  EXPECT_FALSE(store_->asked.back().has_value());
  EXPECT_EQ(store_->lockAsked, cmd::readLock);
  // A range inside the second 64 KiB asks for exactly the second package.
  cmd::HTTPRangeSpec second{false, 70000, 70009};
  // Plaintext offset 70000 is 4464 bytes into the second package, as 70000 - 65536 = 4464. The
  // layer has to fetch and decrypt that whole package, then cut out the ten bytes asked for.
  EXPECT_EQ(*get(*l, "k", instance, &second), data.substr(70000, 10));
  ASSERT_TRUE(store_->asked.back().has_value());
  EXPECT_EQ(store_->asked.back()->Start, kPkg);
  EXPECT_EQ(store_->asked.back()->End, 2 * kPkg - 1);

  // A flipped stored byte fails the read.
  store_->objects["k"][kPkg + 100] ^= 1;
  // The changed byte lies in the second package, the one this range reads, so authentication of
  // that package has to fail.
  EXPECT_FALSE(get(*l, "k", instance, &second).has_value());
}

// Covers the choice between storing plain and encrypted: the bucket's switch, an empty body and
// the force flag.
TEST_F(EncryptObjectsTest, WhatIsNotEncrypted) {
  auto l = layer();
  auto empty = put(*l, "empty", "");
  EXPECT_FALSE(empty->Config.Encryption);
  // An empty body is left plain in an encrypting bucket, but force encrypts it all the same,
  // recorded as one part of stored size 0.
  auto forcedEmpty = put(*layer(true), "forced-empty", "");
  ASSERT_TRUE(forcedEmpty->Config.Encryption);
  EXPECT_EQ(forcedEmpty->Config.Encryption->Parts, (std::vector<objectregistry::EncPart>{{1, 0}}));
  // Read through the layer without force: what the instance records is enough.
  EXPECT_EQ(*get(*l, "forced-empty", forcedEmpty), "");

  vb_.EncryptionEnabled = false;
  auto plain = put(*l, "plain", "abc");
  EXPECT_FALSE(plain->Config.Encryption);
  EXPECT_EQ(store_->objects["plain"], "abc");
  // Read as it lies even once the bucket encrypts: the instance decides.
  vb_.EncryptionEnabled = true;
  EXPECT_EQ(*get(*l, "plain", plain), "abc");
  // Forced, a plain bucket's upload is encrypted.
  vb_.EncryptionEnabled = false;
  EXPECT_TRUE(put(*layer(true), "forced", "abc")->Config.Encryption);
}

// Part numbers 1 and 3 leave a gap, so the record has to keep the real numbers rather than count
// positions.
TEST_F(EncryptObjectsTest, MultipartPartsOneAndThree) {
  auto l = layer();
  auto upload = std::make_shared<objectregistry::SegmentInstance>();
  ASSERT_EQ(*l->NewMultipartUpload(ctx_, vb_, "m", {.ActiveSegment = upload}), "up");
  ASSERT_TRUE(upload->Config.Encryption);
  // Creation fixes the encryption settings only; the parts are recorded at completion.
  EXPECT_TRUE(upload->Config.Encryption->Parts.empty());
  // The bucket's switch after creation does not matter: the upload decides.
  vb_.EncryptionEnabled = false;
  const std::string p1 = pattern(100000);
  const std::string p3 = pattern(5000);
  std::vector<cmd::CompletePart> done;
  for (auto [n, data] : {std::pair<int64_t, std::string>{1, p1}, {3, p3}}) {
    io::StringReader src(data);
    auto hashed = hash::Reader::New(src, static_cast<int64_t>(data.size()), "", "", -1);
    cmd::PutObjReader body = cmd::NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*hashed)), nullptr, "");
    auto instance = std::make_shared<objectregistry::SegmentInstance>();
    // Each part gets an instance of its own that carries the upload's settings, which is where the
    // layer learns that the part must be encrypted.
    instance->Config = upload->Config;
    auto part = l->PutObjectPart(ctx_, vb_, "m", "up", n, body, {.ActiveSegment = instance});
    ASSERT_TRUE(part.has_value()) << part.error().Message();
    EXPECT_EQ(part->Size, crypto::DAREEncryptedSize(static_cast<int64_t>(data.size())));
    // Both lengths are handed on: Size is the plaintext's and UpstreamSize the stored one. The
    // sizes recorded at completion are the stored ones.
    done.push_back({.PartNumber = n, .Size = static_cast<int64_t>(data.size()), .UpstreamSize = part->Size});
  }
  auto final = std::make_shared<objectregistry::SegmentInstance>();
  final->Config = upload->Config;
  ASSERT_TRUE(l->CompleteMultipartUpload(ctx_, vb_, "m", "up", done, {.ActiveSegment = final}).has_value());
  EXPECT_EQ(final->Config.Encryption->Parts,
            (std::vector<objectregistry::EncPart>{{1, crypto::DAREEncryptedSize(100000)},
                                                  {3, crypto::DAREEncryptedSize(5000)}}));
  EXPECT_EQ(*final->ActualSize(), crypto::DAREEncryptedSize(100000) + crypto::DAREEncryptedSize(5000));
  EXPECT_TRUE(*get(*l, "m", final) == p1 + p3);
  // Thirty bytes across the seam: the last 10 of part 1 (99990 to 99999) and the first 20 of part
  // 3.
  cmd::HTTPRangeSpec across{false, 99990, 100019};
  EXPECT_EQ(*get(*l, "m", final, &across), (p1 + p3).substr(99990, 30));

  // Upload Part (Copy) into it is refused; into a plain upload forwarded.
  cmd::ObjectInfo src;
  EXPECT_EQ(l->CopyObjectPart(ctx_, vb_, "s", vb_, "m", "up", 2, 0, 1, src, {}, {.ActiveSegment = final}).error(),
            crypto::gse::ErrCopyPartNotAllowed);
  auto plainUpload = std::make_shared<objectregistry::SegmentInstance>();
  EXPECT_EQ(
      l->CopyObjectPart(ctx_, vb_, "s", vb_, "m", "up", 2, 0, 1, src, {}, {.ActiveSegment = plainUpload})->PartNumber,
      9);
  // Created while encryption is off, an upload stays plain.
  auto off = std::make_shared<objectregistry::SegmentInstance>();
  // The bucket's switch is still off from the step above.
  ASSERT_TRUE(l->NewMultipartUpload(ctx_, vb_, "p", {.ActiveSegment = off}).has_value());
  EXPECT_FALSE(off->Config.Encryption);
}

// Renaming the recorded source after the write makes the lookup by name come back empty, and the
// read must then fail with an error that names the provider.
TEST_F(EncryptObjectsTest, AReadNeedsOnlyTheProviderThatSealedIt) {
  auto l = layer();
  auto instance = put(*l, "k", "secret");
  // GetKMSProviders fails (a broken provider): the read does not ask it.
  EXPECT_EQ(*get(*l, "k", instance), "secret");
  instance->Config.Encryption->MasterKeySource = "gone";
  EXPECT_EQ(get(*l, "k", instance).error().Message(), "KMS \"gone\" is not configured");
}

}  // namespace
}  // namespace vorerero::middleware
