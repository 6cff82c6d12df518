// A fresh database and the helpers the migration tests share.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pkg/pdb/migrate/runner.h"
#include "pkg/pdb/testing/recording.h"

namespace vorerero::pdb::migrate {

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PGTEST_REQUIRE(db_);
    pool_ = testing::PoolFor(db_);
  }
  Error MigrateTo(std::optional<int64_t> version) { return RunMigrations(ctx_, pool_, nullptr, Migrations(), version); }
  void Exec(const std::string& sql) {
    auto r = pool_.Exec(ctx_, sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  }
  // The first column of the first row as text ("<null>" / "<error ...>").
  std::string Scalar(const std::string& sql) {
    auto row = pool_.QueryRow(ctx_, sql);
    if (!row) return "<error " + row.error().Message() + ">";
    auto v = row->Get<std::optional<std::string>>(0);
    if (!v) return "<error " + v.error().Message() + ">";
    return v->value_or("<null>");
  }
  int64_t Version() { return CurrentVersion(ctx_, pool_).value_or(-1); }

  pgtest::TestDatabase db_{"pdb_migrate"};
  Pool pool_;
  Context ctx_ = Context::Background();
};

}  // namespace vorerero::pdb::migrate
