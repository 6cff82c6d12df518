// The argument checks of the IAM operations, on a table of texts.
#include "pkg/iamsys/validate.h"

#include <gtest/gtest.h>

#include <functional>

namespace vorerero::iamsys {
namespace {

using Check = std::function<APIErrorCode(std::string_view, bool)>;

// Each row feeds one text to one validator and names the exact code expected, with 0 for a pass.
// Rows come in pairs around a limit where there is one, such as 64 and 65 bytes for user names, so
// moving a limit by one breaks a row.
TEST(ArgumentChecks, TableOfTexts) {
  const std::string arnPrefix = "arn:aws:iam::vorerero:policy";
  struct Case {
    // Used only in the failure message, to tell which validator a row belongs to.
    const char* check;
    // Holds any validator taking a text and a required flag. The list, marker and page-size checks
    // have other signatures, so they are tested separately below.
    Check fn;
    // Owned by the row, because many texts are built at run time and a string_view to such a
    // temporary would dangle before the loop runs.
    std::string text;
    bool required;
    APIErrorCode code;
  } cases[] = {
      {"user", validateUserNameTypeArgument, "", false, 0},
      {"user", validateUserNameTypeArgument, "", true, 13},
      {"user", validateUserNameTypeArgument, std::string(64, 'u'), true, 0},
      {"user", validateUserNameTypeArgument, std::string(65, 'u'), true, 15},
      {"user", validateUserNameTypeArgument, "a+b=c,d.e@f-g_h", true, 0},
      {"user", validateUserNameTypeArgument, "a b", true, 19},
      {"user", validateUserNameTypeArgument, "\xC3\xA9t\xC3\xA9", true, 19},
      {"group", validateGroupNameTypeArgument, std::string(128, 'g'), true, 0},
      {"group", validateGroupNameTypeArgument, std::string(129, 'g'), true, 16},
      {"arn", validatePolicyArnTypeArgument, std::string(19, 'a'), true, 63},
      {"arn", validatePolicyArnTypeArgument, arnPrefix + "/seg/name", true, 0},
      {"arn", validatePolicyArnTypeArgument, arnPrefix + "/name", true, 0},
      {"arn", validatePolicyArnTypeArgument, "arn:aws:iam::vorerero:user/seg/name", true, 67},
      {"arn", validatePolicyArnTypeArgument, arnPrefix + "//name", true, 67},
      {"key", validateAccessKeyIDTypeArgument, std::string(15, 'A'), true, 11},
      {"key", validateAccessKeyIDTypeArgument, "AAAAAAAA-BBBBBBBB", true, 135},
      {"key", validateAccessKeyIDTypeArgument, " " + std::string(16, 'A'), true, 0},
      {"key", validateAccessKeyIDTypeArgument, std::string(129, 'A'), true, 12},
      // bcrypt reads 72 bytes: longer passwords are refused, not cut.
      {"password", validatePasswordTypeArgument, std::string(72, 'p'), true, 0},
      {"password", validatePasswordTypeArgument, std::string(73, 'p'), true, 70},
      {"password", validatePasswordTypeArgument, "tab\tand \xC3\xBF", true, 0},
      {"password", validatePasswordTypeArgument, "emoji \xF0\x9F\x98\x80", true, 68},
      {"password", validatePasswordTypeArgument, "bad \xFF utf8", true, 68},
      {"new password", validateNewPasswordTypeArgument, std::string(73, 'p'), true, 76},
      {"new password", validateNewPasswordTypeArgument, "\xF0\x9F\x98\x80", true, 74},
      {"old password", validateOldPasswordTypeArgument, std::string(128, 'p'), true, 0},
      {"old password", validateOldPasswordTypeArgument, std::string(129, 'p'), true, 73},
      {"old password", validateOldPasswordTypeArgument, "\xF0\x9F\x98\x80", true, 71},
      {"document", validatePolicyDocumentTypeArgument, std::string(131073, ' '), true, 40},
      {"path", validatePathTypeArgument, "/", true, 0},
      {"path", validatePathTypeArgument, "/a/b/", true, 0},
      {"path", validatePathTypeArgument, "x/", true, 44},
      {"path", validatePathTypeArgument, "/a b/", true, 44},
      {"path", validatePathTypeArgument, "/abc", true, 44},
      {"path", validatePathTypeArgument, "/" + std::string(512, 'a') + "/", true, 43},
      {"prefix", validatePathPrefixTypeArgument, "/abc", true, 0},
      {"prefix", validatePathPrefixTypeArgument, "abc", true, 153},
      {"prefix", validatePathPrefixTypeArgument, "", true, 151},
      {"policy path", validatePolicyPathTypeArgument, "/", true, 0},
      {"policy path", validatePolicyPathTypeArgument, "/a/b/", true, 0},
      {"policy path", validatePolicyPathTypeArgument, "/a//", true, 83},
      {"policy path", validatePolicyPathTypeArgument, "x", true, 83},
      {"version", validatePolicyVersionIDTypeArgument, "v0", true, 150},
      {"version", validatePolicyVersionIDTypeArgument, "v12.abc", true, 0},
      {"version", validatePolicyVersionIDTypeArgument, "V1", true, 150},
      {"version", validatePolicyVersionIDTypeArgument, "xx v3 yy", true, 0},
      {"tag key", validateTagKey, "!!!", true, 147},
      {"tag key", validateTagKey, "abc!", true, 0},
      {"tag key", validateTagKey, "\xC3\xA9", true, 0},
      {"tag key", validateTagKey, std::string(129, 'k'), true, 147},
      {"tag value", validateTagValue, std::string(226, 'v'), true, 0},
      {"tag value", validateTagValue, std::string(227, 'v'), true, 149},
      {"tag value", validateTagValue, "", true, 149},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ carries on after a mismatch, so one run reports every failing row. The text is cut
    // to 40 bytes because one row holds 131073 of them.
    EXPECT_EQ(c.fn(c.text, c.required), c.code) << c.check << " " << c.text.substr(0, 40);
  }
}

// Covers what the table can't hold: the rules about a list as a whole, and the two paging checks.
TEST(ArgumentChecks, ListsAndPages) {
  EXPECT_EQ(validateTagListTypeArgument({}, true), 166);
  // The 51 tags are valid one by one, so only the count can produce 167.
  EXPECT_EQ(validateTagListTypeArgument(std::vector<Tag>(51, Tag{"k", "v"}), true), 167);
  EXPECT_EQ(validateTagListTypeArgument({{}, {"k", "v"}}, true), 0) << "skipped positions are empty entries";
  // An entry with a key but no value is not a skipped position. The key passes, then the empty
  // value is reported as a required one that is missing.
  EXPECT_EQ(validateTagListTypeArgument({{"k", ""}}, true), 149);
  EXPECT_EQ(validateTagKeyListTypeArgument({}, true), 168);
  EXPECT_EQ(validateTagKeyListTypeArgument(std::vector<std::string>(51, "k"), true), 169);
  // The empty key is passed over rather than reported as 147, which validateTagKey would return
  // for it when required.
  EXPECT_EQ(validateTagKeyListTypeArgument({"", "k"}, true), 0);
  // Zero is accepted next to both ends of the range 1 to 1000.
  for (int64_t ok : {0, 1, 1000}) EXPECT_EQ(validateMaxItems(ok), 0) << ok;
  // One value below zero and one just past the upper end, since both sides must give the same
  // code.
  for (int64_t bad : {-5, 1001}) EXPECT_EQ(validateMaxItems(bad), 47) << bad;
  // The longest marker that passes, followed by one a byte longer.
  EXPECT_EQ(validateMarker(std::string(320, 'm')), 0);
  EXPECT_EQ(validateMarker(std::string(321, 'm')), 33);
}

}  // namespace
}  // namespace vorerero::iamsys
