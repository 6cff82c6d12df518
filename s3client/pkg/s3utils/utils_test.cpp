/*
 * Pins down the exact answers of the endpoint, name and encoding functions, largely through tables
 * of input and expected result that print the input when a row fails. Rejected names are checked
 * by message text, so rewording a message breaks these tests. Most endpoint URLs come from one
 * helper that fills in the scheme and host alone. No state passes between tests, so they can run
 * in any order.
 */
#include "s3client/pkg/s3utils/utils.h"

#include <gtest/gtest.h>

namespace s3client::s3utils {
namespace {

// The https default matters to the virtual host tests, where the scheme changes the answer for a
// dotted bucket. The other URL fields keep their defaults.
URL endpoint(std::string host, std::string scheme = "https") {
  URL u;
  u.Scheme = std::move(scheme);
  u.Host = std::move(host);
  return u;
}

TEST(EncodingTest, EncodePath) {
  // Encoding works on UTF-8 bytes, so the two bytes c3 bc give %C3%BC. The lone byte ff is not
  // valid UTF-8 and comes out as the encoded replacement character U+FFFD, %EF%BF%BD, rather than
  // as %FF.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a-b_c.d~e/f/0", "a-b_c.d~e/f/0"},
      {"a b", "a%20b"},
      {"\xc3\xbc", "%C3%BC"},
      {"a+b=c&d", "a%2Bb%3Dc%26d"},
      {"dir/x y/", "dir/x%20y/"},
      {"\xff", "%EF%BF%BD"},
      {"%", "%25"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EncodePath(in), want) << in;
}

TEST(EncodingTest, QueryAndTags) {
  EXPECT_EQ(QueryEncode({}), "");
  // Names are given out of order to show the sorting, while the two values of a keep their given
  // order. An empty value still gets its equals sign.
  EXPECT_EQ(QueryEncode({{"z", {"1"}}, {"a", {"x/y", "p q"}}, {"empty", {""}}}), "a=x%2Fy&a=p%20q&empty=&z=1");
  EXPECT_EQ(TagEncode({}), "");
  EXPECT_EQ(TagEncode({{"k 1", "v/1"}, {"a", "b"}}), "a=b&k%201=v%2F1");

  using Tags = std::map<std::string, std::string>;
  // A piece without an equals sign empties the whole result, but a bad escape such as %zz blanks
  // just that value. Pieces split at the first equals sign, a later duplicate wins, a plus stays a
  // plus, and escapes in keys stay as written.
  const std::pair<std::string, Tags> cases[] = {
      {"", {}},
      {"a=1&b=x%20y", {{"a", "1"}, {"b", "x y"}}},
      {"a=1&broken&b=2", {}},
      {"a=%zz&b=2", {{"a", ""}, {"b", "2"}}},
      {"a=x+y", {{"a", "x+y"}}},
      {"k%20=v", {{"k%20", "v"}}},
      {"a=1&a=2", {{"a", "2"}}},
      {"a==b", {{"a", "=b"}}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TagDecode(in), want) << in;
}

TEST(NameRulesTest, BucketNames) {
  struct Case {
    std::string name;
    std::string relaxed;  // expected message, "" for valid
    std::string strict;
  };
  const std::string invalid = "Bucket name contains invalid characters";
  const Case cases[] = {
      {"   ", "Bucket name cannot be empty", "Bucket name cannot be empty"},
      {"ab", "Bucket name cannot be shorter than 3 characters", "Bucket name cannot be shorter than 3 characters"},
      {std::string(63, 'a'), "", ""},
      {std::string(64, 'a'), "Bucket name cannot be longer than 63 characters",
       "Bucket name cannot be longer than 63 characters"},
      {"192.168.1.1", "Bucket name cannot be an ip address", "Bucket name cannot be an ip address"},
      {"a..b", invalid, invalid},
      {"a.-b", invalid, invalid},
      {"a-.b", invalid, invalid},
      {"MyBucket", "", invalid},
      {"my_bucket", "", invalid},
      {"my:bucket", "", invalid},
      {"-bucket", invalid, invalid},
      {"bucket-", invalid, invalid},
      {"my.bucket-1", "", ""},
  };
  // A valid name yields an error value with an empty message, so one comparison covers both
  // acceptance and refusal.
  for (const auto& c : cases) {
    EXPECT_EQ(CheckValidBucketName(c.name).Message(), c.relaxed) << c.name;
    EXPECT_EQ(CheckValidBucketNameStrict(c.name).Message(), c.strict) << c.name;
  }
  // One fixed value per message: callers may compare by identity.
  EXPECT_EQ(CheckValidBucketName("ab"), CheckValidBucketName("xy"));
}

TEST(NameRulesTest, ObjectNames) {
  // An Error tests false on success, so EXPECT_FALSE means that the name is accepted; 1024 is the
  // longest length that passes.
  EXPECT_FALSE(CheckValidObjectName(std::string(1024, 'o')));
  EXPECT_EQ(CheckValidObjectName(std::string(1025, 'o')).Message(),
            "Object name cannot be longer than 1024 characters");
  EXPECT_EQ(CheckValidObjectName("  ").Message(), "Object name cannot be empty");
  EXPECT_EQ(CheckValidObjectName("a\xff").Message(), "Object name with non UTF-8 strings are not supported");
  // A prefix may be empty, unlike an object name, which is refused even when it holds only blanks.
  EXPECT_FALSE(CheckValidObjectNamePrefix(""));
  EXPECT_FALSE(CheckValidObjectName("d\xc3\xbcr/x"));
}

TEST(EndpointRulesTest, RegionFromHost) {
  // A port defeats the match, so the first host with :443 added gives no region. s3-external-1 has
  // the dash form of a regional host but must not yield a region. The sos- prefix is dropped,
  // while oss- remains part of the answer.
  const std::pair<std::string, std::string> cases[] = {
      {"s3.eu-west-1.amazonaws.com", "eu-west-1"},
      {"s3.eu-west-1.amazonaws.com:443", ""},
      {"s3-eu-west-1.amazonaws.com", "eu-west-1"},
      {"s3.dualstack.ap-south-1.amazonaws.com", "ap-south-1"},
      {"s3.cn-north-1.amazonaws.com.cn", "cn-north-1"},
      {"s3-external-1.amazonaws.com", ""},
      {"s3.amazonaws.com", ""},
      {"s3-us-gov-west-1.amazonaws.com", "us-gov-west-1"},
      {"s3-fips-us-gov-west-1.amazonaws.com", "us-gov-west-1"},
      {"s3-fips.dualstack.us-gov-west-1.amazonaws.com", "us-gov-west-1"},
      {"sos-ch-dk-2.exo.io", "ch-dk-2"},
      {"oss-cn-beijing.aliyuncs.com", "oss-cn-beijing"},
      {"play.example.net", ""},
  };
  for (const auto& [host, region] : cases) EXPECT_EQ(GetRegionFromURL(endpoint(host)), region) << host;
  EXPECT_EQ(GetRegionFromURL(URL{}), "");
}

TEST(EndpointRulesTest, Providers) {
  EXPECT_TRUE(IsAmazonEndpoint(endpoint("s3.amazonaws.com")));
  EXPECT_TRUE(IsAmazonEndpoint(endpoint("sos-ch-dk-2.exo.io")));
  EXPECT_FALSE(IsAmazonEndpoint(endpoint("127.0.0.1:9000")));
  EXPECT_TRUE(IsGoogleEndpoint(endpoint("storage.googleapis.com")));
  EXPECT_FALSE(IsGoogleEndpoint(endpoint("www.googleapis.com")));
  EXPECT_TRUE(IsAliyunOSSEndpoint(endpoint("oss-cn-hangzhou.aliyuncs.com")));
  // This host is one letter shorter than the aliyuncs.com domain, so a suffix comparison has to
  // cope with a host shorter than the suffix.
  EXPECT_FALSE(IsAliyunOSSEndpoint(endpoint("liyuncs.com")));
  EXPECT_TRUE(IsWasabiEndpoint(endpoint("s3.us-west-1.wasabisys.com")));
  EXPECT_TRUE(IsHuaweiEndpoint(endpoint("obs.cn-north-1.myhuaweicloud.com")));
  EXPECT_TRUE(IsHuaweiEndpoint(endpoint("obs.ap-southeast-2.myhwclouds.com")));
  EXPECT_TRUE(IsAlibabaEndpoint(endpoint("oss-us-west-1.aliyuncs.com")));

  auto [isDO, region] = IsDigitalOceanEndpoint(endpoint("nyc3.digitaloceanspaces.com"));
  EXPECT_TRUE(isDO);
  EXPECT_EQ(region, "nyc3");
  EXPECT_FALSE(IsDigitalOceanEndpoint(endpoint("example.com")).first);
  EXPECT_EQ(ReplaceDigitalOceanRegion("nyc3.digitaloceanspaces.com", "ams3"), "ams3.digitaloceanspaces.com");
  // Everything before the domain is replaced, the bucket label included; a host outside the domain
  // comes back unchanged.
  EXPECT_EQ(ReplaceDigitalOceanRegion("bkt.nyc3.digitaloceanspaces.com", "ams3"), "ams3.digitaloceanspaces.com");
  EXPECT_EQ(ReplaceDigitalOceanRegion("example.com", "ams3"), "example.com");
}

TEST(EndpointRulesTest, VirtualHostSupport) {
  EXPECT_FALSE(IsVirtualHostSupported(URL{}, "b"));
  // A dotted bucket adds a label that a wildcard TLS certificate does not match, so it is refused
  // under https and accepted under http.
  EXPECT_FALSE(IsVirtualHostSupported(endpoint("s3.amazonaws.com"), "my.bucket"));
  EXPECT_TRUE(IsVirtualHostSupported(endpoint("s3.amazonaws.com", "http"), "my.bucket"));
  EXPECT_TRUE(IsVirtualHostSupported(endpoint("s3.amazonaws.com"), "bucket"));
  EXPECT_TRUE(IsVirtualHostSupported(endpoint("storage.googleapis.com"), "bucket"));
  EXPECT_FALSE(IsVirtualHostSupported(endpoint("127.0.0.1:9000"), "bucket"));
}

TEST(EndpointRulesTest, ValidDomain) {
  // One trailing dot is allowed, as in a fully qualified name, and 255 characters is the longest
  // host accepted. A host with a port fails, so it must be passed without one.
  const std::pair<std::string, bool> cases[] = {
      {"example.com", true},   {"example.com.", true}, {"-example.com", false},       {"example.com-", false},
      {"_example.com", false}, {"example_", false},    {".example.com", false},       {"exa/mple.com", false},
      {"host:9000", false},    {"ex!ample", false},    {std::string(255, 'a'), true}, {std::string(256, 'a'), false},
      {"  ", false},
  };
  for (const auto& [host, valid] : cases) EXPECT_EQ(IsValidDomain(host), valid) << host;
}

}  // namespace
}  // namespace s3client::s3utils
