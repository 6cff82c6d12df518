// Browser POST policies: the setters' refusals, the document, and the
// signed form fields beside botocore's at the same frozen time.
#include "s3client/post_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <string>

#include "pkg/base/encoding.h"
#include "s3client/client.h"
#include "s3client/testing/signing_client.h"

namespace s3client {
namespace {

using namespace std::chrono_literals;
using vorerero::Context;

// 2020-10-30 12:00:00 UTC.
constexpr Time kNoon{std::chrono::seconds(1604059200)};

// Checks the policy builder first on its own and then through signing. The early tests call
// setters on a PostPolicy and compare its JSON text and form fields with literal values. The later
// ones pass a finished policy to a client from NewSigningClient and compare the URL, the document
// and the fields with a table of vectors. Signing needs expiry, key and bucket set beforehand and
// writes its own conditions and fields into the same policy, so the tests look at the policy again
// after the call.
std::string messageOf(const vorerero::Error& e) { return ToErrorResponse(e).Message; }

TEST(PostPolicyTest, SettersRefuseAndLeaveThePolicyAsItWas) {
  // Each row holds one setter call that must be refused and the exact message expected for it.
  struct row {
    const char* name;
    std::function<vorerero::Error(PostPolicy&)> set;
    const char* error;
  };
  // Some rows break several rules at once to pin the order of the checks. The range -5 to -10 is
  // both negative and reversed and gets the message about order; the first condition row has an
  // empty match type, an unknown name and a blank value, and the value is reported.
  const row rows[] = {
      {"zero expiry", [](PostPolicy& p) { return p.SetExpires(Time{}); }, "No expiry time set."},
      {"blank key", [](PostPolicy& p) { return p.SetKey("   "); }, "Object name is empty."},
      {"blank prefix", [](PostPolicy& p) { return p.SetKeyStartsWith("\t"); }, "Object prefix is empty."},
      {"blank bucket", [](PostPolicy& p) { return p.SetBucket(""); }, "Bucket name is empty."},
      {"condition value first", [](PostPolicy& p) { return p.SetCondition("", "bad", " "); },
       "No value specified for condition"},
      {"condition name case", [](PostPolicy& p) { return p.SetCondition("eq", "x-amz-date", "v"); },
       "Invalid condition in policy"},
      {"condition match type", [](PostPolicy& p) { return p.SetCondition("", "X-Amz-Date", "v"); },
       "Policy fields are empty."},
      {"content type", [](PostPolicy& p) { return p.SetContentType(" "); }, "No content type specified."},
      {"range order", [](PostPolicy& p) { return p.SetContentLengthRange(5, 0); },
       "Minimum limit is larger than maximum limit."},
      {"range negative", [](PostPolicy& p) { return p.SetContentLengthRange(-1, 5); },
       "Minimum limit cannot be negative."},
      {"range both", [](PostPolicy& p) { return p.SetContentLengthRange(-5, -10); },
       "Minimum limit is larger than maximum limit."},
      {"redirect", [](PostPolicy& p) { return p.SetSuccessActionRedirect(""); }, "Redirect is empty"},
      {"status", [](PostPolicy& p) { return p.SetSuccessStatusAction(" "); }, "Status is empty"},
      {"metadata key", [](PostPolicy& p) { return p.SetUserMetadata(" ", "v"); }, "Key is empty"},
      {"metadata value", [](PostPolicy& p) { return p.SetUserMetadata("k", " "); }, "Value is empty"},
      {"user data key", [](PostPolicy& p) { return p.SetUserData("", "v"); }, "Key is empty"},
      {"user data value", [](PostPolicy& p) { return p.SetUserData("k", ""); }, "Value is empty"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    PostPolicy p;
    // An expiry is set first so that the zero expiry row has something to overwrite. An Error is
    // true when it holds a failure, so ASSERT_FALSE here means the setter succeeded.
    ASSERT_FALSE(p.SetExpires(kNoon));
    const std::string before = p.String();
    const vorerero::Error err = r.set(p);
    const ErrorResponse e = ToErrorResponse(err);
    EXPECT_EQ(e.Message, r.error);
    EXPECT_EQ(e.Code, "InvalidArgument");
    EXPECT_EQ(e.RequestID, "dezod");
    EXPECT_EQ(p.String(), before);
    // The document shows the expiry and the conditions but not the form fields, so these need a
    // check of their own.
    EXPECT_TRUE(p.formData.empty());
  }
}

// One policy is carried through the whole test, so each expected text includes what the earlier
// steps left in it.
TEST(PostPolicyTest, Documents) {
  PostPolicy p;
  ASSERT_FALSE(p.SetExpires(kNoon));
  EXPECT_EQ(p.String(), R"({"expiration":"2020-10-30T12:00:00Z"})");
  // 500 ms is written as .5, without trailing zeros.
  ASSERT_FALSE(p.SetExpires(kNoon + 500ms));
  EXPECT_EQ(p.String(), R"({"expiration":"2020-10-30T12:00:00.5Z"})");
  // 123900 us is 123.9 ms; rounding would give .124, cutting gives .123.
  ASSERT_FALSE(p.SetExpires(kNoon + 123900us));
  EXPECT_EQ(p.String(), R"({"expiration":"2020-10-30T12:00:00.123Z"})") << "cut, not rounded";

  // A range of 0 to 0 is accepted but adds nothing to the document, while 0 to 5 further down does
  // appear.
  ASSERT_FALSE(p.SetContentLengthRange(0, 0));
  EXPECT_EQ(p.String(), R"({"expiration":"2020-10-30T12:00:00.123Z"})");
  ASSERT_FALSE(p.SetKey("  a "));
  // A second key adds a second condition, but the form field map has room for one value per name.
  // The text holds a quote, a backslash and a newline to exercise the JSON escapes.
  ASSERT_FALSE(p.SetKey("b\"\\\n"));
  // A single blank is a valid key here, whereas SetUserMetadata refuses one in the table above.
  ASSERT_FALSE(p.SetUserData(" ", "v"));
  ASSERT_FALSE(p.SetContentLengthRange(0, 5));
  EXPECT_EQ(p.String(), R"({"expiration":"2020-10-30T12:00:00.123Z","conditions":[["eq","$key","  a "],)"
                        R"(["eq","$key","b\"\\\u000a"],["eq","$x-amz- ","v"],["content-length-range", 0, 5]]})");
  EXPECT_EQ(p.formData.at("key"), "b\"\\\n") << "the later key wins the field";
  EXPECT_EQ(p.formData.at("x-amz- "), "v");
  EXPECT_EQ(*vorerero::encoding::Base64Decode(p.base64()), p.String());
}

// The instant is written in UTC whatever the process's zone.
TEST(PostPolicyTest, ZoneEastOfUTCGivesTheUTCInstant) {
  const char* old = std::getenv("TZ");
  // The text is copied because setenv may invalidate the pointer from getenv; afterwards old only
  // tells whether TZ was set at all.
  const std::string saved = old ? old : "";
  // Tokyo is nine hours ahead of UTC, so a document written in local time would say 21:00:00.
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  PostPolicy p;
  ASSERT_FALSE(p.SetExpires(kNoon));
  // The document has to be made while the Tokyo zone is in force; the comparison can wait until
  // the zone is restored.
  const std::string doc = p.String();
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(doc, R"({"expiration":"2020-10-30T12:00:00Z"})");
}

struct postVector {
  const char* name;
  bool v2;
  const char* token;
  const char* document;
  std::map<std::string, std::string> fields;
};

// The included rows fill postVector by position, so its members must keep their order.
const postVector kVectors[] = {
#include "s3client/testdata/botocore_post.inc"
};

TEST(PostPolicyTest, SignedFieldsMatchBotocore) {
  const char* kAK = testing::kBotoAccessKey;
  const char* kSK = testing::kBotoSecretKey;
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    Client c = testing::NewSigningClient(v.v2 ? credentials::NewStaticV2(kAK, kSK, v.token)
                                              : credentials::NewStaticV4(kAK, kSK, v.token));
    PostPolicy p;
    // The half second puts a fraction into the signed document, which then expires at
    // 2024-03-01T00:00:00.5Z.
    ASSERT_FALSE(p.SetExpires(std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + 500ms));
    ASSERT_FALSE(p.SetBucket("bkt"));
    ASSERT_FALSE(p.SetKey("dir/a \"quoted\".txt"));
    ASSERT_FALSE(p.SetContentType("text/plain"));
    ASSERT_FALSE(p.SetUserMetadata("colour", "dark blue"));
    // The vector's name decides whether a length range is set, so renaming a vector can change the
    // policy that is signed.
    if (std::string(v.name).find("range") != std::string::npos) {
      ASSERT_FALSE(p.SetContentLengthRange(1, 1048576));
    }
    auto signed_ = c.PresignedPostPolicy(Context::Background(), p);
    ASSERT_TRUE(signed_) << signed_.error().Message();
    EXPECT_EQ(signed_->first.String(), "http://127.0.0.1:9000/bkt/");
    EXPECT_EQ(p.String(), v.document);
    EXPECT_EQ(signed_->second, v.fields);
    // Signing stores its fields in the caller's policy as well as returning them, so both maps
    // must agree with the vector.
    EXPECT_EQ(p.formData, v.fields);
  }
}

TEST(PostPolicyTest, SigningRefusals) {
  Client c = testing::NewSigningClient(credentials::NewStaticV4("AK", "SK", ""));
  const Context& ctx = Context::Background();
  PostPolicy p;
  EXPECT_EQ(c.PresignedPostPolicy(ctx, p).error().Message(), "Expiration time must be specified");
  ASSERT_FALSE(p.SetExpires(kNoon));
  ASSERT_FALSE(p.SetBucket("bkt"));
  EXPECT_EQ(c.PresignedPostPolicy(ctx, p).error().Message(), "object key must be specified");
  // A second policy is needed because p already has its bucket.
  PostPolicy noBucket;
  ASSERT_FALSE(noBucket.SetExpires(kNoon));
  ASSERT_FALSE(noBucket.SetKey("k"));
  EXPECT_EQ(c.PresignedPostPolicy(ctx, noBucket).error().Message(), "bucket name must be specified");
  // The one condition is the key's from SetKey.
  EXPECT_EQ(noBucket.conditions.size(), 1U) << "a failed signing adds no condition";

  // With the key added p is complete, so the call gets past the field checks and reaches the
  // credentials.
  ASSERT_FALSE(p.SetKey("k"));
  Client anon = testing::NewSigningClient(credentials::NewStaticV4("", "", ""));
  EXPECT_EQ(messageOf(anon.PresignedPostPolicy(ctx, p).error()),
            "Presigned operations are not supported for anonymous credentials");
}

}  // namespace
}  // namespace s3client
