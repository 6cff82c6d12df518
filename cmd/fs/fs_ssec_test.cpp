#include <gtest/gtest.h>

#include "cmd/copy_source.h"
#include "cmd/errors/api_error_mapping.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/fs/testing/store_fixture.h"
#include "cmd/get_object_reader.h"
#include "cmd/preconditions.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"

namespace vorerero::cmd::fs {
namespace {

using testing::StoreTest;

constexpr size_t kSize = 70000;

// The plaintext the fixture's writer sealed.
std::string plain() {
  std::string s(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) s[i] = static_cast<char>((i * 131 + 17) & 0xff);
  return s;
}

// An SSE-C object that the Python codec wrote into a store
// (tests/crypto/make_ssec_fixture.py): data, sealed object key and sealed
// ETag as another writer leaves them, read back through the store.
class SSECObjectTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    makeBucket("bucket");
    std::filesystem::copy(VORERERO_FS_TESTDATA "/ssec", root(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  }

  // The customer-key headers of a key of 32 bytes `fill`, plain or copy-source.
  static Header keys(char fill, bool copy = false) {
    const std::string raw(32, fill);
    const std::string prefix =
        copy ? "X-Amz-Copy-Source-Server-Side-Encryption-Customer-" : "X-Amz-Server-Side-Encryption-Customer-";
    Header h;
    http::HeaderSet(h, prefix + "Algorithm", "AES256");
    http::HeaderSet(h, prefix + "Key", encoding::Base64Encode(raw));
    http::HeaderSet(h, prefix + "Key-Md5", encoding::Base64Encode(digest::MD5(raw)));
    return h;
  }

  struct Read {
    std::string data, etag;
  };
  Result<Read> read(const Header& h, const HTTPRangeSpec* rs = nullptr) {
    VORERERO_TRY(auto r, fs().GetObjectNInfo(ctx_, "bucket", "dir/obj", rs, h, readLock, {}));
    VORERERO_TRY(std::string data, io::ReadAll(*r));
    return Read{std::move(data), r->ObjInfo.ETag};
  }
  // The HTTP status a failed read is answered with.
  int status(const Result<Read>& r) { return r ? 200 : toAPIError(ctx_, r.error()).HTTPStatusCode; }

  std::string storedETag() {
    auto oi = fs().GetObjectInfo(ctx_, "bucket", "dir/obj", {});
    return oi ? oi->ETag : "";
  }
};

TEST_F(SSECObjectTest, TheCustomerKeyReadsItAndNoOtherKey) {
  const std::string want = plain();
  const std::string sealed = storedETag();
  ASSERT_EQ(sealed.size(), 96u);
  const char right = 0x5c, wrong = 0x5d;

  auto whole = read(keys(right));
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_TRUE(whole->data == want);
  // A plain read shows the sealed ETag's tail, never the plaintext's MD5.
  EXPECT_EQ(whole->etag, sealed.substr(64));
  struct Range {
    HTTPRangeSpec spec;
    size_t start, length;
  };
  for (const Range& c : {Range{{false, 65530, 65545}, 65530, 16}, Range{{false, 69990, -1}, 69990, 10},
                         Range{{true, -7, -1}, kSize - 7, 7}, Range{{false, 10, 19}, 10, 10}}) {
    auto got = read(keys(right), &c.spec);
    ASSERT_TRUE(got) << c.start << ": " << got.error().Message();
    EXPECT_EQ(got->data, want.substr(c.start, c.length)) << c.start;
  }

  // A copy source is read with the copy-source keys, its ETag the MD5.
  auto copy = read(keys(right, true));
  ASSERT_TRUE(copy) << copy.error().Message();
  EXPECT_TRUE(copy->data == want);
  EXPECT_EQ(copy->etag, encoding::HexEncode(digest::MD5(want)));

  Header both = keys(right);
  http::HeaderSet(both, "X-Amz-Server-Side-Encryption", "AES256");
  struct Refused {
    const char* what;
    Header h;
    int status;
  };
  for (const Refused& c :
       {Refused{"wrong key", keys(wrong), 403}, Refused{"no key", {}, 400},
        Refused{"wrong copy-source key", keys(wrong, true), 403}, Refused{"SSE-C and SSE-S3 headers", both, 400}}) {
    auto got = read(c.h);
    EXPECT_FALSE(got) << c.what;
    EXPECT_EQ(status(got), c.status) << c.what;
  }
}

// What a copy takes from the source it opened: the plaintext, its size and
// MD5 under the right copy-source key, the range's bytes alone; a wrong or
// missing key fails the open as a GET's does; copy-source keys on a plain
// source are refused as S3 refuses them.
TEST_F(SSECObjectTest, ACopyReadsThePlaintextUnderTheCopySourceKey) {
  const std::string want = plain();
  put("bucket", "plain", "not sealed");
  struct Case {
    const char* what;
    std::string object;
    Header h;
    std::optional<HTTPRangeSpec> range;
    int status;
    std::string data;
  };
  const Case cases[] = {
      {"whole", "dir/obj", keys(0x5c, true), std::nullopt, 200, want},
      {"range across packages", "dir/obj", keys(0x5c, true), HTTPRangeSpec{false, 65530, 65545}, 200,
       want.substr(65530, 16)},
      {"wrong key", "dir/obj", keys(0x5d, true), std::nullopt, 403, ""},
      {"no key", "dir/obj", {}, std::nullopt, 400, ""},
      {"plain source", "plain", keys(0x5c, true), std::nullopt, 400, ""},
      {"plain source without keys", "plain", {}, std::nullopt, 200, "not sealed"},
  };
  for (const Case& c : cases) {
    auto r = fs().GetObjectNInfo(ctx_, "bucket", c.object, c.range ? &*c.range : nullptr, c.h, readLock, {});
    auto read = r ? readCopySource(c.h, (*r)->ObjInfo) : Unexpected(r.error());
    const int got = read ? 200 : toAPIError(ctx_, read.error()).HTTPStatusCode;
    EXPECT_EQ(got, c.status) << c.what << (read ? "" : ": " + read.error().Message());
    if (!read) continue;
    EXPECT_EQ(read->Decrypted, c.object == "dir/obj") << c.what;
    auto data = io::ReadAll(**r);
    ASSERT_TRUE(data) << c.what;
    EXPECT_TRUE(*data == c.data) << c.what;
    // The length a copy writes is the source's readable size, cut by the range.
    EXPECT_EQ(GetLength(c.range ? &*c.range : nullptr, read->Info.Size).value_or(-1),
              static_cast<int64_t>(c.data.size()))
        << c.what;
    if (read->Decrypted) {
      EXPECT_EQ(read->Info.ETag, encoding::HexEncode(digest::MD5(want))) << c.what;
    }
  }
  // Keys for a plain source: InvalidRequest, as S3 answers them.
  auto plainRead = fs().GetObjectNInfo(ctx_, "bucket", "plain", nullptr, keys(0x5c, true), readLock, {});
  ASSERT_TRUE(plainRead);
  auto refused = readCopySource(keys(0x5c, true), (*plainRead)->ObjInfo);
  ASSERT_FALSE(refused);
  EXPECT_EQ(toAPIError(ctx_, refused.error()).Code, "InvalidRequest");

  // The copy's ETag conditions, run by the store on the version it opens,
  // compare the ETag a GET shows (the sealed ETag's tail), not the
  // plaintext's MD5 the copy-source key unseals.
  auto shown = read(keys(0x5c));
  ASSERT_TRUE(shown);
  const std::string md5 = encoding::HexEncode(digest::MD5(want));
  ASSERT_NE(shown->etag, md5);
  struct Condition {
    const char* header;
    std::string etag;
    bool holds;
  };
  const Condition conditions[] = {
      {"X-Amz-Copy-Source-If-Match", shown->etag, true},
      {"X-Amz-Copy-Source-If-Match", md5, false},
      {"X-Amz-Copy-Source-If-None-Match", shown->etag, false},
      {"X-Amz-Copy-Source-If-None-Match", md5, true},
  };
  for (const Condition& c : conditions) {
    http::Request r;
    r.Method = "PUT";
    r.Header = keys(0x5c, true);
    http::HeaderSet(r.Header, c.header, "\"" + c.etag + "\"");
    auto failed = std::make_shared<std::optional<ObjectInfo>>();
    auto opened = fs().GetObjectNInfo(ctx_, "bucket", "dir/obj", nullptr, r.Header, readLock,
                                      {.CheckCopyPrecondFn = copyPreconditionTest(r, failed)});
    EXPECT_EQ(static_cast<bool>(opened), c.holds) << c.header << " " << c.etag;
    EXPECT_EQ(failed->has_value(), !c.holds) << c.header << " " << c.etag;
    if (!opened) EXPECT_NE(errors::As<PreConditionFailed>(opened.error()), nullptr) << opened.error().Message();
  }
}

TEST_F(SSECObjectTest, SSES3MetadataIsTheKeyManagersError) {
  const auto file = meta("bucket", "dir/obj");
  std::string record = testing::readFile(file);
  const std::string entry = "\"X-Vorerero-Internal-Server-Side-Encryption-S3-Sealed-Key\":\"c2VhbGVk\",";
  record.insert(record.find("\"X-Vorerero-Internal-Server-Side-Encryption-Seal-Algorithm\""), entry);
  testing::writeFile(file, record);
  auto got = read(keys(0x5c));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "KMS not configured for a server side encrypted object");
  EXPECT_EQ(status(got), 400);
}

TEST_F(SSECObjectTest, AFlippedStoredByteFailsTheRead) {
  const auto data = root() / "bucket" / "dir" / "obj";
  std::string stored = testing::readFile(data);
  stored[65536 + 32 + 100] ^= 1;
  testing::writeFile(data, stored);
  EXPECT_FALSE(read(keys(0x5c)));
  HTTPRangeSpec first{false, 0, 99};
  auto got = read(keys(0x5c), &first);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->data, plain().substr(0, 100));
}

}  // namespace
}  // namespace vorerero::cmd::fs
