#include "cmd/etag.h"

#include <gtest/gtest.h>

#include "cmd/crypto/error.h"
#include "cmd/crypto/sse.h"
#include "cmd/put_obj_reader.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"

namespace vorerero::cmd {
namespace {

TEST(ETagTest, SinglePartIsHexMD5) {
  // The MD5 of "hello" as every S3 client computes it.
  EXPECT_EQ(getMD5Hash("hello"), "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(getMD5Sum("hello"), digest::MD5("hello"));
}

TEST(ETagTest, CompleteMultipartMD5) {
  // Two parts as S3 clients compute the result: MD5 over the raw part MD5s.
  std::string p1 = getMD5Hash("part one");
  std::string p2 = getMD5Hash("part two");
  std::vector<CompletePart> parts = {{.PartNumber = 1, .ETag = p1}, {.PartNumber = 2, .ETag = p2}};
  auto got = getCompleteMultipartMD5(Context::Background(), parts);
  ASSERT_TRUE(got.has_value());
  std::string raw = digest::MD5("part one") + digest::MD5("part two");
  EXPECT_EQ(*got, encoding::HexEncode(digest::MD5(raw)) + "-2");
  EXPECT_EQ(got->size(), 34u);

  // The parts "a" and "b": the value boto3 and the AWS CLI expect
  // (computed with Python's hashlib).
  std::vector<CompletePart> ab = {{.PartNumber = 1, .ETag = "0cc175b9c0f1b6a831c399e269772661"},
                                  {.PartNumber = 2, .ETag = "92eb5ffee6ae2fec3ad71c777531578f"}};
  EXPECT_EQ(getCompleteMultipartMD5(Context::Background(), ab).value(), "96e024ba2074fe77e8e965ba43a704be-2");

  parts[1].ETag = "\"" + p2 + "\"";
  EXPECT_FALSE(getCompleteMultipartMD5(Context::Background(), parts).has_value());
}

TEST(ETagTest, ToS3ETagAndGenETag) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"\"abc\"", "abc-1"}, {"abc", "abc-1"}, {"\"abc-1\"", "abc-1"}, {"abc-2", "abc-2-1"}, {"", "-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToS3ETag(c.in), c.want) << c.in;

  std::string etag = GenETag();
  ASSERT_EQ(etag.size(), 34u);
  EXPECT_TRUE(etag.ends_with("-1"));
  EXPECT_TRUE(encoding::HexDecode(etag.substr(0, 32)).has_value());
  EXPECT_NE(GenETag(), etag);

  std::string uuid = mustGetUUID();
  ASSERT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[14], '4');
  for (size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(uuid[dash], '-');
}

TEST(PutObjReaderTest, ETagFromPlainStream) {
  io::StringReader plainSrc("plain bytes");
  std::shared_ptr<hash::Reader> plain = hash::Reader::New(plainSrc, 11, "", "", 11).value();
  PutObjReader r = NewPutObjReader(plain, nullptr, "");
  EXPECT_EQ(&r.Reader(), plain.get());
  char buf[5];
  ASSERT_EQ(r.Read(buf).value(), 5u);
  EXPECT_EQ(r.MD5CurrentHexString().value(), getMD5Hash("plain"));
  EXPECT_EQ(io::ReadAll(r).value(), " bytes");
  EXPECT_EQ(r.MD5CurrentHexString().value(), getMD5Hash("plain bytes"));
  EXPECT_EQ(r.Size(), 11);

  // An encrypted stream without a key is not used: the plain one is stored.
  io::StringReader encSrc("ciphertext");
  std::shared_ptr<hash::Reader> enc = hash::Reader::New(encSrc, 10, "", "", 11).value();
  EXPECT_EQ(&NewPutObjReader(plain, enc, "").Reader(), plain.get());

  // With a key, the stored stream is the encrypted one and the ETag is the
  // plain MD5 sealed with the key: it unseals to that MD5.
  PutObjReader sealed = NewPutObjReader(plain, enc, std::string(32, '\x01'));
  EXPECT_EQ(&sealed.Reader(), enc.get());
  EXPECT_EQ(&sealed.RawReader(), plain.get());
  EXPECT_EQ(sealed.Size(), 10);
  auto etag = sealed.MD5CurrentHexString();
  ASSERT_TRUE(etag.has_value());
  EXPECT_EQ(etag->size(), 96u);
  crypto::ObjectKey key;
  key.bytes.fill(1);
  EXPECT_EQ(encoding::HexEncode(*crypto::UnsealETag(key, *encoding::HexDecode(*etag))), getMD5Hash("plain bytes"));

  // An all-zero key leaves the MD5 as it is.
  EXPECT_EQ(sealETag(crypto::ObjectKey{}, "md5").value(), "md5");
}

}  // namespace
}  // namespace vorerero::cmd
