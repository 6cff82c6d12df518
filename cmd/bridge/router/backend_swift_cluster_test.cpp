// The factory's Swift arms against a one-node Swift cluster.
#include <gtest/gtest.h>

#include "cmd/bridge/router/backend.h"
#include "cmd/bridge/router/testing/routing_fixture.h"
#include "cmd/gateway/swift/swift_gateway.h"
#include "cmd/gateway/swift/testing/swift_cluster.h"
#include "pkg/reqtrace/reqtrace.h"

namespace vorerero::bridge::router {
namespace {

namespace swt = cmd::swift::testing;

// One cluster serves the whole suite, because it is started in SetUpTestSuite and kept in static
// members. What one test creates there, such as a bucket, is still there for the next.
class SwiftBackendClientTest : public testing::RoutingTest {
 protected:
  static void SetUpTestSuite() {
    cluster_ = std::make_unique<swt::SwiftCluster>();
    startError_ = cluster_->Start();
  }
  static void TearDownTestSuite() { cluster_.reset(); }
  void SetUp() override {
    // A failed start is kept as text and judged here, before each test: a failure where the
    // cluster is required, otherwise a skip. The test bodies can therefore rely on a running
    // cluster.
    if (startError_.empty()) return;
    if (swt::SwiftCluster::Required()) FAIL() << startError_;
    GTEST_SKIP() << startError_;
  }
  // Stores the credentials and registers the backend with the bridge, both under the same ID. The
  // registration matters for versions 2 and 3, whose arm reads the backend again by ID before it
  // builds.
  conf::Backend backend(const std::string& endpoint, const std::string& protocol, const std::string& region,
                        const std::string& user, const std::string& key) {
    auto s = testing::simpleBackend("swift-" + protocol, endpoint, protocol, region, "sw-" + protocol);
    s.backend.UserDomain = swt::kDomain;
    s.backend.TenantDomain = swt::kDomain;
    s.backend.ProjectName = swt::kProject;
    for (auto& ur : s.backend.UpstreamRegions) ur->Name = region;
    EXPECT_FALSE(secrets_->WriteBackendCreds(ctx_, s.backend.ID, {user, key}));
    bridge_->putBackend(s.backend);
    return s.backend;
  }
  inline static std::unique_ptr<swt::SwiftCluster> cluster_;
  inline static std::string startError_;
};

TEST_F(SwiftBackendClientTest, AVersionOneGatewayIsCachedUnderTheGeneralKeyAndNeverRebuilt) {
  conf::Backend b = backend(cluster_->AuthV1(), "swiftV1", "r", swt::kV1User, swt::kV1Key);
  backendClients clients(env_);
  auto first = clients.newBackendClient(ctx_, b, "r");
  ASSERT_TRUE(first) << first.error().Message();
  // The general key ends in a further segment after the region, which the Keystone key in the next
  // test does not have.
  auto cached = clients.cache().Get(cluster_->AuthV1() + "|" + swt::kV1User + "|" + swt::kV1Key + "|r|6");
  ASSERT_TRUE(cached.second);
  EXPECT_NE(first->get(), cached.first.get()) << "each call gets its own copy";
  ASSERT_FALSE((*first)->MakeBucketWithLocation(ctx_, "factory-v1", ""));
  auto second = clients.newBackendClient(ctx_, b, "r");
  ASSERT_TRUE(second);
  // A false result means no error: the second copy finds the bucket made through the first.
  EXPECT_FALSE((*second)->HeadBucket(ctx_, "factory-v1"));
  EXPECT_EQ(clients.cache().Get(cluster_->AuthV1() + "|" + swt::kV1User + "|" + swt::kV1Key + "|r|6").first,
            cached.first);
}

TEST_F(SwiftBackendClientTest, AKeystoneGatewayWhoseTokenEndsSoonIsRebuilt) {
  for (const char* protocol : {"swiftV2", "swiftV3"}) {
    SCOPED_TRACE(protocol);
    const std::string path = std::string(protocol) == "swiftV2" ? "/v2.0" : "/v3";
    conf::Backend b = backend(cluster_->Keystone() + path, protocol, "r1", swt::kKeystoneUser, swt::kKeystonePassword);
    const std::string key = b.Endpoint + "|" + swt::kKeystoneUser + "|" + swt::kKeystonePassword + "|r1";
    backendClients clients(env_);

    // A layer built with expiry 69 must already count as expired on the next call, while one built
    // with 3600 must not.
    cluster_->SetTokenExpiry(69);
    ASSERT_TRUE(clients.newBackendClient(ctx_, b, "r1"));
    auto expiring = clients.cache().Get(key);
    ASSERT_TRUE(expiring.second);
    cluster_->SetTokenExpiry(3600);
    // Counted after the first build, so the one extra token below belongs to the rebuild alone.
    const int before = cluster_->TokensIssued();
    auto rebuilt = clients.newBackendClient(ctx_, b, "r1");
    ASSERT_TRUE(rebuilt) << rebuilt.error().Message();
    EXPECT_EQ(cluster_->TokensIssued(), before + 1);
    auto fresh = clients.cache().Get(key);
    EXPECT_NE(fresh.first, expiring.first) << "the expiring layer is replaced under its key";
    ASSERT_TRUE(clients.newBackendClient(ctx_, b, "r1"));
    EXPECT_EQ(cluster_->TokensIssued(), before + 1) << "a fresh token is used as it is";
    EXPECT_EQ(clients.cache().Get(key).first, fresh.first);
  }
}

TEST_F(SwiftBackendClientTest, WrongCredentialsFailTheBuildAndCacheNothing) {
  conf::Backend b = backend(cluster_->Keystone() + "/v3", "swiftV3", "r1", swt::kKeystoneUser, "wrong");
  backendClients clients(env_);
  EXPECT_FALSE(clients.newBackendClient(ctx_, b, "r1"));
  // The factory stores a layer only once its build has succeeded, so the key with the wrong
  // password must stay absent.
  EXPECT_FALSE(clients.cache().Get(b.Endpoint + "|" + swt::kKeystoneUser + "|wrong|r1").second);
}

}  // namespace
}  // namespace vorerero::bridge::router
