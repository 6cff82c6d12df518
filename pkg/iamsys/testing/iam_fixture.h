// The fixture of the IAM service's database tests: a migrated database of
// its own per test, the IAM service started on it with an in-memory secrets
// storage registered as "default", and a log that records every entry.
#pragma once

#include <gtest/gtest.h>

#include "pkg/base/testing/error_matchers.h"
#include "pkg/iamsys/operations.h"
#include "pkg/iamsys/service.h"
#include "pkg/pdb/testing/recording.h"
#include "pkg/pdb/testing/scoped_database.h"
#include "pkg/secrets/storage/secrets.h"

namespace vorerero::iamsys::testing {

inline constexpr std::string_view kAllowAllS3 =
    R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":["s3:*"],"Resource":["arn:aws:s3:::*"]}]})";
inline constexpr std::string_view kAllowAllIAM =
    R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":["iam:*"],"Resource":["arn:aws:iam::vorerero:*"]}]})";

class IAMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SCOPED_DATABASE_REQUIRE(database_);
    db_ = pdb::DB(database_.NewPool(4), pdb::Flavor::kPostgres, pdb::Pool());
    db_.Main().AddQueryHook(hook_);
    secrets::ResetStoragesForTest();
    ASSERT_OK(secrets::AddStorage(*storage_));
    ResetServiceForTest();
    ASSERT_OK(Start(db_, storage_, "default", log_));
  }

  void TearDown() override {
    ResetServiceForTest();
    secrets::ResetStoragesForTest();
    db_.Close();
  }

  int64_t Count(const std::string& sql) {
    auto r = db_.QueryRow(ctx_, sql);
    return r ? r->Get<int64_t>(0).value_or(-1) : -1;
  }

  // Entries of the log with this message.
  std::vector<pdb::testing::LogEntry> Logged(std::string_view message) const {
    std::vector<pdb::testing::LogEntry> out;
    for (auto& e : log_->Entries()) {
      if (e.Message == message) out.push_back(e);
    }
    return out;
  }
  static std::string Field(const pdb::testing::LogEntry& e, std::string_view key) {
    for (const auto& f : e.Fields) {
      if (f.Key == key) return std::get<std::string>(f.Val);
    }
    return "<absent>";
  }

  // A user made by the administrator, with inline policies of these
  // documents, and one access key.
  struct User {
    std::string Name;
    std::string KeyID;
    std::string Secret;
    AuthParams Auth() const { return {.AccessKeyID = KeyID}; }
  };
  User MakeUser(const std::string& name, const std::vector<std::string_view>& policies = {}, bool key = true) {
    User u{name, "", ""};
    auto made = CreateUser(ctx_, admin_, "/", "", {}, name);
    EXPECT_EQ(made.Code, 0) << name;
    int i = 0;
    for (auto doc : policies) {
      EXPECT_EQ(PutUserPolicy(ctx_, admin_, std::string(doc), "p" + std::to_string(i++), name), 0) << doc;
    }
    if (key) {
      auto k = CreateAccessKey(ctx_, admin_, name);
      EXPECT_EQ(k.Code, 0);
      if (k.Output) {
        u.KeyID = k.Output->AccessKeyID;
        u.Secret = k.Output->SecretAccessKey;
      }
    }
    return u;
  }

  Context ctx_ = Context::Background();
  pdb::testing::ScopedDatabase database_{"t_iam_"};
  pdb::DB db_;
  std::shared_ptr<pdb::testing::RecordingLogger> log_ = std::make_shared<pdb::testing::RecordingLogger>();
  std::shared_ptr<pdb::testing::RecordingHook> hook_ = std::make_shared<pdb::testing::RecordingHook>();
  std::shared_ptr<secrets::SecretsStorage> storage_ = secrets::NewMemoryStorage();
  const AuthParams admin_{.UserName = "admin"};
};

}  // namespace vorerero::iamsys::testing
