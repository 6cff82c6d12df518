/*
 * Runs the virtual-bucket endpoints against the fixture's bridge and a recording object lister,
 * and checks status codes, reply bodies and the calls that reached the bridge. A test typically
 * puts buckets into the bridge, sends requests with the path variables already set, and compares
 * the reply, often as exact text. The lister notes its arguments in listed_ and answers from page_
 * or listErr_, which a test may change between requests. An empty listed_ or bucketCalls thus
 * shows that a request was refused before it had an effect.
 */
#include <gtest/gtest.h>

#include "cmd/bridge/admin/admin_api_fixture.h"

namespace vorerero::bridge::admin {
namespace {

using testing::errorBody;
using testing::kInternalError;

constexpr std::string_view kBucketID = "3d6f9a1e-7c2b-4e8d-9f01-23456789abcd";

class VirtualBucketEndpointsTest : public testing::AdminEndpointsTest {
 protected:
  VirtualBucketEndpointsTest() {
    // The lambda captures this and reads page_ and listErr_ when it is called, so a test can set
    // them after construction and change them between requests.
    services_.listObjects = [this](const Context&, const conf::VirtualBucket& vb, const std::string& prefix,
                                   const std::string& marker, const std::string& delimiter,
                                   int64_t maxKeys) -> Result<cmd::ListObjectsInfo> {
      // Recorded before the error check, so a failing listing leaves its trace too and only a
      // request that never got here leaves listed_ empty.
      listed_ = fmt::format("{} prefix={} marker={} delimiter={} max={}", vb.Name, prefix, marker, delimiter, maxKeys);
      if (listErr_) return Unexpected(listErr_);
      return page_;
    };
  }

  // Builds k + m upstream regions, each with a backend of its own, named from zero: (1, 0) gives
  // only backend0 and serves as a simple region, while (2, 1) gives backend0 to backend2 and
  // serves as a composite one.
  static std::shared_ptr<conf::VirtualRegion> region(std::string name, int64_t k, int64_t m, bool restricted = false) {
    auto vr = std::make_shared<conf::VirtualRegion>();
    vr->ID = UUID::NewRandom();
    vr->Name = std::move(name);
    vr->DataShards = k;
    vr->ParityShards = m;
    vr->Restricted = restricted;
    for (int64_t i = 0; i < k + m; ++i) {
      auto ur = std::make_shared<conf::UpstreamRegion>();
      ur->Name = fmt::format("r{}", i);
      ur->Backend = std::make_shared<conf::Backend>();
      ur->BackendID = UUID::NewRandom();
      ur->Backend->Name = fmt::format("backend{}", i);
      vr->UpstreamRegions.push_back(ur);
    }
    return vr;
  }

  // The returned pointer is the one stored in the bridge, so what a test changes on it afterwards,
  // such as its state or upstreams, is what the handlers read. Every bucket made here has the same
  // id and name.
  std::shared_ptr<conf::VirtualBucket> bucket(const std::shared_ptr<conf::VirtualRegion>& home) {
    auto vb = std::make_shared<conf::VirtualBucket>();
    vb->ID = *UUID::Parse(kBucketID);
    vb->Name = "photos";
    // The 250 microseconds check the fraction in the reply: the time is written as
    // 2020-09-13T12:26:40.00025Z, without trailing zeros.
    vb->CreatedAt = conf::Time(std::chrono::seconds(1600000000) + std::chrono::microseconds(250));
    vb->VirtualRegionID = home->ID;
    vb->VirtualRegion = home;
    bridge_->buckets.push_back(vb);
    return vb;
  }

  static void addUpstream(conf::VirtualBucket& vb, const std::shared_ptr<conf::VirtualRegion>& vr, std::string name) {
    auto ub = std::make_shared<conf::UpstreamBucket>();
    ub->Name = std::move(name);
    ub->VirtualRegion = vr;
    vb.UpstreamBuckets.push_back(ub);
  }

  // The path is a fixed placeholder; the handler takes the bucket from the bucketID variable. A
  // query must bring its own leading question mark.
  http::testing::ResponseRecorder objects(const std::string& name, const std::string& query = "") {
    return call(&vorereroHandlers::ReadVirtualBucketObjectsHandler,
                admin("GET", "/vbuckets/x/objects" + query, std::nullopt, {{"bucketID", name}}));
  }

  cmd::ListObjectsInfo page_;
  Error listErr_;
  std::string listed_;
};

TEST_F(VirtualBucketEndpointsTest, UpstreamListByRegion) {
  auto east = region("east", 1, 0);
  auto wbc = region("#WBC", 1, 0, true);
  auto vb = bucket(east);
  // The only upstream so far is in a restricted region, so the list is filtered down to nothing
  // and must show as null.
  addUpstream(*vb, wbc, "cache");
  auto only = call(&vorereroHandlers::ListVirtualBucketsHandler, admin("GET", "/vbuckets"));
  // Comparing the raw text also fixes the member order and the closing newline, which a comparison
  // of parsed JSON would miss. Doubled braces are fmt's escape for single ones.
  EXPECT_EQ(only.Body, fmt::format(R"([{{"id":"{}","name":"photos","upstream":null,"encryption":false,)"
                                   R"("createdAt":"2020-09-13T12:26:40.00025Z"}}])"
                                   "\n",
                                   kBucketID));
  auto rep = region("rep", 1, 1);
  addUpstream(*vb, east, "photos-1");
  addUpstream(*vb, rep, "photos-2");
  addUpstream(*vb, rep, "photos-3");
  auto read = call(&vorereroHandlers::ReadVirtualBucketHandler,
                   admin("GET", "/vbuckets/photos", std::nullopt, {{"bucketID", "photos"}}));
  ASSERT_EQ(read.Code, 200);
  auto upstream = nlohmann::json::parse(read.Body)["upstream"];
  // photos-2 and photos-3 share one entry because they share a region, and cache is still left
  // out.
  EXPECT_EQ(upstream, nlohmann::json::parse(R"(["east:photos-1","rep:photos-2,photos-3"])"));

  bridge_->buckets.clear();
  EXPECT_EQ(call(&vorereroHandlers::ListVirtualBucketsHandler, admin("GET", "/vbuckets")).Body, "[]\n");
}

TEST_F(VirtualBucketEndpointsTest, ReadTakesTheNameUpdateTheID) {
  bucket(region("east", 1, 0));
  auto read = [&](const std::string& segment) {
    return call(&vorereroHandlers::ReadVirtualBucketHandler,
                admin("GET", "/vbuckets/x", std::nullopt, {{"bucketID", segment}}));
  };
  // Show looks up by name, so the id of an existing bucket is not found.
  auto byID = read(std::string(kBucketID));
  EXPECT_EQ(byID.Code, 404);
  EXPECT_EQ(byID.Body, errorBody("The specified bucket does not exist", "NoSuchBucket"));
  auto empty = read("");
  EXPECT_EQ(empty.Code, 400);
  EXPECT_EQ(empty.Body, errorBody("name field can not be empty", "MissingRequiredParameter"));
  // The byte 0xFF never occurs in valid UTF-8, so the name is refused before the lookup.
  EXPECT_EQ(read("photos\xff").Code, 400);

  auto update = [&](const std::string& segment, std::string body) {
    return call(&vorereroHandlers::UpdateVirtualBucketHandler,
                admin("PUT", "/vbuckets/x", std::move(body), {{"bucketID", segment}}));
  };
  // Update looks up by id, so the name of an existing bucket fails with a 500, while a well-formed
  // id that no bucket has gives a 404 with an empty body.
  auto byName = update("photos", R"({"encryption":true})");
  EXPECT_EQ(byName.Code, 500);
  EXPECT_EQ(byName.Body, kInternalError);
  auto unknown = update("00000000-0000-4000-8000-000000000000", R"({"encryption":true})");
  EXPECT_EQ(unknown.Code, 404);
  EXPECT_EQ(unknown.Body, "");
  // Neither request got as far as changing a bucket.
  EXPECT_TRUE(bridge_->bucketCalls.empty());
}

TEST_F(VirtualBucketEndpointsTest, UpdateEncryption) {
  auto vb = bucket(region("east", 1, 0));
  const std::string id(kBucketID);
  auto update = [&](std::string body) {
    return call(&vorereroHandlers::UpdateVirtualBucketHandler,
                admin("PUT", "/vbuckets/x", std::move(body), {{"bucketID", id}}));
  };
  auto on = update(R"({"encryption":true})");
  ASSERT_EQ(on.Code, 200) << on.Body;
  EXPECT_TRUE(nlohmann::json::parse(on.Body)["encryption"].get<bool>());
  // Encryption is on at this point, so the false in the reply shows that a body without the field
  // switches it off.
  auto off = update("{}");
  EXPECT_FALSE(nlohmann::json::parse(off.Body)["encryption"].get<bool>());
  // The request carried the id, yet the bridge is called with the bucket's name, once for each
  // accepted request.
  EXPECT_EQ(bridge_->bucketCalls, (std::vector<std::string>{"encryption photos true", "encryption photos false"}));

  const Error noDefault =
      errors::Errorf("virtual bucket encryption cannot be enabled: {}", conf::ErrDefaultKMSProviderNotFound);
  // The cause is wrapped in a longer message, so the 400 below depends on the handler looking
  // through the wrapping; the reply shows the full text.
  bridge_->encryptionErr = noDefault;
  auto refused = update(R"({"encryption":true})");
  EXPECT_EQ(refused.Code, 400);
  EXPECT_EQ(refused.Body, errorBody("virtual bucket encryption cannot be enabled: default kms provider not found",
                                    "DefaultKMSProviderNotFoundError"));
  // Stays set for the malformed bodies below. They get a 400 and not this error's 500, which shows
  // that the body is refused before the change is tried.
  bridge_->encryptionErr =
      errors::Errorf("virtual bucket encryption cannot be enabled: {}", conf::ErrDefaultKMSProviderNoActiveKey);
  EXPECT_EQ(update(R"({"encryption":true})").Code, 500);

  struct Case {
    // nullopt sends the request without a body.
    std::optional<std::string> body;
    std::string reply;
  };
  const Case bodies[] = {
      {std::nullopt, errorBody("You did not provide the number of bytes specified by the Content-Length HTTP header.",
                               "IncompleteBody")},
      {R"({"encryption":"yes"})", testing::kMalformedJSON},
      {R"({"encryption":1})", testing::kMalformedJSON},
      {"[true]", testing::kMalformedJSON},
  };
  for (const auto& c : bodies) {
    auto w =
        call(&vorereroHandlers::UpdateVirtualBucketHandler, admin("PUT", "/vbuckets/x", c.body, {{"bucketID", id}}));
    EXPECT_EQ(w.Code, 400);
    EXPECT_EQ(w.Body, c.reply);
  }
}

// A retired bucket's name may be taken by a new bucket; the id names the
// retired one, so the new one is left as it is.
TEST_F(VirtualBucketEndpointsTest, UpdateOfARetiredBucketChangesNoOtherBucket) {
  auto home = region("east", 1, 0);
  auto retired = bucket(home);
  retired->State = "retired";
  // Copying the retired bucket gives the successor the same name; only the id and state differ, so
  // a change made by name could reach either.
  auto successor = std::make_shared<conf::VirtualBucket>(*retired);
  successor->ID = UUID::NewRandom();
  successor->State = "active";
  bridge_->buckets.push_back(successor);
  auto w = call(&vorereroHandlers::UpdateVirtualBucketHandler,
                admin("PUT", "/vbuckets/x", R"({"encryption":true})", {{"bucketID", std::string(kBucketID)}}));
  EXPECT_EQ(w.Code, 500);
  EXPECT_EQ(w.Body, kInternalError);
  // The refusal must come before SetBucketEncryption, not from it.
  EXPECT_TRUE(bridge_->bucketCalls.empty());
  EXPECT_FALSE(successor->EncryptionEnabled);
}

TEST_F(VirtualBucketEndpointsTest, Delete) {
  auto del = [&]() {
    return call(&vorereroHandlers::DeleteVirtualBucketHandler,
                admin("DELETE", "/vbuckets/photos", std::nullopt, {{"bucketID", "photos"}}));
  };
  auto ok = del();
  EXPECT_EQ(ok.Code, 204);
  EXPECT_EQ(ok.Body, "");
  // A refused configuration change shows its own message to the client; the two errors after it
  // are not of that kind and become a 500.
  bridge_->retireBucketErr = testing::changeError("bucket is locked");
  EXPECT_EQ(del().Body, errorBody("bucket is locked", "BridgeConfigChangeError"));
  bridge_->retireBucketErr = conf::ErrVirtualBucketNotEmpty;
  EXPECT_EQ(del().Code, 500);
  bridge_->retireBucketErr = conf::ErrVirtualBucketNotFound;
  EXPECT_EQ(del().Code, 500);
}

TEST_F(VirtualBucketEndpointsTest, ObjectListing) {
  auto east = region("east", 1, 0);
  bucket(east);
  cmd::ObjectInfo a;
  a.Name = "a<b>.txt";
  a.Size = 3;
  a.ModTime = conf::Time(std::chrono::seconds(1600000000));
  page_.Objects = {a};
  page_.Prefixes = {"dir/"};
  page_.IsTruncated = true;
  page_.NextMarker = "a<b>.txt";
  // max-keys exceeds the page cap and is passed on as 1000. The marker "0" must come back as sent,
  // and encoding-type=url does not alter the keys in the reply.
  auto w = objects("photos", "?prefix=a&marker=0&max-keys=5000&encoding-type=url");
  ASSERT_EQ(w.Code, 200) << w.Body;
  EXPECT_EQ(listed_, "photos prefix=a marker=0 delimiter= max=1000");
  EXPECT_EQ(w.Body,
            R"({"isTruncated":true,"marker":"0","nextMarker":"a\u003cb\u003e.txt","contents":[{"bucket":"photos",)"
            R"("key":"a\u003cb\u003e.txt","lastModified":"2020-09-13T12:26:40Z","size":3,"contentType":"",)"
            R"("primaryBackendID":"","secondaryBackendID":""}],"commonPrefixes":[{"name":"dir/","primaryBackendID":"",)"
            R"("secondaryBackendID":""}]})"
            "\n");
  // A listing that names the backend shows it.
  page_.ObjectBackends["a<b>.txt"] = {"backend0"};
  EXPECT_EQ(nlohmann::json::parse(objects("photos").Body)["contents"][0]["primaryBackendID"], "backend0");

  // Resets the backend maps as well as the objects, and the empty page must still give arrays, not
  // null.
  page_ = {};
  EXPECT_EQ(objects("photos").Body,
            R"({"isTruncated":false,"marker":"","nextMarker":"","contents":[],"commonPrefixes":[]})"
            "\n");
}

TEST_F(VirtualBucketEndpointsTest, ObjectListingOfACompositeRegion) {
  // Two data shards and one parity shard make three backends, so there is no single backend to
  // name and the listing must succeed without one.
  bucket(region("ec", 2, 1));
  auto w = objects("photos");
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.Body, R"({"isTruncated":false,"marker":"","nextMarker":"","contents":[],"commonPrefixes":[]})"
                    "\n");
}

TEST_F(VirtualBucketEndpointsTest, ObjectListingRefusalsAreS3XML) {
  bucket(region("east", 1, 0));
  struct Case {
    std::string name, query;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"nothing", "", 404, "NoSuchBucket"},
      {"photos", "?max-keys=abc", 400, "InvalidArgument"},
      {"photos", "?max-keys=-1", 400, "InvalidArgument"},
      {"photos", "?prefix=%FF", 400, "VorereroInvalidObjectName"},
      {"photos\xff", "", 400, "InvalidBucketName"},
  };
  for (const auto& c : cases) {
    auto w = objects(c.name, c.query);
    EXPECT_EQ(w.Code, c.status) << c.name << c.query;
    EXPECT_NE(w.Body.find("<Code>" + c.code + "</Code>"), std::string::npos) << w.Body;
  }
  // None of the cases may reach the lister, so this is checked before the failing listing below,
  // which does reach it.
  EXPECT_EQ(listed_, "");
  listErr_ = errors::New("registry down");
  auto failed = objects("photos");
  EXPECT_EQ(failed.Code, 500);
  EXPECT_NE(failed.Body.find("<Code>InternalError</Code>"), std::string::npos) << failed.Body;
}

}  // namespace
}  // namespace vorerero::bridge::admin
