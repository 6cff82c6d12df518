#include "pkg/pdb/dsn.h"

#include <gtest/gtest.h>

namespace vorerero::pdb {
namespace {

TEST(DSNTest, ParsesTheAcceptedForms) {
  auto d = ParseDSN("postgresql://alice:p%40ss:w@db.example:54320/vorerero?sslmode=disable&application_name=gw&connect_timeout=7");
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

}  // namespace
}  // namespace vorerero::pdb
