// B2Suite: a test fixture whose suite shares one fake B2 and a gateway over
// it, with helpers for buckets and objects.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "cmd/gateway/b2/b2_objects.h"
#include "cmd/gateway/b2/testing/fake_b2.h"

namespace vorerero::cmd::b2::testing {

// The typed record of an error, by value: the error may be a temporary.
template <typename T>
std::optional<T> as(const Error& err) {
  const T* p = errors::As<T>(err);
  return p ? std::optional<T>(*p) : std::nullopt;
}

class B2Suite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static Result<std::shared_ptr<ObjectLayer>> NewGateway(const auth::Credentials& creds);
  // A new bucket of the fake, created through the gateway.
  std::string NewBucket();
  // Puts data (declared as its length) and returns the object.
  ObjectInfo Put(const std::string& bucket, const std::string& object, const std::string& data, Metadata meta = {});
  // The whole object as GetObjectNInfo reads it.
  std::string Read(const std::string& bucket, const std::string& object);

  Context ctx_ = Context::Background();
  inline static std::unique_ptr<FakeB2Server> fake_;
  inline static std::string startError_;
  inline static std::shared_ptr<b2Objects> gw_;
};

}  // namespace vorerero::cmd::b2::testing
