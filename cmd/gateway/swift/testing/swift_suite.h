// SwiftSuite: a test fixture whose suite shares one SwiftCluster, with
// gateways over its auth v1 account or its fake Keystone.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/gateway/swift/swift_gateway.h"
#include "cmd/gateway/swift/testing/swift_cluster.h"

namespace vorerero::cmd::swift::testing {

class SwiftSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static GatewayServices Services();
  static conf::Backend Backend(const std::string& endpoint, const std::string& protocol);
  // A gateway over tempauth's account (auth v1), on services' transports.
  static Result<std::shared_ptr<ObjectLayer>> NewV1Gateway(const GatewayServices& services = Services());
  // A gateway over the fake Keystone; endpointPath after its root ("/v3").
  static Result<std::shared_ptr<ObjectLayer>> NewKeystoneGateway(int version, const std::string& region,
                                                                 std::vector<std::string> regions,
                                                                 const std::string& endpointPath = "");
  static std::string NewBucketName();

  Context ctx_ = Context::Background();
  inline static std::unique_ptr<SwiftCluster> cluster_;
  inline static std::string startError_;
  inline static std::shared_ptr<ObjectLayer> gw_;
};

}  // namespace vorerero::cmd::swift::testing
