/*
 * Runs the fake B2 script as a child process on a free loopback port and talks to its control
 * paths. Start picks the port, spawns the script and waits until it answers; Endpoint and the
 * control calls then rely on that same port_, so Start has to come first. The destructor stops the
 * child.
 */
#include "cmd/gateway/b2/testing/fake_b2.h"

#include <gtest/gtest.h>

#include <chrono>

#include "s3client/testing/loopback.h"
#include "s3client/transport.h"

namespace vorerero::cmd::b2::testing {

namespace {

// Talks to the fake's control paths over 127.0.0.1.
nlohmann::json exchange(int port, const std::string& method, const std::string& path, const std::string& body) {
  // Created on the first call and then reused by later ones.
  static const auto transport = s3client::NewCurlTransport(s3client::TransportOptions{});
  s3client::http::Request req;
  req.Method = method;
  req.Url.Scheme = "http";
  req.Url.Host = "127.0.0.1:" + std::to_string(port);
  req.Url.Path = path;
  if (!body.empty()) {
    req.Body = std::make_shared<io::StringReader>(body);
    req.ContentLength = static_cast<int64_t>(body.size());
  }
  auto resp = transport->RoundTrip(req);
  EXPECT_TRUE(resp) << resp.error().Message();
  if (!resp) return {};
  auto all = io::ReadAll(*resp->Body);
  (void)resp->Body->Close();
  // Checked after the body is read, so that a failure can show the server's own text.
  EXPECT_EQ(resp->StatusCode, 200) << (all ? *all : std::string());
  try {
    return nlohmann::json::parse(all ? *all : std::string("null"));
  } catch (const nlohmann::json::exception& e) {
    // A reply that is not JSON fails the test here instead of throwing through it; the caller gets
    // a null value.
    ADD_FAILURE() << e.what();
    return {};
  }
}

}  // namespace

// Names under .localhost are reserved for loopback, so the gateway sees a B2-like host name yet
// reaches the child process.
std::string FakeB2Server::Endpoint() const { return "http://api.backblazeb2.com.localhost:" + std::to_string(port_); }

auth::Credentials FakeB2Server::Credentials() {
  auth::Credentials c;
  c.AccessKey = kKeyID;
  c.SecretKey = kKey;
  return c;
}

std::string FakeB2Server::Start() {
  port_ = s3client::testing::FreeLoopbackPort();
  // The script gets the same key pair that Credentials returns; the two must stay equal for the
  // gateway to log in.
  pid_ = s3client::testing::SpawnQuiet({"/usr/bin/python3", VORERERO_FAKE_B2_SCRIPT, "--port", std::to_string(port_),
                                        "--key-id", kKeyID, "--key", kKey});
  if (pid_ < 0) return "python3 did not start";
  return s3client::testing::WaitUntilAnswering(pid_, port_, "fake_b2.py");
}

void FakeB2Server::Stop() { s3client::testing::StopChild(pid_, std::chrono::seconds(5)); }

FakeB2Server::~FakeB2Server() { Stop(); }

void FakeB2Server::Control(const nlohmann::json& switches) const {
  (void)exchange(port_, "POST", "/_fake/control", switches.dump());
}

nlohmann::json FakeB2Server::Calls() const { return exchange(port_, "GET", "/_fake/calls", ""); }

void FakeB2Server::ResetCalls() const { (void)exchange(port_, "POST", "/_fake/reset_calls", "{}"); }

nlohmann::json FakeB2Server::CallsOf(const std::string& op) const {
  // Starting from an array makes the result [] rather than null when no call matches.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& c : Calls()) {
    // An entry without "op" reads as "" instead of throwing.
    if (c.value("op", "") == op) out.push_back(c);
  }
  return out;
}

}  // namespace vorerero::cmd::b2::testing
