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

#include "pkg/base/encoding.h"
#include "pkg/base/random.h"
#include "pkg/conf/errors.h"
#include "pkg/conf/postgres_storage.h"
#include "pkg/conf/provider/provider.h"
#include "pkg/pdb/connect.h"
#include "pkg/pdb/dsn.h"
#include "pkg/pdb/testing/migrated_template.h"
#include "pkg/pdb/testing/recording.h"

namespace vorerero::conf::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const pdb::testing::MigratedTemplate& tmpl = pdb::testing::MigratedTemplate::Get();
    PGTEST_REQUIRE(tmpl.db());
    ASSERT_EQ(tmpl.error(), "");
    name_ = "t_conf_" + encoding::HexEncode(random::Bytes(6));
    server_ = poolFor(pdb::testing::URLWithDatabase(tmpl.db(), "postgres"), 1);
    auto created =
        server_.Exec(ctx_, "CREATE DATABASE " + name_ + " TEMPLATE " + tmpl.db().Name() + " STRATEGY FILE_COPY");
    ASSERT_TRUE(created) << created.error().Message();
    pdb::Pool main = poolFor(pdb::testing::URLWithDatabase(tmpl.db(), name_), 8);
    hook_ = std::make_shared<pdb::testing::RecordingHook>();
    main.AddQueryHook(hook_);
    db_ = pdb::DB(main, pdb::Flavor::kPostgres, poolFor(pdb::testing::URLWithDatabase(tmpl.db(), name_), 2));
    store_ = std::make_unique<PostgresStorage>(db_, db_.XPG(), retryPolicy());
  }

  void TearDown() override {
    store_.reset();
    db_.Close();
    if (!name_.empty()) (void)server_.Exec(ctx_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }

  // Retries counted and not waited for.
  pdb::RetryPolicy retryPolicy() {
    return pdb::RetryPolicy{[this](const Context&, std::chrono::milliseconds) { ++retries_; }, [] { return 0.0; }};
  }

  static pdb::Pool poolFor(const std::string& url, int max_conns) { return pdb::testing::PoolForURL(url, max_conns); }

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
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  // An uncatalogued endpoint: its regions are the user's own.
  static constexpr const char* kUserEndpoint = "http://127.0.0.1:9000";

  // A saved and (unless told otherwise) activated backend, as read back.
  conf::Backend AddBackend(const std::string& name, const std::string& endpoint,
                           const std::map<std::string, std::string>& regions, bool activate = true) {
    conf::Backend b = NewBackend(name, endpoint, "awsV4", regions);
    Error err = store_->AddBackend(ctx_, b);
    EXPECT_FALSE(err) << err.Message();
    if (activate) {
      err = store_->ActivateBackend(ctx_, name);
      EXPECT_FALSE(err) << err.Message();
    }
    auto read = store_->BackendByName(ctx_, name);
    EXPECT_TRUE(read) << read.error().Message();
    return read ? *read : b;
  }

  Context ctx_ = Context::Background();
  std::string name_;
  pdb::Pool server_;
  pdb::DB db_;
  std::shared_ptr<pdb::testing::RecordingHook> hook_;
  std::unique_ptr<PostgresStorage> store_;
  std::atomic<int> retries_{0};
};

}  // namespace vorerero::conf::testing
