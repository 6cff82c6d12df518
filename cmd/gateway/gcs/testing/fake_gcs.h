// FakeGCS: the tests' Cloud Storage fake (fake_gcs.py) on a free loopback
// port, with a fresh RSA key pair whose service-account key file the
// gateway signs its grants with. One per test suite.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "cmd/gateway/gcs/gcs_gateway.h"

namespace vorerero::cmd::gcs::testing {

inline constexpr const char* kProject = "vorerero-test";
inline constexpr const char* kEmail = "gateway@vorerero-test.iam.gserviceaccount.com";

// A fresh 2048-bit RSA private key in PEM.
std::string NewPrivateKeyPEM();

class FakeGCS {
 public:
  FakeGCS() = default;
  ~FakeGCS();
  FakeGCS(const FakeGCS&) = delete;
  FakeGCS& operator=(const FakeGCS&) = delete;

  // "" on success. tokenLifetime: seconds each issued token is good for.
  std::string Start(int tokenLifetime = 3600);
  void Stop();
  int Port() const { return port_; }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The key file of the fake's account; with another key (one the fake
  // does not know) when foreign.
  std::string KeyFile(bool foreign = false) const;

  // The fake's counters ("tokens_issued", "compose", ...).
  nlohmann::json Stats() const;
  // Requests matching a fault fail ({"method","path","status","reason",
  // "message","times"}).
  void SetFaults(const nlohmann::json& faults) const;
  // Lets the listings a "hold" fault keeps waiting go on.
  void Release() const;

  // A gateway over the fake.
  std::shared_ptr<gcsGateway> NewGateway(bool anonymous = false, RequestLogHooks hooks = {}) const;

 private:
  std::string call(const std::string& method, const std::string& path, const std::string& body) const;

  pid_t pid_ = -1;
  int port_ = 0;
  std::string privateKey_, foreignKey_;
};

// A fixture whose suite shares one fake and a gateway over it.
class FakeGCSSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  // A new bucket made through the gateway.
  std::string NewBucket();
  // The names of every object of a bucket, hidden ones included.
  std::vector<std::string> AllNames(const std::string& bucket);

  Context ctx_ = Context::Background();
  inline static std::unique_ptr<FakeGCS> fake_;
  inline static std::string startError_;
  inline static std::shared_ptr<gcsGateway> gw_;
};

}  // namespace vorerero::cmd::gcs::testing
