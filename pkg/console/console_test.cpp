/*
 * Checks the console output byte for byte by pointing both streams at temporary files and reading
 * them back. A fixture test calls use first; TearDown puts stdout and stderr back before it closes
 * the files, so that no later print reaches a closed stream.
 */
#include "pkg/console/console.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace vorerero::console {
namespace {

std::string contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[256];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  return s;
}

class ConsoleTest : public ::testing::Test {
 protected:
  void use(bool terminal) {
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    SetStreamsForTest(out_, terminal, err_, terminal);
  }
  void TearDown() override {
    SetStreamsForTest(stdout, false, stderr, false);
    std::fclose(out_);
    std::fclose(err_);
  }
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
};

TEST_F(ConsoleTest, TagsPrefixesAndStreams) {
  use(false);
  const std::string p = ProgramName();
  Infof("{} up", 3);
  // Without values Infof prints nothing, while Printf below prints its text regardless.
  Infof("no values");
  Printf("no values\n");
  Errorln("bad", 7);
  // Error adds no newline and sets a blank only between neighbours that are both no strings, hence
  // "a1 2b".
  Error("a", 1, 2, "b");
  Println("x", 1);
  EXPECT_EQ(contents(out_), p + ": 3 upno values\nx 1\n");
  EXPECT_EQ(contents(err_), p + ": <ERROR> bad 7\n" + p + ": <ERROR> a1 2b");
}

TEST_F(ConsoleTest, ColoursOnlyOnATerminal) {
  use(true);
  Infoln("hi");
  Printf("{}", "plain");
  // The newline of Infoln falls inside the colour; "Print" has no codes, so "plain" follows bare.
  std::string want = "\x1b[32;1m" + ProgramName() + ": hi\n\x1b[0mplain";
  EXPECT_EQ(contents(out_), want);
}

TEST(ConsoleThemes, Codes) {
  EXPECT_EQ(ThemeCodes("Debug"), (std::vector<int>{37, 2, 3}));
  EXPECT_EQ(ThemeCodes("Fatal"), (std::vector<int>{31, 3, 1}));
  EXPECT_EQ(ThemeCodes("PrintB"), (std::vector<int>{34, 1}));
  EXPECT_TRUE(ThemeCodes("Print").empty());
}

TEST(ConsoleFatal, ExitsWithStatusOne) { EXPECT_EXIT(Fatalln("gone"), ::testing::ExitedWithCode(1), "<ERROR> gone"); }

}  // namespace
}  // namespace vorerero::console
