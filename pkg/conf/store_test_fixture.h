// The fixture of the store tests: each test gets its own migrated database,
// copied from a template that the test binary migrates once, and a store
// whose retries do not wait (and count themselves).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "pkg/base/testing/error_matchers.h"
#include "pkg/conf/errors.h"
#include "pkg/conf/postgres_storage.h"
#include "pkg/conf/provider/provider.h"
#include "pkg/pdb/connect.h"
#include "pkg/pdb/dsn.h"
#include "pkg/pdb/testing/recording.h"
#include "pkg/pdb/testing/scoped_database.h"

namespace vorerero::conf::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SCOPED_DATABASE_REQUIRE(database_);
    pdb::Pool main = database_.NewPool(8);
    hook_ = std::make_shared<pdb::testing::RecordingHook>();
    main.AddQueryHook(hook_);
    db_ = pdb::DB(main, pdb::Flavor::kPostgres, database_.NewPool(2));
    store_ = std::make_unique<PostgresStorage>(db_, db_.XPG(), retryPolicy());
  }

  void TearDown() override {
    store_.reset();
    db_.Close();
  }

  // Retries counted and not waited for.
  pdb::RetryPolicy retryPolicy() {
    return pdb::RetryPolicy{[this](const Context&, std::chrono::milliseconds) { ++retries_; }, [] { return 0.0; }};
  }

  // The first column of the first row as an integer; -1 on failure.
  int64_t Count(const std::string& sql) {
    auto row = db_.QueryRow(ctx_, sql);
    if (!row) return -1;
    return row->Get<int64_t>(0).value_or(-1);
  }
  std::string Text(const std::string& sql) {
    auto row = db_.QueryRow(ctx_, sql);
    if (!row) return "<error " + row.error().Message() + ">";
    auto v = row->Get<std::optional<std::string>>(0);
    return v ? v->value_or("<null>") : "<error>";
  }
  void Exec(const std::string& sql) {
    auto r = db_.Exec(ctx_, sql);
    ASSERT_OK(r) << sql;
  }

  // An uncatalogued endpoint: its regions are the user's own.
  static constexpr const char* kUserEndpoint = "http://127.0.0.1:9000";

  // A saved and (unless told otherwise) activated backend, as read back.
  conf::Backend AddBackend(const std::string& name, const std::string& endpoint,
                           const std::map<std::string, std::string>& regions, bool activate = true) {
    conf::Backend b = NewBackend(name, endpoint, "awsV4", regions);
    Error err = store_->AddBackend(ctx_, b);
    EXPECT_OK(err);
    if (activate) {
      err = store_->ActivateBackend(ctx_, name);
      EXPECT_OK(err);
    }
    auto read = store_->BackendByName(ctx_, name);
    EXPECT_OK(read);
    return read ? *read : b;
  }

  Context ctx_ = Context::Background();
  pdb::testing::ScopedDatabase database_{"t_conf_"};
  pdb::DB db_;
  std::shared_ptr<pdb::testing::RecordingHook> hook_;
  std::unique_ptr<PostgresStorage> store_;
  std::atomic<int> retries_{0};
};

}  // namespace vorerero::conf::testing
