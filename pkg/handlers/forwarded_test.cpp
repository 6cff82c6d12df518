/*
 * Tests which address GetSourceIP picks for trusted and untrusted peers. The trusted list is
 * process-wide, so each test sets its own and empties it at the end, lest it carry over into the
 * next.
 */
#include "pkg/handlers/forwarded.h"

#include <gtest/gtest.h>

namespace vorerero::handlers {
namespace {

TEST(GetSourceIP, HeadersInOrderThenThePeer) {
  SetTrustedProxies({"127.0.0.1", "::1"});
  struct Case {
    http::Header h;
    std::string remote, want;
  };
  // The first two rows offer two headers and want the one that ranks higher. The third needs "For"
  // matched in any case and the first of two values taken; the fourth has no "for" pair and falls
  // back to the peer.
  const std::vector<Case> cases = {
      {{{"X-Forwarded-For", {"203.0.113.7, 10.0.0.1"}}, {"X-Real-IP", {"10.9.9.9"}}}, "127.0.0.1:1", "203.0.113.7"},
      {{{"X-Real-IP", {"10.9.9.9"}}, {"Forwarded", {"for=1.2.3.4"}}}, "127.0.0.1:1", "10.9.9.9"},
      {{{"Forwarded", {"proto=https; For=\"[2001:db8::1]:4711\", for=5.6.7.8"}}}, "127.0.0.1:1", "[2001:db8::1]:4711"},
      {{{"Forwarded", {"proto=https"}}}, "127.0.0.1:5555", "127.0.0.1"},
      {{}, "[::1]:80", "::1"},
      {{}, "::1", "::1"},
      {{}, "", ""},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.Header = c.h;
    r.RemoteAddr = c.remote;
    EXPECT_EQ(GetSourceIP(r), c.want) << c.remote;
  }
  SetTrustedProxies({});
}

TEST(GetSourceIP, HeadersOfUntrustedPeersAreIgnored) {
  SetTrustedProxies({"10.0.0.1"});
  http::Request r;
  r.Header = {{"X-Forwarded-For", {"203.0.113.7"}}, {"X-Real-IP", {"10.9.9.9"}}, {"Forwarded", {"for=1.2.3.4"}}};
  r.RemoteAddr = "198.51.100.2:4000";
  EXPECT_EQ(GetSourceIP(r), "198.51.100.2");
  // Only the peer changes here, so the different answer comes from the trusted list alone.
  r.RemoteAddr = "10.0.0.1:4000";
  EXPECT_EQ(GetSourceIP(r), "203.0.113.7");
  SetTrustedProxies({});
  EXPECT_EQ(GetSourceIP(r), "10.0.0.1") << "none trusted by default";
}

}  // namespace
}  // namespace vorerero::handlers
