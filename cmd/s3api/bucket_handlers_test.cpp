/*
 * Runs the list, create, HEAD and location handlers against an in-memory bridge, without a store
 * or registry. Each test fills or breaks the bridge's public fields, sends a request through run
 * and checks the recorded reply. The requests are unsigned and pass because the fixture allows
 * anonymous access, which is also what makes a missing bucket answer 403.
 */
#include <gtest/gtest.h>

#include <map>

#include "cmd/auth/auth_test_fixture.h"
#include "cmd/bridge/testing/stub_bridge.h"
#include "cmd/s3api/handlers.h"
#include "pkg/conf/errors.h"
#include "pkg/http/testing/response_recorder.h"

namespace vorerero::cmd {
namespace {

// Active buckets by name, one default region and what AddBucket was asked.
class bucketsBridge : public bridge::testing::StubBridge {
 public:
  // A set listErr takes the place of the list, which lets a test switch from success to failure
  // between two calls.
  Result<bridge::BucketList> GetBuckets(const Context&) override {
    if (listErr) return Unexpected(listErr);
    bridge::BucketList out;
    for (const auto& [name, vb] : buckets) out.push_back(std::make_shared<conf::VirtualBucket>(vb));
    return out;
  }
  Result<conf::VirtualBucket> GetBucket(const Context&, const std::string& name) override {
    auto it = buckets.find(name);
    if (it == buckets.end()) return Unexpected(conf::ErrVirtualBucketNotFound);
    return it->second;
  }
  Result<conf::VirtualRegion> DefaultVirtualRegion(const Context&) override {
    conf::VirtualRegion r;
    r.Name = "home-1";
    return r;
  }
  // The request is recorded before the region is checked, so refused creations show up in added
  // too. Only home-1 is accepted, and only then does the bucket become visible to GetBucket.
  Error AddBucket(const Context&, const std::string& name, const std::string& region) override {
    added.push_back(name + "@" + region);
    if (region != "home-1") return conf::ErrVirtualRegionNotFound;
    buckets[name].Name = name;
    return {};
  }

  std::map<std::string, conf::VirtualBucket> buckets;
  std::vector<std::string> added;
  Error listErr;
};

class BucketHandlersTest : public ::testing::Test {
 protected:
  // Builds the request by hand, as no router runs: the bucket variable that routing would set is
  // cut from the path here.
  http::testing::ResponseRecorder run(void (vorereroHandlers::*handler)(http::ResponseWriter&, http::Request&) const,
                                      const std::string& method, const std::string& path,
                                      std::optional<std::string> body = std::nullopt) {
    http::Request r;
    r.Method = method;
    r.URL.Path = path;
    const size_t end = path.find('/', 1);
    // For /made/ the second slash is at 5, so four characters from 1 give made. For /gone there is
    // no second slash and the rest of the path is taken. For / the result is empty and no variable
    // is set.
    std::string bucket = path.substr(1, end == std::string::npos ? end : end - 1);
    if (!bucket.empty()) r.Vars["bucket"] = bucket;
    // No body means length -1 and no reader, while an empty string means length 0 with a reader at
    // its end; the two are different requests.
    r.ContentLength = body ? static_cast<int64_t>(body->size()) : -1;
    if (body) r.Body = std::make_shared<io::StringReader>(*body);
    http::testing::ResponseRecorder w;
    (handlers_.*handler)(w, r);
    return w;
  }

  testing::FakeIAM iam_{{}};
  std::shared_ptr<bucketsBridge> bridge_ = std::make_shared<bucketsBridge>();
  // The services are left at their defaults, so this fixture suits handlers that need only the
  // bridge.
  vorereroHandlers handlers_{bridge_, s3Services{}};

  void SetUp() override { iam_.allowAnonymous = true; }
};

TEST_F(BucketHandlersTest, ListingSortsNamesByByte) {
  for (const char* name : {"b", "a", "B"}) bridge_->buckets[name].Name = name;
  auto w = run(&vorereroHandlers::ListBucketsHandler, "GET", "/");
  ASSERT_EQ(w.Code, 200) << w.Body;
  // Checking that b was found covers all three names: npos is the largest value, so a missing B or
  // a would break one of the comparisons below.
  const size_t B = w.Body.find("<Name>B</Name>"), a = w.Body.find("<Name>a</Name>"), b = w.Body.find("<Name>b</Name>");
  ASSERT_NE(b, std::string::npos) << w.Body;
  EXPECT_LT(B, a);
  EXPECT_LT(a, b);

  // The same handler now fails in the lookup and must answer 500 with a JSON body, not S3's XML.
  bridge_->listErr = errors::New("store down");
  w = run(&vorereroHandlers::ListBucketsHandler, "GET", "/");
  EXPECT_EQ(w.Code, 500);
  EXPECT_EQ(http::HeaderGet(w.SentHeaders, "Content-Type"), "application/json");
  EXPECT_NE(w.Body.find("\"code\":\"InternalError\""), std::string::npos) << w.Body;
}

TEST_F(BucketHandlersTest, CreationBodiesAndLocation) {
  // The empty body falls back to the default region, and the trailing slash must be gone from the
  // Location header.
  auto w = run(&vorereroHandlers::PutBucketHandler, "PUT", "/made/", "");
  EXPECT_EQ(w.Code, 200) << w.Body;
  EXPECT_EQ(http::HeaderGet(w.SentHeaders, "Location"), "/made");
  // The document is well formed, so far-9 reaches AddBucket, whose unknown-region error becomes
  // InvalidLocationConstraint.
  w = run(&vorereroHandlers::PutBucketHandler, "PUT", "/far",
          "<CreateBucketConfiguration><LocationConstraint>far-9</LocationConstraint></CreateBucketConfiguration>");
  EXPECT_EQ(w.Code, 400);
  EXPECT_NE(w.Body.find("<Code>InvalidLocationConstraint</Code>"), std::string::npos) << w.Body;
  w = run(&vorereroHandlers::PutBucketHandler, "PUT", "/text", "just text");
  EXPECT_NE(w.Body.find("<Code>MalformedXML</Code>"), std::string::npos) << w.Body;
  // The text bucket is missing from the list because its body was refused before AddBucket was
  // called.
  EXPECT_EQ(bridge_->added, (std::vector<std::string>{"made@home-1", "far@far-9"}));
}

// HEAD and location must both answer 403 for a bucket that does not exist; an existing one still
// gives 200.
TEST_F(BucketHandlersTest, AnonymousCallersLearnNothingOfMissingBuckets) {
  auto w = run(&vorereroHandlers::HeadBucketHandler, "HEAD", "/gone");
  EXPECT_EQ(w.Code, 403);
  w = run(&vorereroHandlers::GetBucketLocationHandler, "GET", "/gone");
  EXPECT_EQ(w.Code, 403);
  bridge_->buckets["here"].Name = "here";
  EXPECT_EQ(run(&vorereroHandlers::HeadBucketHandler, "HEAD", "/here").Code, 200);
}

}  // namespace
}  // namespace vorerero::cmd
