/*
 * Feeds parsed query strings to the listing readers and compares the codes and values that come
 * out. Several readers see the same query, which shows that a bad argument affects just the
 * readers that use it. Further tests cover the validation order of listing arguments and some
 * request limits.
 */
#include "cmd/list_args.h"

#include <gtest/gtest.h>

#include "cmd/request_limits.h"

namespace vorerero::cmd {
namespace {

TEST(ListArgs, MaxKeysAndTokens) {
  // v1 is the code expected of both the version-1 and the object-versions reader; v2 is that of
  // the version-2 reader.
  struct Case {
    std::string query;
    int64_t maxKeys;
    APIErrorCode v1, v2;
  };
  // "%2B7" decodes to "+7", which is accepted as 7, while a bare "+" decodes to a space and spoils
  // the number. "%2B-1" has two signs and is refused. The twenty-digit value does not fit in 64
  // bits.
  const std::vector<Case> cases = {
      {"", 1000, ErrNone, ErrNone},
      {"max-keys=", 1000, ErrNone, ErrNone},
      {"max-keys=5000", 5000, ErrNone, ErrNone},
      {"max-keys=%2B7", 7, ErrNone, ErrNone},
      {"max-keys=+7", 0, ErrInvalidMaxKeys, ErrInvalidMaxKeys},  // "+" is a space in a query
      {"max-keys=0", 0, ErrNone, ErrNone},
      {"max-keys=-1", 0, ErrInvalidMaxKeys, ErrInvalidMaxKeys},
      {"max-keys=abc", 0, ErrInvalidMaxKeys, ErrInvalidMaxKeys},
      {"max-keys=%2B-1", 0, ErrInvalidMaxKeys, ErrInvalidMaxKeys},
      {"max-keys=99999999999999999999", 0, ErrInvalidMaxKeys, ErrInvalidMaxKeys},
      {"continuation-token=", 1000, ErrNone, ErrInvalidContinuationToken},
      // The token test comes first.
      {"continuation-token=&max-keys=x", 0, ErrInvalidMaxKeys, ErrInvalidContinuationToken},
  };
  for (const Case& c : cases) {
    http::Values q = http::ParseQuery(c.query);
    auto v1 = getListObjectsV1Args(q);
    auto v2 = getListObjectsV2Args(q);
    auto versions = GetListObjectVersionsArgs(q);
    EXPECT_EQ(v1.errCode, c.v1) << c.query;
    EXPECT_EQ(versions.errCode, c.v1) << c.query;
    EXPECT_EQ(v2.errCode, c.v2) << c.query;
    // After an error maxKeys holds only its default, so it is compared for successful reads alone.
    if (c.v1 == ErrNone) {
      EXPECT_EQ(v1.maxKeys, c.maxKeys) << c.query;
    }
  }
  // The token's "%2B" must come out as a plus, not a space; "True" does not count as true because
  // the match is exact.
  auto v2 = getListObjectsV2Args(http::ParseQuery(
      "prefix=p%2F&continuation-token=a%2Bb%3D&start-after=s&delimiter=%2F&fetch-owner=True&encoding-type=url"));
  EXPECT_EQ(v2.prefix, "p/");
  EXPECT_EQ(v2.token, "a+b=");
  EXPECT_EQ(v2.startAfter, "s");
  EXPECT_EQ(v2.delimiter, "/");
  EXPECT_FALSE(v2.fetchOwner);
  EXPECT_EQ(v2.encodingType, "url");
  EXPECT_TRUE(getListObjectsV2Args(http::ParseQuery("fetch-owner=true")).fetchOwner);
  auto versions = GetListObjectVersionsArgs(http::ParseQuery("key-marker=k&version-id-marker=v"));
  EXPECT_EQ(versions.marker, "k");
  EXPECT_EQ(versions.versionIDMarker, "v");
}

TEST(ListArgs, UploadsAndParts) {
  struct Case {
    std::string query;
    APIErrorCode uploads, parts;
  };
  // Each query goes to both readers. With max-parts and part-number-marker both bad, the code is
  // that of max-parts, which is read first.
  const std::vector<Case> cases = {
      {"", ErrNone, ErrNone},
      {"max-uploads=-5", ErrNone, ErrNone},
      {"max-uploads=x", ErrInvalidMaxUploads, ErrNone},
      {"max-parts=x&part-number-marker=y", ErrNone, ErrInvalidMaxParts},
      {"part-number-marker=y", ErrNone, ErrInvalidPartNumberMarker},
      {"max-parts=-3&part-number-marker=-2", ErrNone, ErrNone},
  };
  for (const Case& c : cases) {
    http::Values q = http::ParseQuery(c.query);
    EXPECT_EQ(getBucketMultipartResources(q).errCode, c.uploads) << c.query;
    EXPECT_EQ(getObjectResources(q).errCode, c.parts) << c.query;
  }
  EXPECT_EQ(getBucketMultipartResources(http::ParseQuery("max-uploads=-5")).maxUploads, -5);
  auto parts = getObjectResources(http::ParseQuery("uploadId=u&max-parts=-3&part-number-marker=-2"));
  EXPECT_EQ(parts.uploadID, "u");
  EXPECT_EQ(parts.maxParts, -3);
  EXPECT_EQ(parts.partNumberMarker, -2);
  auto defaults = getObjectResources({});
  EXPECT_EQ(defaults.maxParts, 1000);
  EXPECT_EQ(defaults.partNumberMarker, 0);
  EXPECT_EQ(getBucketMultipartResources({}).maxUploads, 1000);
}

TEST(ValidateListObjectsArgs, Table) {
  struct Case {
    std::string delimiter, encoding;
    int64_t maxKeys;
    APIErrorCode want;
  };
  // The last two rows fix the order of the tests: a bad count hides a bad delimiter, and a bad
  // encoding does so too.
  const std::vector<Case> cases = {
      {"/", "URL", 10, ErrNone},
      {"", "", 0, ErrNone},
      {"", "base64", 10, ErrInvalidEncodingMethod},
      {"|", "", 10, ErrNotImplemented},
      {"|", "", -1, ErrInvalidMaxKeys},
      {"|", "base64", 1, ErrInvalidEncodingMethod},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validateListObjectsArgs("", "", c.delimiter, c.encoding, c.maxKeys), c.want) << c.delimiter << c.encoding;
  }
}

TEST(RequestLimits, PartsStorageClassesAndMD5) {
  // These functions answer true when the limit is passed: 5 * 1024^3 = 5368709120 bytes still
  // fits, one more does not.
  EXPECT_FALSE(isMaxAllowedPartSize(5368709120));
  EXPECT_TRUE(isMaxAllowedPartSize(5368709121));
  EXPECT_FALSE(isMaxPartID(10000));
  EXPECT_TRUE(isMaxPartID(10001));
  EXPECT_TRUE(isValidStorageClassMeta("REDUCED_REDUNDANCY"));
  EXPECT_FALSE(isValidStorageClassMeta("standard"));

  EXPECT_EQ(*checkValidMD5({}), "");
  EXPECT_EQ(checkValidMD5({{"Content-MD5", {""}}}).error().Message(), "Content-Md5 header set to empty value");
  EXPECT_FALSE(checkValidMD5({{"content-md5", {"not base64!"}}}));
  EXPECT_FALSE(checkValidMD5({{"content-md5", {"AAE"}}}));  // fill missing
  // The length 2 is given because the decoded value starts with a zero byte, where a plain C
  // string would end.
  EXPECT_EQ(*checkValidMD5({{"Content-Md5", {"AAE="}}}), std::string("\x00\x01", 2));
}

}  // namespace
}  // namespace vorerero::cmd
