/*
 * Pins down the exact text of the fatal-error printer, with and without terminal codes, and its
 * exit status.
 */
#include "cmd/logger/fatal.h"

#include <gtest/gtest.h>

namespace vorerero::logger {
namespace {

TEST(FatalText, Forms) {
  Error e = errors::New("disk gone");
  EXPECT_EQ(fatalText(e, "", {}), "disk gone");
  EXPECT_EQ(fatalText(e, "cannot start", {}), "cannot start, err: disk gone");
  EXPECT_EQ(fatalText(e, "cannot start", {"a", "b"}), "cannot start, err: disk gone, data: [a b]");
}

TEST(PrettyFatalText, LabelsAndLines) {
  struct Case {
    std::string text;
    bool terminal;
    std::string want;
  };
  // In the third case the empty line ends the output, so "three" is not printed. The terminal case
  // expects save, label, restore and move on both lines.
  std::vector<Case> cases = {
      {"one", false, "ERROR one\n"},
      {"one\ntwo", false, "ERROR one\n      two\n"},
      {"one\n\nthree", false, "ERROR one\n"},
      {"one\ntwo", true,
       "\x1b"
       "7\x1b[1;97;41mERROR\x1b[0m \x1b"
       "8\x1b[6Cone\n"
       "\x1b"
       "7\x1b[41m     \x1b[0m \x1b"
       "8\x1b[6Ctwo\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(prettyFatalText(c.text, c.terminal), c.want) << c.text;
}

// fatal does not return, so it runs in a child process whose status is checked.
TEST(Fatal, ExitsWithStatusOne) { EXPECT_EXIT(fatal(errors::New("x"), ""), ::testing::ExitedWithCode(1), ""); }

}  // namespace
}  // namespace vorerero::logger
