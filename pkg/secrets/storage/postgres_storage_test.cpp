// The database secrets storage on a throwaway migrated database: rows in
// the sealed format, upserts, listing, and refusals of rows that do not
// authenticate.
#include "pkg/secrets/storage/postgres_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/base/testing/error_matchers.h"
#include "pkg/pdb/testing/recording.h"
#include "pkg/pdb/testing/scoped_database.h"
#include "pkg/secrets/storage/cipher.h"

namespace vorerero::secrets {
namespace {

// Keeps the bound parameters of every statement.
class ParamsHook final : public pdb::QueryHook {
 public:
  void BeforeQuery(const pdb::QueryEvent& e) override {
    std::lock_guard lock(mu_);
    // A parameter without a value is kept as an empty string, so it still adds to Count.
    for (const pdb::Param& p : e.Params) params_.push_back(p.Value().value_or(""));
  }
  void AfterQuery(const pdb::QueryEvent&) override {}
  size_t Count() const {
    std::lock_guard lock(mu_);
    return params_.size();
  }
  // Looks for a substring, so a secret inside a larger parameter, such as a JSON record, is found
  // too.
  bool Saw(std::string_view text) const {
    std::lock_guard lock(mu_);
    return std::any_of(params_.begin(), params_.end(),
                       [&](const std::string& p) { return p.find(text) != std::string::npos; });
  }

 private:
  mutable std::mutex mu_;  // guards params_
  std::vector<std::string> params_;
};

class PostgresStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SCOPED_DATABASE_REQUIRE(database_);
    db_ = pdb::DB(database_.NewPool(8), pdb::Flavor::kPostgres, pdb::Pool());
    // This overload seals with SealKey::Legacy, which is why tests can open stored rows with
    // getCipher and kPassphrase, with no record or stretch involved.
    store_ = NewPostgresStorage("default", kPassphrase, db_);
  }

  // Runs before the fixture's members are destroyed, so db_ is closed while database_ still
  // exists.
  void TearDown() override { db_.Close(); }

  struct StoredRow {
    std::string value, salt;
    pdb::TimePoint lastModified;
  };
  // The row of key as stored; fails the test when there is none.
  StoredRow Row(const std::string& key) {
    auto row = db_.QueryRow(ctx_, "SELECT value, salt, last_modified FROM secrets WHERE key = $1", key);
    EXPECT_TRUE(row) << key;
    // EXPECT_TRUE does not stop the test, so an empty row is returned rather than reading from a
    // failed result.
    if (!row) return {};
    return {row->Get<pdb::Bytes>(0)->data, row->Get<pdb::Bytes>(1)->data, *row->Get<pdb::TimePoint>(2)};
  }
  // Gives -1 when the query fails, which no expected count can equal.
  int64_t Rows() {
    auto r = db_.QueryRow(ctx_, "SELECT count(*) FROM secrets");
    return r ? r->Get<int64_t>(0).value_or(-1) : -1;
  }
  // Gives nullopt for a failed read as well as a missing row, but EXPECT_OK has then already
  // failed the test, so comparing with nullopt still proves absence.
  std::optional<std::string> Read(const SecretsStorage& s, const std::string& path) {
    auto r = s.Read(ctx_, path);
    EXPECT_OK(r) << path;
    return r ? *r : std::nullopt;
  }

  static constexpr const char* kPassphrase = "correct horse battery staple";
  Context ctx_ = Context::Background();
  pdb::testing::ScopedDatabase database_{"t_secrets_"};
  pdb::DB db_;
  std::shared_ptr<SecretsStorage> store_;
};

TEST_F(PostgresStorageTest, AValueIsSealedUnderItsPathAndAFreshSalt) {
  const std::string value = R"({"secretKey":"wJalrXUtnFEMI"})";
  ASSERT_FALSE(store_->Write(ctx_, "iam/key/AKIA1", value));
  StoredRow first = Row("iam/key/AKIA1");
  // The 16 extra bytes are the tag: this 29-byte value is stored as 45 bytes.
  EXPECT_EQ(first.value.size(), value.size() + 16);
  EXPECT_EQ(first.salt.size(), 16u);
  EXPECT_EQ(first.value.find("wJalr"), std::string::npos);
  // The row opens with the stored format's key and nonce.
  auto opened = storage::getCipher(kPassphrase, "iam/key/AKIA1", first.salt).Open(first.value);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, value);
  EXPECT_EQ(Read(*store_, "iam/key/AKIA1"), value);

  // The same value again: one row, with the second write's salt and bytes.
  ASSERT_FALSE(store_->Write(ctx_, "iam/key/AKIA1", value));
  StoredRow second = Row("iam/key/AKIA1");
  EXPECT_EQ(Rows(), 1);
  // The nonce depends on the path alone, so it is the new salt, through the row key, that makes
  // the second value's bytes differ.
  EXPECT_NE(second.salt, first.salt);
  EXPECT_NE(second.value, first.value);
  // Equality is allowed because two quick writes may get the same clock reading.
  EXPECT_GE(second.lastModified, first.lastModified);
  EXPECT_EQ(Read(*store_, "iam/key/AKIA1"), value);

  ASSERT_FALSE(store_->Write(ctx_, "acme/empty", ""));
  // An empty value is stored as its tag alone and reads back as present and empty, not as absent.
  EXPECT_EQ(Row("acme/empty").value.size(), 16u);
  EXPECT_EQ(Read(*store_, "acme/empty"), "");
}

TEST_F(PostgresStorageTest, MissingRowsReadAsAbsentAndDeleteWithoutError) {
  EXPECT_EQ(Read(*store_, "acme/none"), std::nullopt);
  EXPECT_FALSE(store_->Delete(ctx_, "acme/none"));
  ASSERT_FALSE(store_->Write(ctx_, "acme/one", "x"));
  ASSERT_FALSE(store_->Delete(ctx_, "acme/one"));
  EXPECT_EQ(Read(*store_, "acme/one"), std::nullopt);
  EXPECT_EQ(Rows(), 0);
}

// Another passphrase, an altered row, or a row moved to another key do not
// open; the rows stay as they were.
TEST_F(PostgresStorageTest, RowsThatDoNotAuthenticateAreRefused) {
  ASSERT_FALSE(store_->Write(ctx_, "kms/key/k1", "PEM"));
  // Without a WHERE clause this copies every row, so it must run while k1 is the only one; a
  // second row would insert the key k2 twice.
  ASSERT_TRUE(db_.Exec(ctx_, "INSERT INTO secrets (key, value, salt) SELECT 'kms/key/k2', value, salt FROM secrets"));
  // In PostgreSQL "#" is bitwise XOR, so this flips the lowest bit of the first ciphertext byte:
  // 0x41 would become 0x40.
  ASSERT_TRUE(db_.Exec(ctx_,
                       "INSERT INTO secrets (key, value, salt) SELECT 'kms/key/k3', "
                       "set_byte(value, 0, get_byte(value, 0) # 1), salt FROM secrets WHERE key = 'kms/key/k1'"));
  const StoredRow before = Row("kms/key/k1");
  // Differs from kPassphrase only in the case of its first letter and reads the same table.
  auto other = NewPostgresStorage("default", "Correct horse battery staple", db_);
  struct Case {
    const char* name;
    std::shared_ptr<SecretsStorage> store;
    std::string path;
  } cases[] = {
      {"wrong passphrase", other, "kms/key/k1"},
      {"copied to another key", store_, "kms/key/k2"},
      {"altered byte", store_, "kms/key/k3"},
  };
  // The k2 row has k1's value and salt, so its key is derived correctly, but the nonce comes from
  // the path it is read under and the tag no longer fits.
  for (const auto& c : cases) {
    auto r = c.store->Read(ctx_, c.path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), storage::ErrSecretAuthentication) << c.name;
  }
  EXPECT_EQ(Row("kms/key/k1").value, before.value);
  EXPECT_EQ(Read(*store_, "kms/key/k1"), "PEM");
}

TEST_F(PostgresStorageTest, ListGivesTheNextPathElementsOnce) {
  // "iam/user" is both a key and a prefix of others, so listing "iam" gives "user" and "user/".
  // "iam/userx/f" starts with the same letters but must stay out of the listing of "iam/user".
  for (const char* key : {"iam/user/a", "iam/user/b", "iam/user/c/d", "iam/user/c/e", "iam/userx/f", "iam/user"}) {
    ASSERT_FALSE(store_->Write(ctx_, key, "v"));
  }
  // Pattern characters in a prefix match only themselves.
  for (const char* key :
       {"a_c/1", "a%c/2", "a\\c/3", "a.c/4", "abc/5", "a(c/6", "a[c]/7", "a*c/8", "a{1}/9", "ä+c/10"}) {
    ASSERT_FALSE(store_->Write(ctx_, key, "v"));
  }
  // Each prefix must find its own key alone. Unescaped, "a_c" in the LIKE pattern would also match
  // "abc/5" and "a.c/4", and "a(c" would be an unbalanced group in the regular expression.
  struct Case {
    std::string prefix;
    std::vector<std::string> names;
  } cases[] = {
      {"iam/user", {"a", "b", "c/"}},
      {"iam/user/c", {"d", "e"}},
      {"iam", {"user", "user/", "userx/"}},
      {"iam/none", {}},
      {"a_c", {"1"}},
      {"a%c", {"2"}},
      {"a\\c", {"3"}},
      {"a.c", {"4"}},
      {"a(c", {"6"}},
      {"a[c]", {"7"}},
      {"a*c", {"8"}},
      {"a{1}", {"9"}},
      {"ä+c", {"10"}},
  };
  for (const auto& c : cases) {
    auto names = store_->List(ctx_, c.prefix);
    ASSERT_TRUE(names) << c.prefix << ": " << names.error().Message();
    // The query has no ORDER BY, so names are sorted before they are compared.
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, c.names) << c.prefix;
  }
}

// Concurrent writes of one path leave one row holding one complete write.
TEST_F(PostgresStorageTest, ConcurrentWritesOfOnePathLeaveOneWholeValue) {
  std::set<std::string> written;
  std::vector<std::jthread> writers;
  for (int i = 0; i < 8; ++i) {
    // Only this thread touches the set; each writer has its own copy of i.
    written.insert("value-" + std::to_string(i));
    writers.emplace_back([this, i] {
      for (int n = 0; n < 10; ++n) EXPECT_FALSE(store_->Write(ctx_, "cred/shared", "value-" + std::to_string(i)));
    });
  }
  // Destroying a jthread joins it, so all 80 writes are done before the rows are counted.
  writers.clear();
  EXPECT_EQ(Rows(), 1);
  auto got = Read(*store_, "cred/shared");
  ASSERT_TRUE(got);
  // Which write comes last is not fixed, so any written value will do. That it opens at all shows
  // value and salt came from the same write, as a mixed pair would fail authentication.
  EXPECT_TRUE(written.contains(*got)) << *got;
}

// The typed records over the database: IAM records listed back, and
// nothing but sealed bytes reaches a statement's parameters (the query log
// and the table never see a secret).
TEST_F(PostgresStorageTest, TypedRecordsRoundTripSealed) {
  auto hook = std::make_shared<ParamsHook>();
  // Added before the first write, so that the parameters of the writes below are recorded.
  db_.Main().AddQueryHook(hook);
  ASSERT_FALSE(store_->WriteIAMUser(ctx_, "0b7d1a52-4c41-4e8e-9d5e-3f0a2a1c9b10", R"({"password":"pw-one"})"));
  ASSERT_FALSE(store_->WriteIAMUser(ctx_, "7c3e2f44-1d6b-4f0e-8a9c-5b4d3e2f1a00", R"({"password":"pw-two"})"));
  ASSERT_FALSE(store_->WriteIAMAccessKey(ctx_, "AKIAEXAMPLE", R"({"secret":"sk-three"})"));
  ASSERT_FALSE(store_->WriteKMSCreds(ctx_, "vault", {"role", "sk-four"}));
  // Users are listed as their stored records, whereas ListIAMAccessKeys below gives the key ids.
  auto users = store_->ListIAMUsers(ctx_);
  ASSERT_TRUE(users) << users.error().Message();
  std::sort(users->begin(), users->end());
  EXPECT_EQ(*users, (std::vector<std::string>{R"({"password":"pw-one"})", R"({"password":"pw-two"})"}));
  EXPECT_EQ(store_->ListIAMAccessKeys(ctx_), std::vector<std::string>{"AKIAEXAMPLE"});
  EXPECT_EQ(store_->ReadIAMAccessKey(ctx_, "AKIAEXAMPLE").value(),
            std::optional<std::string>(R"({"secret":"sk-three"})"));
  EXPECT_EQ(store_->ReadKMSCreds(ctx_, "vault"), (std::vector<std::string>{"role", "sk-four"}));
  // Without this, the checks below would also pass on a hook that had recorded nothing.
  ASSERT_GT(hook->Count(), 0);
  for (const char* secret : {"pw-one", "pw-two", "sk-three", "sk-four", kPassphrase}) {
    EXPECT_FALSE(hook->Saw(secret)) << secret;
  }
}

}  // namespace
}  // namespace vorerero::secrets
