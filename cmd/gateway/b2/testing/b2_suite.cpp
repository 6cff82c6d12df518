/*
 * Starts one fake B2 and one gateway for a whole suite and gives its tests helpers that work
 * through that gateway. A failed start is kept as text in startError_, and SetUp fails each test
 * with it before the body can use gw_. The server is shared between tests, so NewBucket makes a
 * fresh name on each call.
 */
#include "cmd/gateway/b2/testing/b2_suite.h"

#include <unistd.h>

#include <atomic>

#include "cmd/gateway/testing/upload_data.h"
#include "cmd/get_object_reader.h"
#include "s3client/transport.h"

namespace vorerero::cmd::b2::testing {

void B2Suite::SetUpTestSuite() {
  fake_ = std::make_unique<FakeB2Server>();
  startError_ = fake_->Start();
  if (!startError_.empty()) return;
  auto layer = NewGateway(FakeB2Server::Credentials());
  if (!layer) {
    startError_ = layer.error().Message();
    return;
  }
  gw_ = std::dynamic_pointer_cast<b2Objects>(*layer);
}

void B2Suite::TearDownTestSuite() {
  // The gateway is released first, while the server it talks to is still running.
  gw_.reset();
  fake_.reset();
}

void B2Suite::SetUp() {
  // A fatal failure in SetUp makes gtest skip the test body, which would otherwise dereference a
  // null gw_.
  if (!startError_.empty()) FAIL() << startError_;
}

Result<std::shared_ptr<ObjectLayer>> B2Suite::NewGateway(const auth::Credentials& creds) {
  return NewObjectLayer(Context::Background(), "fake-b2", fake_->Endpoint(), creds,
                        s3client::NewCurlTransport(s3client::TransportOptions{}));
}

std::string B2Suite::NewBucket() {
  static std::atomic<int> n{0};
  // In process 812 the first two names are bucket-812-0 and bucket-812-1.
  std::string name = "bucket-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
  Error err = gw_->MakeBucketWithLocation(ctx_, name, "");
  EXPECT_FALSE(err) << err.Message();
  return name;
}

ObjectInfo B2Suite::Put(const std::string& bucket, const std::string& object, const std::string& data, Metadata meta) {
  auto up = gateway::testing::NewUpload(data, static_cast<int64_t>(data.size()));
  ObjectOptions opts;
  opts.UserDefined = std::move(meta);
  auto oi = gw_->PutObject(ctx_, bucket, object, *up.reader, opts);
  EXPECT_TRUE(oi) << oi.error().Message();
  return oi ? *oi : ObjectInfo{};
}

std::string B2Suite::Read(const std::string& bucket, const std::string& object) {
  auto r = gw_->GetObjectNInfo(ctx_, bucket, object, nullptr, {}, LockType{}, {});
  EXPECT_TRUE(r) << r.error().Message();
  if (!r) return {};
  auto all = io::ReadAll(**r);
  EXPECT_TRUE(all) << all.error().Message();
  return all ? *all : std::string();
}

}  // namespace vorerero::cmd::b2::testing
