// A throwaway database copied from the migrated template with the IAM
// service started on it, for the tests of what authenticates through it.
#pragma once

#include <gtest/gtest.h>

#include "pkg/base/encoding.h"
#include "pkg/base/random.h"
#include "pkg/iamsys/service.h"
#include "pkg/pdb/testing/migrated_template.h"
#include "pkg/pdb/testing/recording.h"
#include "tests/pgtest/pgtest.h"

namespace vorerero::iamseed {

class IamDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const pdb::testing::MigratedTemplate& tmpl = pdb::testing::MigratedTemplate::Get();
    PGTEST_REQUIRE(tmpl.db());
    ASSERT_EQ(tmpl.error(), "");
    name_ = "t_iam_" + encoding::HexEncode(random::Bytes(6));
    server_ = pdb::testing::PoolForURL(pdb::testing::URLWithDatabase(tmpl.db(), "postgres"), 1);
    auto created =
        server_.Exec(ctx_, "CREATE DATABASE " + name_ + " TEMPLATE " + tmpl.db().Name() + " STRATEGY FILE_COPY");
    ASSERT_TRUE(created) << created.error().Message();
    db_ = pdb::DB(pdb::testing::PoolForURL(pdb::testing::URLWithDatabase(tmpl.db(), name_), 4), pdb::Flavor::kPostgres,
                  pdb::Pool());
    iamsys::ResetServiceForTest();
    ASSERT_FALSE(iamsys::Start(db_, storage_, "default", nullptr));
  }

  void TearDown() override {
    iamsys::ResetServiceForTest();
    db_.Close();
    if (!name_.empty()) (void)server_.Exec(ctx_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }

  Context ctx_ = Context::Background();
  std::string name_;
  pdb::Pool server_;
  pdb::DB db_;
  std::shared_ptr<secrets::SecretsStorage> storage_ = secrets::NewMemoryStorage();
};

}  // namespace vorerero::iamseed
