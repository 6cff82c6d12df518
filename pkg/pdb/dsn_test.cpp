#include "pkg/pdb/dsn.h"

#include <gtest/gtest.h>

namespace vorerero::pdb {
namespace {

TEST(DSNTest, ParsesTheAcceptedForms) {
  auto d = ParseDSN(
      "postgresql://alice:p%40ss:w@db.example:54320/vorerero?sslmode=disable&application_name=gw&connect_timeout=7");
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->User, "alice");
  EXPECT_EQ(d->Password, "p@ss:w");
  EXPECT_EQ(d->Host, "db.example");
  EXPECT_EQ(d->Port, 54320);
  EXPECT_EQ(d->Database, "vorerero");
  EXPECT_FALSE(d->TLS);
  EXPECT_EQ(d->ApplicationName, "gw");
  EXPECT_EQ(d->ConnectTimeoutSeconds, 7);

  auto defaults = ParseDSN("postgres://h/db");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->User, "postgres");
  EXPECT_EQ(defaults->Port, 5432);
  EXPECT_TRUE(defaults->TLS);

  for (const char* mode : {"allow", "prefer", "require"}) {
    auto t = ParseDSN(std::string("postgres://h/db?sslmode=") + mode);
    ASSERT_TRUE(t.has_value()) << mode;
    EXPECT_TRUE(t->TLS) << mode;
  }
}

TEST(DSNTest, RefusesWhatItDoesNotSupport) {
  const char* bad[] = {
      "mysql://h/db",
      "h/db",
      "postgres://h",
      "postgres://h/",
      "postgres://h:notaport/db",
      "postgres://h:70000/db",
      "postgres://h/db?sslmode=verify-full",
      "postgres://h/db?search_path=x",
      "postgres://h/db?connect_timeout=soon",
      "postgres://u%zz@h/db",
  };
  for (const char* url : bad) EXPECT_FALSE(ParseDSN(url).has_value()) << url;
}

// Whatever the mistake, and wherever a password with URL delimiters in it
// ends up after the split, no message shows a piece of it. Each password
// puts the marker into the text that the failing check looks at.
TEST(DSNTest, MessagesNeverShowThePassword) {
  const std::string marker = "QZ9xW";
  struct Case {
    std::string scheme, password, after;
  } cases[] = {
      {"postgres", "QZ9/xW", "h/db"},  // '/' ends the authority early: port
      {"postgres", "QZ9xW://x", "h/db"},
      {"postgres", "QZ%9xW", "h/db"},             // bad escape in the password
      {"postgres", "1/9%9xW", "h/db"},            // ... in what is taken for the database
      {"postgres", "1/x?sslmode=QZ9xW", "h/db"},  // '?' ends it: option values
      {"postgres", "1/x?connect_timeout=QZ9xW", "h/db"},
      {"postgres", "1/x?application_name=%9xW", "h/db"},
      {"postgres", "1/x?QZ9xW=1", "h/db"},
      {"postgres", "QZ9xW", "h:99999/db"},
      {"postgres", "QZ9xW", "h/"},
      {"postgres", "QZ9xW", "h/db?sslmode=verify-full"},
      {"postgres", "QZ9xW", "h/db?connect_timeout=-1"},
      {"postgres", "QZ9xW", "h/%zz"},
      {"mysql", "QZ9xW", "h/db"},
      {"", "QZ9xW", "h/db"},
      {"", "QZ9xW", "h://db"},  // what precedes "://" is no scheme here
  };
  for (const auto& c : cases) {
    std::string url = (c.scheme.empty() ? "" : c.scheme + "://") + "u:" + c.password + "@" + c.after;
    auto d = ParseDSN(url);
    ASSERT_FALSE(d.has_value()) << url;
    const std::string msg = d.error().Message();
    bool shown = false;
    for (size_t n = 2; n <= marker.size(); ++n) {
      for (size_t i = 0; i + n <= marker.size(); ++i)
        shown = shown || msg.find(marker.substr(i, n)) != std::string::npos;
    }
    EXPECT_FALSE(shown) << url << " -> " << msg;
    EXPECT_EQ(msg.find(c.password), std::string::npos) << url << " -> " << msg;
  }
}

// Without a user part nothing can be a password, and the offending text helps.
TEST(DSNTest, MessagesShowTheOffendingTextOutsideTheUserPart) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"mysql://u:pw@h/db", "pdb: invalid scheme: mysql"},
      {"postgres://h:port/db", "pdb: invalid port \"port\""},
      {"postgres://h/db?sslmode=verify-full", "pdb: sslmode 'verify-full' is not supported"},
      {"postgres://h/db?connect_timeout=soon", "pdb: invalid connect_timeout \"soon\""},
      {"postgres://h/d%zz", "pdb: invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDSN(c.url);
    ASSERT_FALSE(d.has_value()) << c.url;
    EXPECT_EQ(d.error().Message(), c.want) << c.url;
  }
}

}  // namespace
}  // namespace vorerero::pdb
