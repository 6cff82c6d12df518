// SwiftCluster: a one-node Swift cluster (Debian's swift-proxy, -account,
// -container, -object and memcached) with a fake Keystone on free loopback
// ports, started by swift_cluster.py for one test suite and stopped by its
// PID. Start reports why it could not start; a suite skips then, or fails
// under VORERERO_TEST_REQUIRE_SWIFT.
#pragma once

#include <sys/types.h>

#include <string>

namespace vorerero::cmd::swift::testing {

// tempauth's test account and the fake Keystone's user.
inline constexpr const char* kV1User = "test:tester";
inline constexpr const char* kV1Key = "testing";
inline constexpr const char* kKeystoneUser = "tester";
inline constexpr const char* kKeystonePassword = "testing";
inline constexpr const char* kDomain = "Default";
inline constexpr const char* kProject = "proj";
inline constexpr const char* kProjectID = "proj-id";
inline constexpr const char* kTrust = "trust-1";

class SwiftCluster {
 public:
  SwiftCluster() = default;
  ~SwiftCluster();
  SwiftCluster(const SwiftCluster&) = delete;
  SwiftCluster& operator=(const SwiftCluster&) = delete;

  // "" on success.
  std::string Start();
  void Stop();
  // "http://127.0.0.1:<port>/auth/v1.0".
  const std::string& AuthV1() const { return authV1_; }
  // The fake Keystone's root; "/v2.0" and "/v3" below it.
  const std::string& Keystone() const { return keystone_; }
  const std::string& ProxyURL() const { return proxy_; }
  // Later Keystone tokens expire after seconds.
  void SetTokenExpiry(double seconds) const;
  // Tokens the fake Keystone has issued.
  int TokensIssued() const;
  static bool Required();

 private:
  pid_t pid_ = -1;
  std::string dir_;
  std::string authV1_;
  std::string keystone_;
  std::string proxy_;
};

}  // namespace vorerero::cmd::swift::testing
