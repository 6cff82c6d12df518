/*
 * These tests call the region handlers directly and compare status, exact body and the lines that
 * bridge_ records in regionCalls. Regions to be listed or renamed are placed in bridge_->regions,
 * and regionErr makes the bridge refuse a change. Both the record and the error last through a
 * test, so some steps clear or replace them before going on. The checks on regionCalls also show
 * which requests were turned away before reaching the bridge.
 */
#include <gtest/gtest.h>

#include "cmd/bridge/admin/admin_api_fixture.h"

namespace vorerero::bridge::admin {
namespace {

using testing::errorBody;
using testing::kInternalError;

class RegionEndpointsTest : public testing::AdminEndpointsTest {
 protected:
  // A region over upstream regions of the named backends; simple with one.
  std::shared_ptr<conf::VirtualRegion> region(std::string name,
                                              const std::vector<std::pair<std::string, std::string>>& ups, int64_t k,
                                              int buckets) {
    auto vr = std::make_shared<conf::VirtualRegion>();
    vr->Name = std::move(name);
    vr->DataShards = k;
    // Parity is whatever k leaves over: three upstream regions with k = 2 give 1, and one with k =
    // 1 gives 0, which makes the region simple.
    vr->ParityShards = static_cast<int64_t>(ups.size()) - k;
    for (const auto& [backend, upstream] : ups) {
      auto b = std::make_shared<conf::Backend>();
      b->Name = backend;
      auto ur = std::make_shared<conf::UpstreamRegion>();
      ur->Name = upstream;
      ur->Backend = b;
      ur->BackendID = UUID::NewRandom();
      vr->UpstreamRegions.push_back(ur);
    }
    // The buckets are blank objects, since the list shows only their number and whether there are
    // any.
    for (int i = 0; i < buckets; ++i) vr->UpstreamBuckets.push_back(std::make_shared<conf::UpstreamBucket>());
    return vr;
  }
  // The region is chosen by the vregion route variable; the path plays no part, so names that
  // would not fit in a URL can be tried.
  http::testing::ResponseRecorder update(const std::string& name, std::string body) {
    return call(&vorereroHandlers::UpdateRegionHandler,
                admin("PUT", "/regions/x", std::move(body), {{"vregion", name}}));
  }
};

TEST_F(RegionEndpointsTest, ListShowsBackendNamesAndOmitsEmptyKeys) {
  auto none = call(&vorereroHandlers::ListRegionHandler, admin("GET", "/regions"));
  EXPECT_EQ(none.Code, 200);
  // An empty list is sent as null and not as [].
  EXPECT_EQ(none.Body, "null\n");

  auto simple = region("east", {{"moto", "us-east-1"}}, 1, 0);
  simple->Default = true;
  auto erasure = region("ec", {{"a", "r1"}, {"b", "r2"}, {"c", "r3"}}, 2, 3);
  erasure->PerformanceProfile = "<fast>";
  erasure->DiscardDataShards = true;
  // Covers the other extreme: k is 0 and left out, and having no upstream regions gives null.
  auto bare = region("bare", {}, 0, 0);
  bridge_->regions = {simple, erasure, bare};
  const std::string all =
      R"([{"name":"east","upstream":["moto:us-east-1"],"k":1,"default":true},)"
      R"({"name":"ec","upstream":["a:r1","b:r2","c:r3"],"k":2,"discardk":true,"profile":"\u003cfast\u003e","buckets":3},)"
      R"({"name":"bare","upstream":null}])"
      "\n";
  EXPECT_EQ(call(&vorereroHandlers::ListRegionHandler, admin("GET", "/regions")).Body, all);
  // The filter value is compared with its case, so INUSE filters nothing.
  EXPECT_EQ(call(&vorereroHandlers::ListRegionHandler, admin("GET", "/regions?filter=INUSE")).Body, all);
  // The first of several filter values decides. Only "ec" has buckets, so it alone is left.
  EXPECT_EQ(
      call(&vorereroHandlers::ListRegionHandler, admin("GET", "/regions?filter=inuse&filter=x")).Body,
      R"([{"name":"ec","upstream":["a:r1","b:r2","c:r3"],"k":2,"discardk":true,"profile":"\u003cfast\u003e","buckets":3}])"
      "\n");
  EXPECT_EQ(call(&vorereroHandlers::ListRegionHandler, admin("GET", "/regions?filter=x&filter=inuse")).Body, all);

  // By policy action; any refusal is AccessDenied in JSON.
  auto user = call(&vorereroHandlers::ListRegionHandler,
                   signedRequest(testing::kUserKey, testing::kUserSecret, "GET", "/regions"));
  EXPECT_EQ(user.Code, 200);
  EXPECT_EQ(iam_.lastIAM->Action, "vorerero:ListVRegions");
  iam_.allow = false;
  // The same signed request as before, now refused by policy; only iam_.allow has changed.
  auto denied = call(&vorereroHandlers::ListRegionHandler,
                     signedRequest(testing::kUserKey, testing::kUserSecret, "GET", "/regions"));
  EXPECT_EQ(denied.Code, 403);
  EXPECT_EQ(denied.Body, errorBody("Access Denied.", "AccessDenied"));
  auto anonymous = call(&vorereroHandlers::ListRegionHandler,
                        cmd::testing::fromClient(cmd::testing::clientRequest("GET", "http://127.0.0.1:9000/x")));
  EXPECT_EQ(anonymous.Code, 403);
  EXPECT_EQ(anonymous.Body, errorBody("Access Denied.", "AccessDenied"));
}

TEST_F(RegionEndpointsTest, Create) {
  // The upstream entries go to the bridge as they were sent, with or without a colon. "default"
  // and "buckets" are accepted but do not appear in the recorded call, which ends in a space
  // because no profile was given.
  auto w = call(&vorereroHandlers::CreateRegionHandler,
                admin("POST", "/regions",
                      R"({"name":"rep","upstream":["6f1c2a8e-1d3b-4c5e-8f70-1a2b3c4d5e6f:r1","id2"],"k":1,)"
                      R"("default":true,"buckets":4})"));
  EXPECT_EQ(w.Code, 201);
  EXPECT_EQ(w.Body, "\"0b5f6f0e-4a0b-4e53-9a8f-9c3a3c1f2d10\"\n");
  EXPECT_EQ(bridge_->regionCalls,
            std::vector<std::string>{"add rep [6f1c2a8e-1d3b-4c5e-8f70-1a2b3c4d5e6f:r1 id2] 1 false "});

  // err is what the bridge is told to answer. It also marks the rows meant to get that far, which
  // the call count in the loop relies on.
  struct Case {
    const char* name;
    std::string body;
    Error err;
    int status;
    std::string reply;
  };
  // The first two rows reach the bridge: a change error comes back as 400 with its text, while
  // ErrDataShardsInvalid ends as an internal error. The others fail while the body is read.
  const Case cases[] = {
      {"store refusal", R"({"name":"r","upstream":["a","b"],"k":1,"discardk":true})",
       testing::changeError("virtual region discard data shards not valid"), 400,
       errorBody("virtual region discard data shards not valid", "BridgeConfigChangeError")},
      {"k absent", R"({"name":"r","upstream":["a"]})", conf::ErrDataShardsInvalid, 500, kInternalError},
      {"k a text", R"({"name":"r","k":"2"})", {}, 400, testing::kMalformedJSON},
      {"k a fraction", R"({"name":"r","k":1.5})", {}, 400, testing::kMalformedJSON},
      {"upstream a text", R"({"name":"r","upstream":"a"})", {}, 400, testing::kMalformedJSON},
      {"default of the wrong type", R"({"name":"r","default":"yes"})", {}, 400, testing::kMalformedJSON},
      {"empty body",
       "",
       {},
       400,
       errorBody("You did not provide the number of bytes specified by the Content-Length HTTP header.",
                 "IncompleteBody")},
  };
  for (const auto& c : cases) {
    // Both are reset for each row, since an error or a call left from the row before would spoil
    // the count.
    bridge_->regionCalls.clear();
    bridge_->regionErr = c.err;
    auto got = call(&vorereroHandlers::CreateRegionHandler, admin("POST", "/regions", c.body));
    EXPECT_EQ(got.Code, c.status) << c.name;
    EXPECT_EQ(got.Body, c.reply) << c.name;
    // A row without an error must stop at parsing and leave no call; one with an error makes
    // exactly one.
    EXPECT_EQ(bridge_->regionCalls.size(), c.err ? 1u : 0u) << c.name;
  }
}

TEST_F(RegionEndpointsTest, Default) {
  auto set = [&](std::string body) {
    return call(&vorereroHandlers::SetDefaultRegionHandler, admin("PUT", "/regions/default", std::move(body)));
  };
  auto ok = set(R"({"virtualRegion":"east"})");
  EXPECT_EQ(ok.Code, 200);
  EXPECT_EQ(ok.Body, "true\n");
  auto empty = set(R"({"virtualRegion":""})");
  EXPECT_EQ(empty.Code, 400);
  EXPECT_EQ(empty.Body, "");
  bridge_->regionErr = testing::changeError("virtual region not found");
  auto missing = set(R"({"virtualRegion":"nowhere"})");
  EXPECT_EQ(missing.Code, 400);
  EXPECT_EQ(missing.Body, errorBody("virtual region not found", "BridgeConfigChangeError"));
  // Three requests but two calls: the empty name was refused before the bridge was asked.
  EXPECT_EQ(bridge_->regionCalls, (std::vector<std::string>{"default east", "default nowhere"}));
}

TEST_F(RegionEndpointsTest, Update) {
  // "rep" has k = 1 like "east", but its second upstream region leaves one parity shard, so it is
  // not simple.
  bridge_->regions = {region("rep", {{"a", "r1"}, {"b", "r2"}}, 1, 0), region("east", {{"moto", "us-east-1"}}, 1, 0)};
  bridge_->regions[1]->Default = true;
  // {} keeps both names; default is false whatever the region is.
  auto same = update("east", "{}");
  EXPECT_EQ(same.Code, 200);
  EXPECT_EQ(same.Body, R"({"backend":"moto","name":"us-east-1","virtualRegion":"east","default":false})"
                       "\n");
  auto renamed = update("east", R"({"name":"r9","virtualRegion":"west"})");
  EXPECT_EQ(renamed.Body, R"({"backend":"moto","name":"r9","virtualRegion":"west","default":false})"
                          "\n");
  // Each line gives the backend, the current upstream name, the new upstream name and the new
  // region name. With {} the current names are sent again, so the call is made even when nothing
  // changes.
  EXPECT_EQ(bridge_->regionCalls,
            (std::vector<std::string>{"update moto us-east-1 us-east-1 east", "update moto us-east-1 r9 west"}));
  bridge_->regionCalls.clear();

  // In turn: not a simple region, unknown, unknown because case counts, and not valid UTF-8.
  const std::pair<std::string, int> noBody[] = {{"rep", 400}, {"nowhere", 404}, {"East", 404}, {"east\xff", 400}};
  for (const auto& [name, status] : noBody) {
    auto w = update(name, "{}");
    EXPECT_EQ(w.Code, status) << name;
    EXPECT_EQ(w.Body, "") << name;
  }
  EXPECT_TRUE(bridge_->regionCalls.empty());

  // "east" is still found here, although it was renamed above: the bridge only recorded that call
  // and left its regions alone.
  bridge_->regionErr =
      testing::changeError("upstream region name cannot be changed: backend topology is not user-defined");
  auto refused = update("east", R"({"name":"r9"})");
  EXPECT_EQ(refused.Code, 400);
  EXPECT_EQ(refused.Body, errorBody("upstream region name cannot be changed: backend topology is not user-defined",
                                    "BridgeConfigChangeError"));
}

TEST_F(RegionEndpointsTest, Delete) {
  auto del = [&](const std::string& name) {
    return call(&vorereroHandlers::DeleteRegionHandler,
                admin("DELETE", "/regions/x", std::nullopt, {{"vregion", name}}));
  };
  auto ok = del("east");
  EXPECT_EQ(ok.Code, 204);
  EXPECT_EQ(ok.Body, "");
  // The content type is sent even with a 204 and no body.
  EXPECT_EQ(http::HeaderGet(ok.SentHeaders, "Content-Type"), "application/json");
  // The stray byte is what gets this refused; the plain ".." below is passed on as a name like any
  // other.
  EXPECT_EQ(del("..\xff").Code, 400);
  bridge_->regionErr = testing::changeError("virtual region not found");
  auto missing = del("..");
  EXPECT_EQ(missing.Code, 400);
  EXPECT_EQ(missing.Body, errorBody("virtual region not found", "BridgeConfigChangeError"));
  // This error is not a change error, so the reply is the internal one.
  bridge_->regionErr = errors::Errorf("virtual region not removed: {}", errors::New("database down"));
  EXPECT_EQ(del("east").Body, kInternalError);
  // The call is recorded even when the bridge refuses it; only the name with the stray byte is
  // absent.
  EXPECT_EQ(bridge_->regionCalls, (std::vector<std::string>{"delete east", "delete ..", "delete east"}));
}

}  // namespace
}  // namespace vorerero::bridge::admin
