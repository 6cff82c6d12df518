/*
 * Starts one cluster and one auth v1 gateway per suite and hands them to its tests through static
 * members. A failed start is kept in startError_, and SetUp turns it into a skip or a failure for
 * each test. The helpers build further gateways on the same cluster, so they need it running.
 */
#include "cmd/gateway/swift/testing/swift_suite.h"

#include <unistd.h>

#include <atomic>

#include "s3client/transport.h"

namespace vorerero::cmd::swift::testing {

void SwiftSuite::SetUpTestSuite() {
  cluster_ = std::make_unique<SwiftCluster>();
  startError_ = cluster_->Start();
  if (!startError_.empty()) return;
  auto gw = NewV1Gateway();
  if (!gw) {
    startError_ = "auth v1 failed: " + gw.error().Message();
    return;
  }
  gw_ = *gw;
}

void SwiftSuite::TearDownTestSuite() {
  // The gateway goes first, while the cluster it talks to still runs.
  gw_.reset();
  cluster_.reset();
}

void SwiftSuite::SetUp() {
  if (startError_.empty()) return;
  // FAIL returns from SetUp, so the skip below is reached when the cluster is not required.
  if (SwiftCluster::Required()) FAIL() << startError_;
  GTEST_SKIP() << startError_;
}

GatewayServices SwiftSuite::Services() {
  GatewayServices s;
  s.newTransport = [](const std::string&) -> Result<std::shared_ptr<s3client::http::RoundTripper>> {
    return std::shared_ptr<s3client::http::RoundTripper>(s3client::DefaultTransport(false));
  };
  return s;
}

conf::Backend SwiftSuite::Backend(const std::string& endpoint, const std::string& protocol) {
  conf::Backend b;
  b.ID = UUID::NewRandom();
  b.Name = "swift-test";
  b.Endpoint = endpoint;
  b.Protocol = protocol;
  return b;
}

Result<std::shared_ptr<ObjectLayer>> SwiftSuite::NewV1Gateway(const GatewayServices& services) {
  SwiftOptions o;
  o.Credentials.AccessKey = kV1User;
  o.Credentials.SecretKey = kV1Key;
  return NewObjectLayer(Context::Background(), Backend(cluster_->AuthV1(), "swiftV1"), "", o, false, services);
}

Result<std::shared_ptr<ObjectLayer>> SwiftSuite::NewKeystoneGateway(int version, const std::string& region,
                                                                    std::vector<std::string> regions,
                                                                    const std::string& endpointPath) {
  SwiftOptions o;
  o.Credentials.AccessKey = kKeystoneUser;
  o.Credentials.SecretKey = kKeystonePassword;
  o.AuthVersion = version;
  o.ProjectName = kProject;
  o.UserDomain = kDomain;
  o.TenantDomain = kDomain;
  o.Regions = std::move(regions);
  // Version 2 selects "/v2.0" and "swiftV2", and any other version "/v3" and "swiftV3". An
  // explicit endpointPath replaces the path but leaves the protocol name to the version.
  const std::string path = !endpointPath.empty() ? endpointPath : version == 2 ? "/v2.0" : "/v3";
  return NewObjectLayer(Context::Background(),
                        Backend(cluster_->Keystone() + path, version == 2 ? "swiftV2" : "swiftV3"), region, o, false,
                        Services());
}

std::string SwiftSuite::NewBucketName() {
  static std::atomic<int> n{0};
  // The PID keeps names apart between test processes and the counter within one, as in "sw1234-0"
  // and "sw1234-1".
  return "sw" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

}  // namespace vorerero::cmd::swift::testing
