#include "cmd/webrpc/download_links.h"

#include <gtest/gtest.h>

#include <limits>

namespace vorerero::cmd::webrpc {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

TEST(DownloadLinksTest, TheZipKeyNamesTheSelectionInItsOrder) {
  const std::vector<WebObjectVersion> ab = {{.Name = "a.jpg", .VersionID = ""}, {.Name = "b.jpg", .VersionID = "v7"}};
  const std::vector<WebObjectVersion> ba = {ab[1], ab[0]};
  // SHA-256 of "photos/2020/a.jpgv=&photos/2020/b.jpgv=v7", and of the
  // same elements the other way round.
  EXPECT_EQ(getEncodedObjectsString("photos", "2020/", ab),
            "c0a2a2998e9da70eb04a16261bc0a34917ce2f766d96bbe68fafcc885e990a29-2");
  EXPECT_EQ(getEncodedObjectsString("photos", "2020/", ba),
            "4612e11ce271ea93f969e57fddbd51bd145bc28511cd7ea12af4a5f61ecc60f3-2");
  EXPECT_EQ(getEncodedObjectsString("photos", "", {}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855-0");
}

TEST(DownloadLinksTest, LinksAreTheEncodedPathWithTheTokenLast) {
  struct Case {
    std::string audience;
    std::string want;
  } cases[] = {
      {objectLinkAudience("h:9", "b", "dir/a b+%.txt", ""), "h:9/vorerero/download/b/dir/a%20b%2B%25.txt"},
      {objectLinkAudience("h:9", "b", "k", "v 1"), "h:9/vorerero/download/b/k?versionId=v 1"},
      {zipLinkAudience("h", "ab-2"), "h/vorerero/zip/ab-2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.audience, c.want);
  EXPECT_EQ(linkWithToken("h/p", "T"), "h/p?token=T");
  EXPECT_EQ(linkWithToken("h/p?versionId=1", "T"), "h/p?versionId=1&token=T");
}

TEST(DownloadLinksTest, ALinksExpiryIsAlwaysAClaimThatExpires) {
  constexpr int64_t kLatest = 9'000'000'000'000'000'000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    int64_t now, expiry, want;
  } cases[] = {
      {1000, 1800, 2800},       {1000, 0, 1000},
      {1000, -5, 995},          {1000, -1000, -1},
      {1000, -2000, -1000},     {1000, kMax, kLatest},
      {1000, kLatest, kLatest}, {0, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(linkExpiresAt(c.now, c.expiry), c.want) << c.now << " + " << c.expiry;
}

presignedGet sample(int64_t expiry) {
  return {.host = "127.0.0.1:9000",
          .bucket = "b",
          .object = "x y/\xc3\xbc.txt",
          .accessKey = "AKIDEXAMPLE",
          .secretKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
          .region = "",
          .expiry = expiry,
          .t = sys_days{std::chrono::year{2020} / 10 / 19} + 3h + 53min + 24s};
}

TEST(DownloadLinksTest, PresignedGetSignsTheObjectsS3Path) {
  // Computed with an independent Signature Version 4 implementation.
  EXPECT_EQ(presignedGetURL(sample(3600)),
            "127.0.0.1:9000/b/x%20y/%C3%BC.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIDEXAMPLE%2F20201019%2F%2Fs3%2Faws4_request&X-Amz-Date=20201019T035324Z"
            "&X-Amz-Expires=3600&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=4f75120a872246855121a639f32baa367e12f9db102d5716e1b54adb03105dee");
}

TEST(DownloadLinksTest, PresignedExpiryOutsideItsRangeIsSevenDays) {
  const struct {
    int64_t expiry;
    std::string want;
  } cases[] = {{0, "604800"},  {-5, "604800"}, {700000, "604800"}, {604800, "604800"}, {604799, "604799"},
               {3600, "3600"}, {1, "1"}};
  for (const auto& c : cases) {
    EXPECT_NE(presignedGetURL(sample(c.expiry)).find("&X-Amz-Expires=" + c.want + "&"), std::string::npos) << c.expiry;
  }
}

}  // namespace
}  // namespace vorerero::cmd::webrpc
