/*
 * Checks the option scan against a table of argument lists, then the precedence between option and
 * environment variable. The second test changes the process's own environment, so its steps depend
 * on their order: the variable is set before the first call and removed before the last.
 */
#include "pkg/properties/config_file.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vorerero::properties {
namespace {

TEST(ConfigFileTest, FindsTheOptionAmongOthers) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {{"--listen", ":9000"}, std::nullopt},
      {{"-c", "a.properties"}, "a.properties"},
      {{"--c=b.properties"}, "b.properties"},
      {{"--conf", "c.properties", "--listen", ":1"}, "c.properties"},
      {{"-conf=d.properties"}, "d.properties"},
      {{"--config", "x", "--cc=y"}, std::nullopt},
      {{"--conf"}, ""},
      {{"--", "--conf", "e"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ConfigFlag(c.args), c.want) << (c.args.empty() ? "" : c.args[0]);
}

TEST(ConfigFileTest, OptionWinsOverEnvironmentAndPathIsTrimmed) {
  ::setenv("VORERERO_CONFIG", "  env.properties ", 1);
  std::vector<std::string> none;
  EXPECT_EQ(ConfigFilePath(none), "env.properties");
  // The variable is still set here, so the result shows the option being preferred.
  std::vector<std::string> flag = {"-c", " flag.properties "};
  EXPECT_EQ(ConfigFilePath(flag), "flag.properties");
  ::unsetenv("VORERERO_CONFIG");
  EXPECT_EQ(ConfigFilePath(none), "");
}

}  // namespace
}  // namespace vorerero::properties
