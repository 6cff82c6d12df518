/*
 * Checks the naming rules through tables of names and expected verdicts, each table aimed at the
 * edges of a rule. It also covers two request helpers, the path component check on which the
 * object name rules rest and the guess whether a request comes from a browser. A failing row
 * prints its name.
 */
#include "cmd/object_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/request_checks.h"

namespace vorerero::cmd {
namespace {

TEST(IsValidBucketName, Table) {
  struct Case {
    std::string name;
    bool want;
  };
  // The lengths 2, 3, 63 and 64 sit on both sides of the limits. The numeric rows show that only
  // exactly four all-digit labels are refused, and "a-.b" that hyphens are checked per label, not
  // just at the ends of the name.
  const std::vector<Case> cases = {
      {"abc", true},
      {"ab", false},
      {std::string(63, 'a'), true},
      {std::string(64, 'a'), false},
      {"my.bucket", true},
      {"my..bucket", false},
      {"-abc", false},
      {"abc-", false},
      {"a-.b", false},
      {"MyBucket", false},
      {"my_bucket", false},
      {"192.168.1.1", false},
      {"1.2.3", true},
      {"1.2.3.4.5", true},
      {"1.2.3.a", true},
      {".vorerero.sys", true},
      {".vorerero.sys/multipart", true},
      {".vorerero.sys/tmp", true},
      {".vorerero.sys/x", false},
      {".abc", false},
      {"abc.", false},
      {"vorerero", true},  // reserved, but a valid name: the reservation is a separate test
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidBucketName(c.name), c.want) << c.name;
}

TEST(IsValidObjectName, NamesAndPrefixes) {
  struct Case {
    std::string name;
    bool asName, asPrefix;
  };
  // A leading or trailing slash or an empty string is refused as a name but accepted as a prefix,
  // so those rows differ in the two columns. "a/..." passes because three dots are an ordinary
  // component.
  const std::vector<Case> cases = {
      {"a/b", true, true},
      {"/a", false, true},
      {"a/", false, true},
      {"", false, true},
      {"a/../b", false, false},
      {"./a", false, false},
      {"a/ .. /b", false, false},  // components are trimmed
      {"a/...", true, true},
      {"a\\b", false, false},
      {std::string(1024, 'x'), true, true},
      {std::string(1025, 'x'), false, false},
      {"caf\xc3\xa9", true, true},
      {"bad\xff", false, false},
      {"\xed\xa0\x80", false, false},  // an encoded surrogate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidObjectName(c.name), c.asName) << c.name;
    EXPECT_EQ(IsValidObjectPrefix(c.name), c.asPrefix) << c.name;
  }
}

TEST(HasPrefix, IgnoresCaseBeyondASCII) {
  EXPECT_TRUE(hasPrefix("Photos/2020", "photos/"));
  // This pair and the Greek one need the C.UTF-8 locale on the machine; without it only ASCII
  // letters are folded and both would fail.
  EXPECT_TRUE(hasPrefix("\xc3\x89t\xc3\xa9/x", "\xc3\xa9t\xc3\xa9"));  // Été / été
  EXPECT_TRUE(hasPrefix("\xce\x91\xce\x92", "\xce\xb1"));              // ΑΒ / α
  EXPECT_FALSE(hasPrefix("photos", "photos/"));
  EXPECT_TRUE(hasSuffix("IMG.JPG", ".jpg"));
  EXPECT_FALSE(hasSuffix("img.png", ".jpg"));
}

TEST(IsReservedOrInvalidBucket, Table) {
  struct Case {
    std::string name;
    bool strict, want;
  };
  // "Photos" and "a_b" are refused only when strict is set; the other refused rows fail even under
  // the relaxed check.
  const std::vector<Case> cases = {
      {"vorerero/", false, true}, {".vorerero.sys", false, true}, {"photos", false, false}, {"photos/", true, false},
      {"Photos", false, false},   {"Photos", true, true},         {"a_b", false, false},    {"a_b", true, true},
      {"ab", false, true},        {"1.2.3.4", false, true},       {"a..b", false, true},    {" ", false, true},
  };
  for (const Case& c : cases) EXPECT_EQ(isReservedOrInvalidBucket(c.name, c.strict), c.want) << c.name;
  EXPECT_TRUE(isDezodReservedBucket("vorerero"));
  EXPECT_FALSE(isDezodReservedBucket("Vorerero"));
}

TEST(RequestChecks, BadPathComponentsAndBrowserGuess) {
  EXPECT_FALSE(hasBadPathComponent(""));
  EXPECT_TRUE(hasBadPathComponent(" .. "));
  EXPECT_TRUE(hasBadPathComponent("a/./b"));
  EXPECT_FALSE(hasBadPathComponent("a/.b/c.."));
  EXPECT_FALSE(guessIsBrowserReq(nullptr));
  http::Request r;
  r.URL.Path = "/b/k";
  EXPECT_FALSE(guessIsBrowserReq(&r));
  r.Header["User-Agent"] = {"Mozilla/5.0"};
  EXPECT_TRUE(guessIsBrowserReq(&r));
  // With the header gone, the path alone has to trigger the guess.
  r.Header.clear();
  r.URL.Path = "/vorerero/download/b/k";
  EXPECT_TRUE(guessIsBrowserReq(&r));
}

}  // namespace
}  // namespace vorerero::cmd
