#include "s3client/get_options.h"

#include <gtest/gtest.h>

#include "s3client/error_response.h"

namespace s3client {
namespace {

class fakeSSE : public encrypt::ServerSide {
 public:
  // The type is chosen per instance, so one class plays both the encryption that is marshalled and
  // the one that is not.
  explicit fakeSSE(std::string type) : type_(std::move(type)) {}
  void Marshal(encrypt::Header& h) const override { h["X-Amz-Server-Side-Encryption-Customer-Key"] = {"k"}; }
  std::string Type() const override { return type_; }

 private:
  std::string type_;
};

TEST(GetObjectOptionsTest, SetRange) {
  struct Case {
    int64_t start, end;
    std::string want;  // "" for a failure
  };
  const Case cases[] = {
      {0, -100, "bytes=-100"},
      {100, 0, "bytes=100-"},
      {0, 0, "bytes=0-0"},
      {5, 9, "bytes=5-9"},
      {5, 4, ""},
      {-1, 10, ""},
  };
  for (const auto& c : cases) {
    GetObjectOptions o;
    // Puts a known range in place first, so that a failing call below can be shown to leave
    // bytes=0-1 behind.
    ASSERT_FALSE(o.SetRange(0, 1));
    vorerero::Error err = o.SetRange(c.start, c.end);
    if (c.want.empty()) {
      EXPECT_EQ(err.Message(), fmt::format("Invalid range specified: start={} end={}", c.start, c.end));
      EXPECT_EQ(ToErrorResponse(err).Code, "InvalidArgument");
      EXPECT_EQ(http::HeaderGet(o.Header(), "Range"), "bytes=0-1") << "unchanged";
    } else {
      EXPECT_FALSE(err);
      EXPECT_EQ(http::HeaderGet(o.Header(), "Range"), c.want);
    }
  }
}

TEST(GetObjectOptionsTest, ConditionsAndEncryption) {
  GetObjectOptions o;
  EXPECT_TRUE(o.Header().empty());
  ASSERT_FALSE(o.SetMatchETag("abc"));
  // The setter adds the quotes itself, so callers pass the bare tag.
  EXPECT_EQ(o.Header().at("If-Match"), std::vector<std::string>{"\"abc\""});
  EXPECT_EQ(o.SetMatchETag("").Message(), "ETag cannot be empty.");
  EXPECT_EQ(o.SetMatchETagExcept("").Message(), "ETag cannot be empty.");
  EXPECT_EQ(o.SetModified(Time{}).Message(), "Modified since cannot be empty.");
  ASSERT_FALSE(o.SetUnmodified(Time(std::chrono::seconds(1136214245))));
  EXPECT_EQ(http::HeaderGet(o.Header(), "If-Unmodified-Since"), "Mon, 02 Jan 2006 15:04:05 GMT");
  o.Set("x-custom", "v");
  EXPECT_EQ(http::HeaderGet(o.Header(), "X-Custom"), "v");

  // Marshal would set the key header for this type too, so its absence proves that Header checks
  // Type() first.
  o.ServerSideEncryption = std::make_shared<fakeSSE>("KMS");
  EXPECT_FALSE(o.Header().contains("X-Amz-Server-Side-Encryption-Customer-Key"));
  o.ServerSideEncryption = std::make_shared<fakeSSE>("SSE-C");
  EXPECT_TRUE(o.Header().contains("X-Amz-Server-Side-Encryption-Customer-Key"));
}

TEST(HTTPDateTest, ParseAndFormat) {
  auto t = http::ParseHTTPDate("Mon, 02 Jan 2006 15:04:05 GMT");
  ASSERT_TRUE(t);
  EXPECT_EQ(http::FormatHTTPDate(*t), "Mon, 02 Jan 2006 15:04:05 GMT");
  // Among the rejected inputs are an ISO timestamp, an unknown month, a day that February lacks, a
  // zone other than GMT, and second 60.
  for (const char* bad : {"", "2006-01-02T15:04:05Z", "Mon, 02 Foo 2006 15:04:05 GMT", "Mon, 31 Feb 2006 15:04:05 GMT",
                          "Mon, 02 Jan 2006 15:04:05 UTC", "Mon, 02 Jan 2006 15:04:60 GMT"}) {
    EXPECT_FALSE(http::ParseHTTPDate(bad)) << bad;
  }
}

}  // namespace
}  // namespace s3client
