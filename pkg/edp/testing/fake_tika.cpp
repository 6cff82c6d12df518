#include "pkg/edp/testing/fake_tika.h"

namespace vorerero::edp::testing {

// Port 0 lets the child pick a free port. url_ needs that port, so server_ must stay declared
// before it.
FakeTika::FakeTika()
    : server_({"/usr/bin/python3", VORERERO_FAKE_TIKA, "--port", "0"}, "fake tika"),
      url_("http://127.0.0.1:" + std::to_string(server_.Port())) {}

void FakeTika::Config(const nlohmann::json& switches) {
  vorerero::testing::ControlRequest(url_ + "/_fake/config", switches);
}
nlohmann::json FakeTika::Requests() { return vorerero::testing::ControlRequest(url_ + "/_fake/requests", nullptr); }
void FakeTika::Reset() { vorerero::testing::ControlRequest(url_ + "/_fake/reset", nlohmann::json::object()); }

}  // namespace vorerero::edp::testing
