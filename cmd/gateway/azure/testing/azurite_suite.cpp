/*
 * Shares one emulator and one gateway among the tests of a suite. The suite setup starts the
 * server and keeps any failure as text; the setup of each test then reads that text and fails or
 * skips. Tests stay apart by taking their own bucket names.
 */
#include "cmd/gateway/azure/testing/azurite_suite.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "pkg/base/encoding.h"
#include "s3client/transport.h"

namespace vorerero::cmd::azure::testing {

void AzuriteSuite::SetUpTestSuite() {
  server_ = std::make_unique<AzuriteServer>();
  startError_ = server_->Start();
  // No gateway is made after a failed start, so gw_ stays null and SetUp keeps the tests from
  // running.
  if (startError_.empty()) gw_ = NewGateway();
}

void AzuriteSuite::TearDownTestSuite() {
  // The suite lets go of the gateway before the server it talks to is stopped.
  gw_.reset();
  server_.reset();
}

void AzuriteSuite::SetUp() {
  if (startError_.empty()) return;
  if (AzuriteServer::Required()) FAIL() << startError_;
  GTEST_SKIP() << startError_ << "; set VORERERO_TEST_REQUIRE_AZURITE to fail instead";
}

std::shared_ptr<azureObjects> AzuriteSuite::NewGateway(bool anonymous, const std::string& account) {
  auth::Credentials creds;
  creds.AccessKey = account;
  creds.SecretKey = std::string(kEmulatorAccountKey);
  auto layer = NewObjectLayer("azurite", server_->Endpoint(), "", creds, anonymous,
                              s3client::NewCurlTransport(s3client::TransportOptions{}));
  EXPECT_TRUE(layer) << layer.error().Message();
  // Tests get the concrete type; the cast gives null if the layer is of another type.
  return std::dynamic_pointer_cast<azureObjects>(*layer);
}

// The pid keeps names of parallel test processes apart, the counter those within one process.
std::string AzuriteSuite::NewBucketName() {
  static std::atomic<int> n{0};
  return "bucket-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

}  // namespace vorerero::cmd::azure::testing
