// The part-sizing rule and the choice of upload path, as tables.
#include "s3client/upload_sizing.h"

#include <gtest/gtest.h>

#include "s3client/error_response.h"

namespace s3client {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kTiB = int64_t{1} << 40;

// Checks the whole layout of accepted sizes, with automatic part sizes (configured 0) and
// configured ones.
TEST(OptimalPartInfo, SizesParts) {
  struct sizing {
    int64_t size;
    uint64_t configured;
    int64_t parts, partSize, lastPart;
  };
  // The rows sit on the edges of the rounding. Exactly 10000 x 128 MiB still fits in 128 MiB
  // parts; one byte more moves the part size up to 256 MiB, which gives 5000 full parts and a last
  // part of 1 byte. With 5 MiB parts, 1 GiB is 204.8 parts, so 205, the last holding 1024 - 204 x
  // 5 = 4 MiB.
  const sizing cases[] = {
      {-1, 0, 8192, 640 * kMiB, 640 * kMiB},
      {-1, 64 * kMiB, 10000, 64 * kMiB, 64 * kMiB},
      {128 * kMiB, 0, 1, 128 * kMiB, 128 * kMiB},
      {1'000'000'000, 0, 8, 128 * kMiB, 60'475'904},
      {int64_t{10000} * 128 * kMiB, 0, 10000, 128 * kMiB, 128 * kMiB},
      {1'374'389'534'720, 0, 5120, 256 * kMiB, 256 * kMiB},
      {5 * kTiB, 0, 8192, 640 * kMiB, 640 * kMiB},
      {kGiB, 5 * kMiB, 205, 5 * kMiB, 4 * kMiB},
      {kGiB, 0, 8, 128 * kMiB, 128 * kMiB},
      {int64_t{10000} * 128 * kMiB + 1, 0, 5001, 256 * kMiB, 1},
  };
  for (const auto& c : cases) {
    auto p = optimalPartInfo(c.size, c.configured);
    // Must be an ASSERT: the lines below dereference p, which holds no value after a refusal.
    ASSERT_TRUE(p) << c.size << " " << p.error().Message();
    EXPECT_EQ(p->totalPartsCount, c.parts) << c.size << "/" << c.configured;
    EXPECT_EQ(p->partSize, c.partSize) << c.size << "/" << c.configured;
    EXPECT_EQ(p->lastPartSize, c.lastPart) << c.size << "/" << c.configured;
  }
}

TEST(OptimalPartInfo, RefusesSizesAndPartSizes) {
  struct refusal {
    int64_t size;
    uint64_t configured;
    std::string code, message;
  };
  // The order of the checks decides which message a row gets. 1 GiB in 4 MiB parts passes the part
  // count (10000 x 4 MiB is about 39 GiB) and so reaches the minimum, while 100 GiB in 5 MiB parts
  // stops at the count, which allows only about 48.8 GiB. The unknown size skips the count, so 6
  // GiB gets as far as the maximum. UINT64_MAX is reported as INT64_MAX because it is clamped
  // first.
  const refusal cases[] = {
      {5 * kTiB + 1, 0, "EntityTooLarge",
       "Your proposed upload size \u20185497558138881\u2019 exceeds the maximum allowed object size "
       "\u20185497558138880\u2019 for single PUT operation."},
      {10 * kMiB, 20 * kMiB, "EntityTooLarge",
       "Your proposed upload size \u201820971520\u2019 exceeds the maximum allowed object size \u201810485760\u2019 "
       "for single PUT operation."},
      {kGiB, 4 * kMiB, "InvalidArgument", "Input part size is smaller than allowed minimum of 5MiB."},
      {100 * kGiB, 5 * kMiB, "InvalidArgument", "Part size * max_parts(10000) is lesser than input objectSize."},
      {-1, 6 * kGiB, "InvalidArgument", "Input part size is bigger than allowed maximum of 5GiB."},
      {-1, UINT64_MAX, "EntityTooLarge",
       "Your proposed upload size \u20189223372036854775807\u2019 exceeds the maximum allowed object size "
       "\u20185497558138880\u2019 for single PUT operation."},
  };
  for (const auto& c : cases) {
    auto p = optimalPartInfo(c.size, c.configured);
    ASSERT_FALSE(p) << c.size << "/" << c.configured;
    ErrorResponse r = ToErrorResponse(p.error());
    EXPECT_EQ(r.Code, c.code) << c.size << "/" << c.configured;
    EXPECT_EQ(r.Message, c.message);
    EXPECT_EQ(r.StatusCode, 400);
    EXPECT_EQ(r.BucketName, "");
  }
}

TEST(ChooseUploadPath, FollowsEndpointSignatureSizeAndSwitch) {
  struct choice {
    // Printed when a row fails, since the other fields alone don't show which rule it is for.
    const char* what;
    bool google, v2;
    int64_t size;
    uint64_t partSize;
    bool disableMultipart;
    uploadPath path;
  };
  // Sizes come in neighbouring pairs around a threshold: 128 MiB - 1 goes out in one PUT and 128
  // MiB in parts, and the same holds at 5 MiB once that is the configured part size. The Google
  // row over 5 TiB pins that the size limit is tested before the endpoint.
  const choice cases[] = {
      {"over 5 TiB", false, false, 5 * kTiB + 1, 0, false, uploadPath::kTooLarge},
      {"over 5 TiB on Google", true, false, 5 * kTiB + 1, 0, false, uploadPath::kTooLarge},
      {"5 TiB", false, false, 5 * kTiB, 0, false, uploadPath::kStream},
      {"Google, large", true, false, 6 * kGiB, 0, false, uploadPath::kSinglePut},
      {"Google, unknown", true, false, -1, 0, false, uploadPath::kSinglePut},
      {"V2 small", false, true, 128 * kMiB - 1, 0, false, uploadPath::kSinglePut},
      {"V2 part size", false, true, 128 * kMiB, 0, false, uploadPath::kBufferedV2},
      {"V2 unknown", false, true, -1, 0, false, uploadPath::kBufferedV2},
      {"V2 large, no multipart", false, true, kGiB, 0, true, uploadPath::kSinglePut},
      {"unknown", false, false, -1, 0, false, uploadPath::kStreamNoLength},
      {"minus seven is unknown", false, false, -7, 0, false, uploadPath::kStreamNoLength},
      {"empty", false, false, 0, 0, false, uploadPath::kSinglePut},
      {"one below the part size", false, false, 128 * kMiB - 1, 0, false, uploadPath::kSinglePut},
      {"the part size", false, false, 128 * kMiB, 0, false, uploadPath::kStream},
      {"large, no multipart", false, false, kGiB, 0, true, uploadPath::kSinglePut},
      {"configured part size", false, false, 5 * kMiB, 5 * kMiB, false, uploadPath::kStream},
      {"below configured part size", false, false, 5 * kMiB - 1, 5 * kMiB, false, uploadPath::kSinglePut},
  };
  for (const auto& c : cases) {
    // The options not named here keep their defaults, so a row depends only on its own fields.
    PutObjectOptions opts{.PartSize = c.partSize, .DisableMultipart = c.disableMultipart};
    EXPECT_EQ(chooseUploadPath(c.google, c.v2, c.size, opts), c.path) << c.what;
  }
}

}  // namespace
}  // namespace s3client
