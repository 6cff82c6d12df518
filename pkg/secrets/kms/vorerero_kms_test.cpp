// The system's own key manager, with keys made by the openssl command and
// every sealed key opened again by `openssl pkeyutl` as an independent check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/base/encoding.h"
#include "pkg/conf/kms_provider.h"
#include "pkg/conf/testing/mock_storage.h"
#include "pkg/secrets/kms/kms.h"
#include "pkg/secrets/storage/secrets.h"

namespace vorerero::kms {
namespace {

namespace fs = std::filesystem;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// A file that cannot be opened gives an empty string and no error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the former content. The stream's destructor flushes and closes the file, so it is
// complete on return.
void spit(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// Zero means success. Stderr is dropped, so the failures some tests provoke do not clutter the
// output.
int sh(const std::string& cmd) { return std::system((cmd + " 2>/dev/null").c_str()); }

// The key files are made once for the suite, since generating RSA keys is slow. Storage, mock and
// manager are new for each test, so no test sees keys cached by another.
class VorereroKMSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process ID keeps test processes running side by side out of each other's directory.
    dir_ = new fs::path(fs::temp_directory_path() / ("own-kms-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    const std::string d = dir_->string();
    // The option makes openssl write PKCS#1; the next command wraps the same key as PKCS#8, so the
    // two files differ in form only.
    ASSERT_EQ(sh("openssl genrsa -traditional -out " + d + "/pkcs1.pem 2048"), 0);
    ASSERT_EQ(sh("openssl pkcs8 -topk8 -nocrypt -in " + d + "/pkcs1.pem -out " + d + "/pkcs8.pem"), 0);
    // A valid private key of the wrong type, for the refusal test.
    ASSERT_EQ(sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + d + "/ec.pem"), 0);
    ASSERT_EQ(sh("openssl rsa -in " + d + "/pkcs1.pem -pubout -out " + d + "/public.pem"), 0);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static std::string pem(const char* name) { return slurp(*dir_ / name); }

  // What openssl makes of sealed under the key file and label.
  static std::string opensslDecrypt(const char* keyFile, const std::string& sealed, const std::string& label) {
    spit(*dir_ / "sealed.bin", sealed);
    // Removes the output of an earlier call, so a failed run cannot hand back an old plaintext.
    fs::remove(*dir_ / "plain.bin");
    // The exit status is not used: whether the output file exists decides the result.
    sh("openssl pkeyutl -decrypt -inkey " + (*dir_ / keyFile).string() + " -in " + (*dir_ / "sealed.bin").string() +
       " -out " + (*dir_ / "plain.bin").string() +
       " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256" +
       " -pkeyopt rsa_oaep_label:" + encoding::HexEncode(label));
    // The fallback text has 16 characters, so it cannot equal a 32-byte data key.
    return fs::exists(*dir_ / "plain.bin") ? slurp(*dir_ / "plain.bin") : "<openssl failed>";
  }

  static fs::path* dir_;
  Context ctx_ = Context::Background();
  // NiceMock keeps calls without an expectation from printing warnings. The members here are
  // initialised in the order of declaration, so both stores must stand before kms_, and kms_
  // before storer_.
  std::shared_ptr<NiceMock<conf::testing::MockStorage>> conf_ =
      std::make_shared<NiceMock<conf::testing::MockStorage>>();
  std::shared_ptr<secrets::SecretsStorage> secrets_ = secrets::NewMemoryStorage();
  std::shared_ptr<KMS> kms_ = NewVorereroKMS("own", conf_, secrets_);
  // Borrowed from kms_, and valid only as long as that object lives.
  KeyStorer* storer_ = dynamic_cast<KeyStorer*>(kms_.get());
};

fs::path* VorereroKMSTest::dir_ = nullptr;

TEST(KeyContext, TextFormAndLabel) {
  // Members come out sorted by name, not in the order given; the label needs one fixed text for
  // equal contexts.
  EXPECT_EQ(KeyContextText({{"b", "2"}, {"a", "1"}}), R"({"a":"1","b":"2"})");
  // An empty context still adds "{}" to the label.
  EXPECT_EQ(prepareLabel("K", {}), "K{}");
  EXPECT_EQ(KeyContextText({{"q", "a\"b"}}), R"({"q":"a"b"})");
}

TEST(KeyJSON, MembersInOrderAndOnlyWhenSet) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  EXPECT_EQ((Key{.ID = "k", .Activated = t}).MarshalJSON(), R"({"id":"k","activated":"2023-11-14T22:13:20Z"})");
  Key full{.ID = "k",
           .Activated = t + std::chrono::milliseconds(250),
           .Deactivated = t + std::chrono::hours(1),
           .Version = "2"};
  // The fraction loses its trailing zero, 250 ms being written as ".25", and is left out for whole
  // seconds. The version stands before the end time.
  EXPECT_EQ(full.MarshalJSON(),
            R"({"id":"k","activated":"2023-11-14T22:13:20.25Z","version":"2","deactivated":"2023-11-14T23:13:20Z"})");
}

TEST_F(VorereroKMSTest, KeyIDsAndRefusedKeys) {
  ASSERT_NE(storer_, nullptr);
  auto id1 = storer_->StoreKey(ctx_, pem("pkcs1.pem"));
  auto id8 = storer_->StoreKey(ctx_, pem("pkcs8.pem"));
  ASSERT_TRUE(id1) << id1.error().Message();
  ASSERT_TRUE(id8) << id8.error().Message();
  // The ID comes from the public key, which is the same in both files.
  EXPECT_EQ(*id1, *id8);
  EXPECT_EQ(id1->size(), 43u);
  // Both uploads share one ID, so the second replaced the first record's text.
  EXPECT_EQ(secrets_->ReadKMSKey(ctx_, "own", *id1), pem("pkcs8.pem"));

  // A trailing asterisk in want means that only the text before it has to match.
  struct Case {
    std::string pem;
    std::string want;
  } cases[] = {
      {pem("ec.pem"), "provided PKCS#8 PEM did not contain a private RSA key"},
      {pem("public.pem"), "failed to parse private key, tried as PKCS#1 (err: *"},
      {"just text", "no PEM data found"},
  };
  for (const auto& c : cases) {
    auto r = storer_->StoreKey(ctx_, c.pem);
    ASSERT_FALSE(r) << c.want;
    if (c.want.ends_with("*")) {
      // The reasons inside the parentheses are OpenSSL's own, so only the fixed parts of the
      // message are compared.
      EXPECT_TRUE(r.error().Message().starts_with(c.want.substr(0, c.want.size() - 1))) << r.error().Message();
      EXPECT_NE(r.error().Message().find(") & PKCS#8 (err: "), std::string::npos) << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  // Nothing but the one RSA key was written.
  auto stored = secrets_->List(ctx_, "kms/key");
  ASSERT_TRUE(stored);
  // One record, although two files were accepted: they have the same ID.
  EXPECT_EQ(stored->size(), 1u);
}

TEST_F(VorereroKMSTest, SealedKeysOpenHereAndWithOpenssl) {
  auto id = storer_->StoreKey(ctx_, pem("pkcs1.pem"));
  ASSERT_TRUE(id);
  const KeyContext bucket = {{"bucket", "b1"}, {"object", "o\"1"}};
  for (const KeyContext& c : {KeyContext{}, bucket}) {
    auto made = kms_->GenerateKey(ctx_, *id, c);
    ASSERT_TRUE(made) << made.error().Message();
    // An RSA ciphertext is as long as the modulus: 2048 bits are 256 bytes.
    EXPECT_EQ(made->Sealed.size(), 256u);
    auto opened = kms_->UnsealKey(ctx_, *id, made->Sealed, c);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(*opened, made->Plain);
    const std::string plain(reinterpret_cast<const char*>(made->Plain.data()), made->Plain.size());
    // Either form of the private key must open it, which shows that the padding, digests and label
    // are standard ones and not merely consistent within this code.
    for (const char* keyFile : {"pkcs1.pem", "pkcs8.pem"}) {
      EXPECT_EQ(opensslDecrypt(keyFile, made->Sealed, prepareLabel(*id, c)), plain) << keyFile;
    }
    // Another context is another label.
    auto wrong = kms_->UnsealKey(ctx_, *id, made->Sealed, {{"bucket", "b2"}});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().Message(), "crypto/rsa: decryption error");
  }
  // Rotation is a no-op for this manager, so even an ID it does not know gives no error.
  EXPECT_FALSE(kms_->Rotate(ctx_, "anything"));

  // A sealed key that opens to other than 32 bytes is refused, not padded.
  spit(*dir_ / "short.bin", std::string(16, 'k'));
  // Sealed with the right key, digests and label, so the decryption itself succeeds and only the
  // length check can refuse the 16 bytes.
  ASSERT_EQ(sh("openssl pkeyutl -encrypt -pubin -inkey " + (*dir_ / "public.pem").string() + " -in " +
               (*dir_ / "short.bin").string() + " -out " + (*dir_ / "short.sealed").string() +
               " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256" +
               " -pkeyopt rsa_oaep_label:" + encoding::HexEncode(prepareLabel(*id, {}))),
            0);
  auto shortKey = kms_->UnsealKey(ctx_, *id, slurp(*dir_ / "short.sealed"), {});
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().Message(), "invalid content key length: 16");

  // A key used once stays usable after its PEM is deleted (until restart);
  // an unknown one fails without the storage's error.
  ASSERT_FALSE(storer_->DeleteKey(ctx_, *id));
  // Works because GenerateKey above had already put the parsed key in the cache.
  EXPECT_TRUE(kms_->GenerateKey(ctx_, *id, {}));
  auto unknown = kms_->GenerateKey(ctx_, "nope", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "Failed to read key 'nope'");
}

TEST_F(VorereroKMSTest, RotatedKeysAreTheProvidersRecordsOldestFirst) {
  using std::chrono::seconds;
  const conf::Time t0(seconds(1700000000));
  // Builds a record with just the fields that RotatedKeys reads.
  auto rec = [](std::string id, conf::Time created, std::optional<conf::Time> revoked) {
    auto k = std::make_shared<conf::EncryptionKey>();
    k->MasterKeyID = std::move(id);
    k->CreatedAt = created;
    k->RevokedAt = revoked;
    return k;
  };
  // The first answer lists the newer record first, so the test fails if the sort is lost. The
  // second answer is for the failing call at the end.
  EXPECT_CALL(*conf_, EncryptionKeysByKMSProvider(_, "own"))
      .WillOnce(Return(std::vector<std::shared_ptr<conf::EncryptionKey>>{rec("new", t0 + seconds(20), std::nullopt),
                                                                         rec("old", t0, t0 + seconds(20))}))
      .WillOnce(Return(Unexpected(errors::New("SELECT query failed: gone"))));
  auto keys = kms_->RotatedKeys(ctx_);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0], (Key{.ID = "old", .Activated = t0, .Deactivated = t0 + seconds(20), .Version = ""}));
  // With no revocation time the end stays at the default, as in a Key where it was not set.
  EXPECT_EQ((*keys)[1], (Key{.ID = "new", .Activated = t0 + seconds(20)}));
  auto failed = kms_->RotatedKeys(ctx_);
  ASSERT_FALSE(failed);
  // A failed query comes back with the storage's own message, unlike a failed key read, which gets
  // a fixed text.
  EXPECT_EQ(failed.error().Message(), "SELECT query failed: gone");
}

}  // namespace
}  // namespace vorerero::kms
