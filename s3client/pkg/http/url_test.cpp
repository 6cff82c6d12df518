/*
 * Exercises the URL helpers of the http package: parsing and printing, rejection of bad text,
 * resolving a reference against a base, splitting host from port, and splitting a query into
 * values. Parsed results are checked with ASSERT before they are dereferenced, because a failed
 * result has no value to read. The tests share no state and can run in any order.
 */
#include "s3client/pkg/http/url.h"

#include <gtest/gtest.h>

namespace s3client::http {
namespace {

TEST(URLTest, ParseAndPrint) {
  auto u = ParseURL("https://user@host.example:9000/b/o%20x?a=1&b#frag");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_EQ(u->User, "user");
  EXPECT_EQ(u->Host, "host.example:9000");
  EXPECT_EQ(u->Hostname(), "host.example");
  EXPECT_EQ(u->Port(), "9000");
  EXPECT_EQ(u->Path, "/b/o x");
  EXPECT_EQ(u->RawQuery, "a=1&b");
  EXPECT_EQ(u->RequestURI(), "/b/o%20x?a=1&b");
  EXPECT_EQ(u->String(), "https://user@host.example:9000/b/o%20x?a=1&b#frag");

  // An encoding other than the default one is kept for the wire.
  auto enc = ParseURL("http://h/a%2Bb");
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->Path, "/a+b");
  EXPECT_EQ(enc->EscapedPath(), "/a%2Bb");

  // Hostname drops the brackets, and the colons inside them must not be taken for the start of the
  // port.
  auto v6 = ParseURL("http://[::1]:80/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "80");
}

TEST(URLTest, ParseFailures) {
  // In order: no scheme, a broken percent escape, a port that is not a number, a space in the
  // host, an empty scheme.
  for (const char* text : {"no-scheme", "http://h/%zz", "http://h:x9/", "http://a b/", "://h"}) {
    EXPECT_FALSE(ParseURL(text)) << text;
  }
}

TEST(URLTest, ResolveReference) {
  auto base = ParseURL("https://h:1/b/o?x=1");
  ASSERT_TRUE(base);
  // "rel" replaces the last segment of "/b/o", giving "/b/rel", and the base query "x=1" is not
  // carried over.
  const std::pair<std::string, std::string> cases[] = {
      {"http://other/p", "http://other/p"},
      {"/abs?q=2", "https://h:1/abs?q=2"},
      {"rel", "https://h:1/b/rel"},
      {"//other2/z", "https://other2/z"},
  };
  for (const auto& [ref, want] : cases) {
    auto r = ResolveReference(*base, ref);
    ASSERT_TRUE(r) << ref;
    EXPECT_EQ(r->String(), want) << ref;
  }
}

TEST(URLTest, SplitHostPort) {
  auto ok = SplitHostPort("h:80");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, "h");
  EXPECT_EQ(ok->second, "80");
  auto v6 = SplitHostPort("[::1]:9");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->first, "::1");
  for (const char* bad : {"h", "h:1:2", "::1", "[::1]", "[::1]x:1"}) EXPECT_FALSE(SplitHostPort(bad)) << bad;
}

// "&" alone separates pairs, as on the server that checks the signature.
TEST(URLTest, ParseQuery) {
  Values v = ParseQuery("b=2&a=x+y;c&d=%zz&&a=%2F");
  // The pieces are "b=2", "a=x+y;c", "d=%zz", an empty one and "a=%2F". The bad escape and the
  // empty piece are dropped, and both values of "a" stay in their order.
  EXPECT_EQ(v, (Values{{"a", {"x y;c", "/"}}, {"b", {"2"}}}));
}

}  // namespace
}  // namespace s3client::http
