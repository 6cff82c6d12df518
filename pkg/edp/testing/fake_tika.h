// The test tree's stand-in extraction server (tests/tika/fake_tika.py), run
// as a child process on a loopback port it picks.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "pkg/base/testing/child_server.h"

namespace vorerero::edp::testing {

class FakeTika {
 public:
  FakeTika();
  FakeTika(const FakeTika&) = delete;
  FakeTika& operator=(const FakeTika&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const { return url_; }
  // Merges switches: status, version_status, stall, unsupported_status,
  // meta_raw, rmeta_raw, tika_raw.
  void Config(const nlohmann::json& switches);
  // Each request so far: {"method","path","headers","bytes","chunked"}.
  nlohmann::json Requests();
  // Forgets the requests and the switches.
  void Reset();

 private:
  vorerero::testing::ChildServer server_;
  std::string url_;
};

}  // namespace vorerero::edp::testing
