// MotoSuite: a test fixture whose suite shares one moto_server. The server
// starts once per suite; when it cannot, the suite is skipped, or fails under
// VORERERO_TEST_REQUIRE_MOTO.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "s3client/client.h"
#include "s3client/testing/moto.h"

namespace s3client::testing {

class MotoSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<MotoServer>();
    startError_ = server_->Start();
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (startError_.empty()) return;
    if (MotoServer::Required()) FAIL() << startError_;
    GTEST_SKIP() << startError_ << "; set VORERERO_TEST_REQUIRE_MOTO to fail instead";
  }

  // A path-style client of the server with moto's fixed keys.
  static Client client(credentials::SignatureType type = credentials::SignatureType::SignatureV4) {
    Options o{.Creds = credentials::NewStatic("testing", "testing", "", type),
              .BucketLookup = BucketLookupType::BucketLookupPath};
    auto c = Client::New(server_->Endpoint(), &o);
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }

  inline static std::unique_ptr<MotoServer> server_;
  inline static std::string startError_;
};

// A MotoSuite whose tests each get a client of the server (c()) and share a
// background context (bg()).
class MotoClientSuite : public MotoSuite {
 protected:
  void SetUp() override {
    MotoSuite::SetUp();
    if (IsSkipped() || HasFailure()) return;
    c_ = std::make_unique<Client>(client());
  }
  Client& c() { return *c_; }
  static const vorerero::Context& bg() {
    static const vorerero::Context ctx = vorerero::Context::Background();
    return ctx;
  }

 private:
  std::unique_ptr<Client> c_;
};

}  // namespace s3client::testing
