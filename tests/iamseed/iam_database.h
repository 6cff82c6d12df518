// A throwaway database copied from the migrated template with the IAM
// service started on it, for the tests of what authenticates through it.
#pragma once

#include <gtest/gtest.h>

#include "pkg/base/testing/error_matchers.h"
#include "pkg/iamsys/service.h"
#include "pkg/pdb/testing/recording.h"
#include "pkg/pdb/testing/scoped_database.h"
#include "tests/pgtest/pgtest.h"

namespace vorerero::iamseed {

class IamDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SCOPED_DATABASE_REQUIRE(database_);
    db_ = pdb::DB(database_.NewPool(4), pdb::Flavor::kPostgres, pdb::Pool());
    iamsys::ResetServiceForTest();
    ASSERT_OK(iamsys::Start(db_, storage_, "default", nullptr));
  }

  void TearDown() override {
    iamsys::ResetServiceForTest();
    db_.Close();
  }

  Context ctx_ = Context::Background();
  pdb::testing::ScopedDatabase database_{"t_iam_"};
  pdb::DB db_;
  std::shared_ptr<secrets::SecretsStorage> storage_ = secrets::NewMemoryStorage();
};

}  // namespace vorerero::iamseed
