// AzuriteSuite: a test fixture whose suite shares one Azurite and a gateway
// over it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cmd/gateway/azure/azure_objects.h"
#include "cmd/gateway/azure/testing/azurite.h"

namespace vorerero::cmd::azure::testing {

class AzuriteSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // A gateway over the suite's Azurite (a fresh marker cache each call).
  // account: the account the gateway signs for (the emulator's by default).
  static std::shared_ptr<azureObjects> NewGateway(bool anonymous = false, const std::string& account = kAccount);
  static std::string NewBucketName();

  Context ctx_ = Context::Background();
  inline static std::unique_ptr<AzuriteServer> server_;
  inline static std::string startError_;
  inline static std::shared_ptr<azureObjects> gw_;
};

}  // namespace vorerero::cmd::azure::testing
