// The Cloud Storage gateway against the fake: construction and tokens,
// buckets and the location cache, listings and bucket policies.
#include <gtest/gtest.h>

#include <thread>

#include "cmd/errors/api_error_values.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway/gcs/multipart_records.h"
#include "cmd/gateway/gcs/object_errors.h"
#include "cmd/gateway/gcs/testing/fake_gcs.h"
#include "cmd/gateway/testing/upload_data.h"
#include "pkg/policy/policy.h"
#include "s3client/transport.h"

namespace vorerero::cmd::gcs {
namespace {

using testing::FakeGCS;
using testing::FakeGCSSuite;

template <class T>
bool isA(const Error& e) {
  return errors::As<T>(e) != nullptr;
}

class GCSGatewayTest : public FakeGCSSuite {
 protected:
  void put(const std::string& bucket, const std::string& name, const std::string& data = "x") {
    auto u = gateway::testing::NewUpload(data, static_cast<int64_t>(data.size()));
    auto oi = gw_->PutObject(ctx_, bucket, name, *u.reader, {});
    ASSERT_TRUE(oi) << oi.error().Message();
  }
};

TEST_F(GCSGatewayTest, ConstructionFromTheKeyFile) {
  auto transport = s3client::DefaultTransport(false);
  for (bool anonymous : {false, true}) {
    auto bad = NewObjectLayer("g", fake_->Endpoint(), "", "{not json", anonymous, transport, {});
    ASSERT_FALSE(bad) << anonymous;
    EXPECT_NE(bad.error().Message().find("not valid JSON"), std::string::npos) << bad.error().Message();
  }
  // The service's own endpoint in either scheme, or any URL; no scheme or
  // nothing cannot be talked to.
  for (const char* ok : {"https://storage.googleapis.com", "http://storage.googleapis.com", "http://127.0.0.1:1"}) {
    EXPECT_TRUE(NewObjectLayer("g", ok, "", fake_->KeyFile(), false, transport, {})) << ok;
  }
  for (const char* refused : {"", "storage.googleapis.com"}) {
    EXPECT_FALSE(NewObjectLayer("g", refused, "", fake_->KeyFile(), false, transport, {})) << refused;
  }
  // A key the token endpoint refuses fails the first request.
  auto foreign = NewObjectLayer("g", fake_->Endpoint(), "", fake_->KeyFile(true), false, transport, {});
  ASSERT_TRUE(foreign);
  auto listed = (*foreign)->ListBuckets(ctx_);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), errAuthenticationFailed) << listed.error().Message();
  // A key that is no key at all.
  nlohmann::json noKey = nlohmann::json::parse(fake_->KeyFile());
  noKey["private_key"] = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  auto broken = NewObjectLayer("g", fake_->Endpoint(), "", noKey.dump(), false, transport, {});
  ASSERT_TRUE(broken);
  EXPECT_EQ((*broken)->ListBuckets(ctx_).error(), errAuthenticationFailed);
}

TEST(GCSTokenTest, RenewedBeforeExpiry) {
  FakeGCS fake;
  ASSERT_EQ(fake.Start(4), "");
  auto gw = fake.NewGateway();
  ASSERT_TRUE(gw);
  Context ctx = Context::Background();
  ASSERT_FALSE(gw->MakeBucketWithLocation(ctx, "renewals", ""));
  ASSERT_TRUE(gw->ListBuckets(ctx));
  EXPECT_EQ(fake.Stats()["tokens_issued"], 1);
  // A 4 s token is renewed a second before it lapses.
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  ASSERT_TRUE(gw->ListBuckets(ctx));
  EXPECT_EQ(fake.Stats()["tokens_issued"], 2);
  EXPECT_EQ(fake.Stats()["expired_token_refused"], 0);
}

TEST_F(GCSGatewayTest, BucketsAndTheLocationCache) {
  const std::string b = "loc-" + std::to_string(::getpid());
  ASSERT_FALSE(gw_->MakeBucketWithLocation(ctx_, b, "us-east-1"));
  EXPECT_TRUE(isA<BucketAlreadyOwnedByYou>(gw_->MakeBucketWithLocation(ctx_, b, "")));
  EXPECT_TRUE(isA<BucketNameInvalid>(gw_->MakeBucketWithLocation(ctx_, "Bad_Name!", "")));
  const int gets = fake_->Stats()["bucket_gets"];
  EXPECT_EQ(gw_->GetBucketLocation(ctx_, b).value_or(""), "us");
  EXPECT_EQ(gw_->GetBucketLocation(ctx_, b).value_or(""), "us");
  EXPECT_EQ(fake_->Stats()["bucket_gets"], gets + 1);
  const std::string eu = b + "-eu";
  ASSERT_FALSE(gw_->MakeBucketWithLocation(ctx_, eu, "EUROPE-WEST1"));
  EXPECT_EQ(gw_->GetBucketLocation(ctx_, eu).value_or(""), "europe-west1");

  auto info = gw_->GetBucketInfo(ctx_, b);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name, b);
  EXPECT_TRUE(isA<BucketNotFound>(gw_->GetBucketInfo(ctx_, "missing-bucket").error()));
  EXPECT_TRUE(isA<BucketNotFound>(gw_->HeadBucket(ctx_, "missing-bucket")));
  auto all = gw_->ListBuckets(ctx_);
  ASSERT_TRUE(all);
  EXPECT_TRUE(std::ranges::any_of(*all, [&](const BucketInfo& i) { return i.Name == b; }));

  // Only the gateway's own objects may go with the bucket.
  auto upload = gw_->NewMultipartUpload(ctx_, b, "k", {});
  ASSERT_TRUE(upload);
  put(b, "dir/o");
  EXPECT_TRUE(isA<BucketNotEmpty>(gw_->DeleteBucket(ctx_, b)));
  ASSERT_TRUE(gw_->DeleteObject(ctx_, b, "dir/o", {}));
  put(b, "top");
  EXPECT_TRUE(isA<BucketNotEmpty>(gw_->DeleteBucket(ctx_, b)));
  ASSERT_TRUE(gw_->DeleteObject(ctx_, b, "top", {}));
  ASSERT_FALSE(gw_->DeleteBucket(ctx_, b));
  // The cache entry went with the bucket: the next look asks the service.
  EXPECT_TRUE(isA<BucketNotFound>(gcsToObjectError(gw_->GetBucketLocation(ctx_, b).error(), b)));
  EXPECT_TRUE(isA<BucketNotFound>(gw_->DeleteBucket(ctx_, b)));
}

TEST_F(GCSGatewayTest, ListingsAcrossPagesHideTheGatewaysObjects) {
  const std::string b = NewBucket();
  EXPECT_FALSE(gw_->ListObjects(ctx_, b, "", "", "", 10)->IsTruncated);
  ASSERT_TRUE(gw_->NewMultipartUpload(ctx_, b, "a", {}));
  auto hiddenOnly = gw_->ListObjects(ctx_, b, "", "", "/", 1);
  ASSERT_TRUE(hiddenOnly);
  EXPECT_TRUE(hiddenOnly->Objects.empty() && hiddenOnly->Prefixes.empty() && !hiddenOnly->IsTruncated);
  for (const char* name : {"a", "b/1", "b/2", "c", "d/x/1", "e"}) put(b, name);

  // Version 1 with "/": markers the gateway made, one entry a page.
  std::vector<std::string> seen;
  std::string marker;
  for (int i = 0; i < 20; ++i) {
    auto page = gw_->ListObjects(ctx_, b, "", marker, "/", 1);
    ASSERT_TRUE(page) << page.error().Message();
    for (const auto& o : page->Objects) seen.push_back(o.Name);
    for (const auto& p : page->Prefixes) seen.push_back(p);
    if (!page->IsTruncated) break;
    ASSERT_TRUE(page->NextMarker.starts_with(kMarkerPrefix)) << page->NextMarker;
    marker = page->NextMarker;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b/", "c", "d/", "e"}));
  // Without a delimiter the caller goes on from the last name.
  seen.clear();
  marker.clear();
  for (int i = 0; i < 20; ++i) {
    auto page = gw_->ListObjects(ctx_, b, "", marker, "", 2);
    ASSERT_TRUE(page);
    for (const auto& o : page->Objects) seen.push_back(o.Name);
    if (!page->IsTruncated) break;
    EXPECT_EQ(page->NextMarker, "");
    marker = seen.back();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b/1", "b/2", "c", "d/x/1", "e"}));
  // Version 2: the service's tokens; a token wins over start-after.
  seen.clear();
  std::string token;
  for (int i = 0; i < 20; ++i) {
    auto page = gw_->ListObjectsV2(ctx_, b, "", token, "/", 2, false, token.empty() ? "a" : "zzz");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->ContinuationToken, token);
    for (const auto& o : page->Objects) seen.push_back(o.Name);
    for (const auto& p : page->Prefixes) seen.push_back(p);
    if (!page->IsTruncated) break;
    token = page->NextContinuationToken;
  }
  std::ranges::sort(seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"b/", "c", "d/", "e"}));
  // Asked for, the gateway's records show, never the hidden prefix itself.
  auto records = gw_->ListObjects(ctx_, b, "vorerero.sys.tmp/multipart/", "", "", 10);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->Objects.size(), 1u);
  EXPECT_TRUE(records->Objects[0].Name.ends_with("gcs.json"));
  auto top = gw_->ListObjects(ctx_, b, "", "", "/", 100);
  EXPECT_TRUE(std::ranges::none_of(top->Prefixes, [](const std::string& p) { return p == kHiddenPrefix; }));
  EXPECT_TRUE(gw_->ListObjects(ctx_, b, "", "", "", 0)->Objects.empty());
  EXPECT_EQ(gw_->ListObjectsV2(ctx_, b, "", "tok", "", 0, false, "")->ContinuationToken, "tok");
  EXPECT_TRUE(isA<BucketNotFound>(gw_->ListObjects(ctx_, "missing-bucket", "", "", "", 10).error()));
}

TEST_F(GCSGatewayTest, PlainMarkersOfLongNames) {
  const std::string b = NewBucket();
  std::vector<std::string> names;
  for (size_t n : {127, 128, 1024}) names.push_back(std::string(n - 1, 'n') + "x");
  std::ranges::sort(names);
  for (const auto& n : names) put(b, n);
  put(b, "z");
  for (size_t i = 0; i < names.size(); ++i) {
    auto page = gw_->ListObjects(ctx_, b, "", names[i], "", 1);
    ASSERT_TRUE(page) << names[i].size();
    ASSERT_EQ(page->Objects.size(), 1u);
    EXPECT_EQ(page->Objects[0].Name, i + 1 < names.size() ? names[i + 1] : "z") << names[i].size();
  }
}

// A service answering a page token with that token again would hold the
// request forever: the listing fails instead, whichever walks the pages.
TEST_F(GCSGatewayTest, APageTokenThatDoesNotAdvanceFailsTheListing) {
  const std::string b = NewBucket();
  put(b, "a");
  put(b, "b");
  fake_->SetFaults({{{"stuck", true}, {"times", 50}}});
  auto v1 = gw_->ListObjects(ctx_, b, "", "a", "", 1000);
  fake_->SetFaults({{{"stuck", true}, {"times", 50}}});
  auto v2 = gw_->ListObjectsV2(ctx_, b, "", "", "", 1000, false, "a");
  fake_->SetFaults(nlohmann::json::array());
  EXPECT_FALSE(v1);
  EXPECT_FALSE(v2);
}

TEST_F(GCSGatewayTest, CannedPoliciesAsTheAllUsersRule) {
  const std::string b = NewBucket();
  EXPECT_TRUE(isA<BucketPolicyNotFound>(gw_->GetBucketPolicy(ctx_, b).error()));
  auto parse = [&](const std::string& statements) {
    auto p = policy::ParsePolicyDocument(R"({"Version":"2012-10-17","Statement":[)" + statements + "]}", b);
    EXPECT_TRUE(p.policy) << p.err.Message();
    return *p.policy;
  };
  auto allow = [&](const std::string& actions, const std::string& resource) {
    return R"({"Effect":"Allow","Principal":{"AWS":["*"]},"Action":[)" + actions + R"(],"Resource":["arn:aws:s3:::)" +
           resource + R"("]})";
  };
  const std::string readBucket = allow(R"("s3:GetBucketLocation","s3:ListBucket")", b);
  const std::string readObjects = allow(R"("s3:GetObject")", b + "/*");
  const std::string writeBucket = allow(R"("s3:GetBucketLocation","s3:ListBucketMultipartUploads")", b);
  const std::string writeObjects =
      allow(R"("s3:AbortMultipartUpload","s3:DeleteObject","s3:ListMultipartUploadParts","s3:PutObject")", b + "/*");
  const std::string deny = R"({"Effect":"Deny","Principal":{"AWS":["*"]},"Action":["s3:GetObject"],)"
                           R"("Resource":["arn:aws:s3:::)" +
                           b + R"(/secret/*"]})";
  for (const std::string& refused :
       {allow(R"("s3:GetBucketLocation","s3:ListBucket","s3:ListBucketMultipartUploads")", b) + "," +
            allow(R"("s3:GetObject","s3:AbortMultipartUpload","s3:DeleteObject","s3:ListMultipartUploadParts",)"
                  R"("s3:PutObject")",
                  b + "/*"),  // read-write
        allow(R"("s3:GetObject")", b + "/photos/*"), readBucket + "," + readObjects + "," + deny}) {
    EXPECT_TRUE(isA<NotImplemented>(gw_->SetBucketPolicy(ctx_, b, parse(refused)))) << refused;
  }
  EXPECT_TRUE(isA<BucketPolicyNotFound>(gw_->GetBucketPolicy(ctx_, b).error()));

  ASSERT_FALSE(gw_->SetBucketPolicy(ctx_, b, parse(readBucket + "," + readObjects)));
  auto back = gw_->GetBucketPolicy(ctx_, b);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ((*back)->Statements.size(), 1u);
  const auto& st = (*back)->Statements[0];
  EXPECT_EQ(st.Actions.members().size(), 3u);
  EXPECT_TRUE(st.Actions.Contains("s3:GetObject"));
  EXPECT_EQ(st.Resources.size(), 2u);

  ASSERT_FALSE(gw_->SetBucketPolicy(ctx_, b, parse(writeBucket + "," + writeObjects)));
  back = gw_->GetBucketPolicy(ctx_, b);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->Statements[0].Actions.members().size(), 6u);
  EXPECT_TRUE((*back)->Statements[0].Actions.Contains("s3:PutObject"));

  ASSERT_FALSE(gw_->DeleteBucketPolicy(ctx_, b));
  EXPECT_TRUE(isA<BucketPolicyNotFound>(gw_->GetBucketPolicy(ctx_, b).error()));
  // No rule to drop is no failure.
  EXPECT_FALSE(gw_->DeleteBucketPolicy(ctx_, b));
  EXPECT_TRUE(isA<BucketNotFound>(gw_->DeleteBucketPolicy(ctx_, "missing-bucket")));
}

}  // namespace
}  // namespace vorerero::cmd::gcs
