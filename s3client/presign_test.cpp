// Presigned URLs beside botocore's query signers at the same frozen time,
// and the checks made before anything is signed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "s3client/client.h"
#include "s3client/testing/signing_client.h"

namespace s3client {
namespace {

using namespace std::chrono_literals;
using vorerero::Context;

// Checks presigned URLs as whole strings and the refusals that come before signing. Each vector is
// signed twice, once through the method named for its HTTP verb and once through the generic
// Presign, and both must give the vector's URL. The other tests use fixed keys and look at error
// messages or at pieces of the query, with several arguments wrong at once where the order of the
// checks matters.
struct presignVector {
  const char* name;
  bool v2;
  const char* method;
  const char* object;
  std::vector<std::pair<std::string, std::string>> params;
  int64_t expires;
  const char* token;
  const char* url;
};

// The included rows fill presignVector by position, so its members must keep their order.
const presignVector kVectors[] = {
#include "s3client/testdata/botocore_presign.inc"
};

TEST(PresignTest, MatchesBotocoreCharacterForCharacter) {
  const char* kAK = testing::kBotoAccessKey;
  const char* kSK = testing::kBotoSecretKey;
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    Client c = testing::NewSigningClient(v.v2 ? credentials::NewStaticV2(kAK, kSK, v.token)
                                              : credentials::NewStaticV4(kAK, kSK, v.token));
    http::Values params;
    // Appending keeps a repeated name as several values in the vector's order, where assignment
    // would keep the last one.
    for (const auto& [k, val] : v.params) params[k].push_back(val);
    const auto expires = std::chrono::seconds(v.expires);
    const std::string method = v.method;
    // Methods other than GET and HEAD fall through to PresignedPutObject, which takes no
    // parameters. A PUT vector must therefore have none, since Presign below does pass them and
    // has to give the same URL.
    Result<http::URL> url =
        method == "GET"    ? c.PresignedGetObject(Context::Background(), "bkt", v.object, expires, params)
        : method == "HEAD" ? c.PresignedHeadObject(Context::Background(), "bkt", v.object, expires, params)
                           : c.PresignedPutObject(Context::Background(), "bkt", v.object, expires);
    ASSERT_TRUE(url) << url.error().Message();
    EXPECT_EQ(url->String(), v.url);
    auto generic = c.Presign(Context::Background(), method, "bkt", v.object, expires, params);
    ASSERT_TRUE(generic);
    EXPECT_EQ(generic->String(), v.url);
  }
}

TEST(PresignTest, ExpiryLimits) {
  Client c = testing::NewSigningClient(credentials::NewStaticV4("AK", "SK", ""));
  const Context& ctx = Context::Background();
  // A row has either an error or a piece of the query to look for; the other pointer is null.
  struct row {
    std::chrono::nanoseconds expires;
    const char* error;  // nullptr: accepted
    const char* seconds;
  };
  // The rows sit on both sides of each limit. 1999 ms is signed as 1 second, and 7 days plus 500
  // ms as 604800, because the fraction is cut before the limits apply; one full second more is
  // refused.
  const row rows[] = {
      {999ms, "Expires cannot be lesser than 1 second.", nullptr},
      {0s, "Expires cannot be lesser than 1 second.", nullptr},
      {-5s, "Expires cannot be lesser than 1 second.", nullptr},
      {1s, nullptr, "X-Amz-Expires=1&"},
      {1999ms, nullptr, "X-Amz-Expires=1&"},
      {std::chrono::hours(24 * 7), nullptr, "X-Amz-Expires=604800&"},
      {std::chrono::hours(24 * 7) + 500ms, nullptr, "X-Amz-Expires=604800&"},
      {std::chrono::hours(24 * 7) + 1s, "Expires cannot be greater than 7 days.", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.expires.count());
    auto url = c.PresignedGetObject(ctx, "bkt", "o", r.expires, {});
    if (r.error != nullptr) {
      ASSERT_FALSE(url);
      const ErrorResponse e = ToErrorResponse(url.error());
      EXPECT_EQ(e.Message, r.error);
      EXPECT_EQ(e.Code, "InvalidArgument");
      EXPECT_EQ(e.StatusCode, 400);
      EXPECT_EQ(e.RequestID, "dezod");
    } else {
      ASSERT_TRUE(url) << url.error().Message();
      // The ampersand at the end of the expected piece closes the number, so X-Amz-Expires=1& does
      // not match an expiry of 10.
      EXPECT_NE(url->RawQuery.find(r.seconds), std::string::npos) << url->RawQuery;
    }
  }
}

TEST(PresignTest, ChecksComeInOrderBeforeSigning) {
  Client c = testing::NewSigningClient(credentials::NewStaticV4("AK", "SK", ""));
  const Context& ctx = Context::Background();
  // The object name is looked at before the bad bucket and expiry.
  EXPECT_EQ(c.PresignedGetObject(ctx, "b", "   ", 0s, {}).error().Message(), "Object name cannot be empty");
  EXPECT_EQ(c.PresignedPutObject(ctx, "b", "", 0s).error().Message(), "Object name cannot be empty");
  // Bucket and expiry are bad too, so this message shows that the method is checked first.
  EXPECT_EQ(c.Presign(ctx, "", "b", "", 0s, {}).error().Message(), "method cannot be empty.");
  // With a method given, the one-letter bucket is reported ahead of the zero expiry. The empty
  // object name draws no error of its own from Presign.
  EXPECT_EQ(c.Presign(ctx, "GET", "b", "", 0s, {}).error().Message(),
            "Bucket name cannot be shorter than 3 characters");
  EXPECT_EQ(c.PresignedHeadObject(ctx, "bkt", "o", 0s, {}).error().Message(),
            "Expires cannot be lesser than 1 second.");

  // A bucket-level URL.
  auto bucketURL = c.Presign(ctx, "GET", "bkt", "", 60s, {{"uploads", {""}}});
  ASSERT_TRUE(bucketURL) << bucketURL.error().Message();
  // With no object the path ends in the slash after the bucket.
  EXPECT_TRUE(bucketURL->String().starts_with("http://127.0.0.1:9000/bkt/?X-Amz-Algorithm=")) << bucketURL->String();
  // The parameter uploads has an empty value yet keeps its equals sign, and it stands before the
  // signature, which comes last.
  EXPECT_NE(bucketURL->RawQuery.find("&uploads=&X-Amz-Signature="), std::string::npos) << bucketURL->RawQuery;

  Client anon = testing::NewSigningClient(credentials::NewStaticV4("", "", ""));
  // Names and expiry are valid here, so the refusal can only come from the credentials.
  EXPECT_EQ(anon.PresignedGetObject(ctx, "bkt", "o", 60s, {}).error().Message(),
            "Presigned URLs cannot be generated with anonymous credentials.");

  // The streaming signer cannot sign a URL: it is handed back unsigned.
  Client streaming = testing::NewSigningClient(
      credentials::NewStatic("AK", "SK", "", credentials::SignatureType::SignatureV4Streaming));
  auto unsigned_ = streaming.PresignedGetObject(ctx, "bkt", "o", 60s, {});
  ASSERT_TRUE(unsigned_) << unsigned_.error().Message();
  // The call succeeds, but the URL has no query at all, so not even the expiry shows in it.
  EXPECT_EQ(unsigned_->String(), "http://127.0.0.1:9000/bkt/o");
}

}  // namespace
}  // namespace s3client
