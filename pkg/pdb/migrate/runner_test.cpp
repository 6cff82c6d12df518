/*
 * Checks the runner against a live database, and two helper functions without one. The MigrateTest
 * cases run hand-made lists or part of the built-in one, then read the recorded version and look
 * tables up with to_regclass, where "<null>" means the table is absent. The last two cases record
 * the statements sent, since the choice made for each kind of server shows there. An Error is true
 * on failure, so EXPECT_FALSE on a run means it succeeded.
 */
#include <atomic>

#include "pkg/pdb/migrate/generate_bucket_name.h"
#include "pkg/pdb/migrate/migrate_test_fixture.h"
#include "pkg/pdb/migrate/update_resource_arn.h"

namespace vorerero::pdb::migrate {
namespace {

TEST_F(MigrateTest, FailingMigrationRollsBackWholeAndEarlierOnesStay) {
  const Error broken = errors::New("broken step");
  // Given as 2, 1, 5 to show that the runner sorts by version and accepts gaps.
  std::vector<Migration> list = {
      {2, "second", [&](Tx& tx) { return ExecAll(tx, {"CREATE TABLE b (id INT)"}); }, {}},
      {1, "first", [](Tx& tx) { return ExecAll(tx, {"CREATE TABLE a (id INT)"}); }, {}},
      {5,
       "fails",
       [&](Tx& tx) {
         // The table is created before the failure, so the rollback has something to undo.
         if (Error e = ExecAll(tx, {"CREATE TABLE c (id INT)"})) return e;
         return broken;
       },
       {}},
  };
  EXPECT_EQ(RunMigrations(ctx_, pool_, nullptr, list), broken);
  EXPECT_EQ(Version(), 2);
  EXPECT_EQ(Scalar("SELECT to_regclass('a')::text"), "a");
  EXPECT_EQ(Scalar("SELECT to_regclass('b')::text"), "b");
  EXPECT_EQ(Scalar("SELECT to_regclass('c')::text"), "<null>");

  // Fixed, the next run resumes with the failing migration only.
  list[2].Up = [](Tx& tx) { return ExecAll(tx, {"CREATE TABLE c (id INT)"}); };
  auto log = std::make_shared<testing::RecordingLogger>();
  // The first run sorted pointers and left list alone, so index 2 is still version 5. Versions 1
  // and 2 are recorded and skipped; creating a or b again would fail.
  EXPECT_FALSE(RunMigrations(ctx_, pool_, log, list));
  EXPECT_EQ(Version(), 5);
  auto entries = log->Entries();
  // One entry only: the version table is there from the first run, so "initialized the database"
  // is not logged.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Message, "migrated the database");
  // The fields come as oldVersion, then newVersion.
  EXPECT_EQ(entries[0].Fields[0].Val, LogValue(int64_t{2}));
  EXPECT_EQ(entries[0].Fields[1].Val, LogValue(int64_t{5}));
}

TEST_F(MigrateTest, DuplicateVersionsAreRefused) {
  std::atomic<int> ran{0};
  Step up = [&](Tx&) {
    ++ran;
    return Error();
  };
  std::vector<Migration> list = {{3, "a", up, {}}, {3, "b", up, {}}};
  EXPECT_EQ(RunMigrations(ctx_, pool_, nullptr, list).Message(), "multiple migrations with version=3");
  // The refusal comes before any step is run.
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(MigrateTest, UpToStopsAtTheGivenVersion) {
  ASSERT_FALSE(MigrateTo(7));
  // The bound is inclusive: 7 itself is applied and 8 is not.
  EXPECT_EQ(Version(), 7);
  EXPECT_EQ(Scalar("SELECT to_regclass('gateways')::text"), "gateways");
  EXPECT_EQ(Scalar("SELECT to_regclass('iam_users')::text"), "<null>");
  ASSERT_FALSE(MigrateTo(std::nullopt));
  EXPECT_EQ(Version(), 24);
}

TEST(UpdateResourceARNTest, RewritesIAMResourcesAndLeavesTheRest) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
    bool changed;
  } cases[] = {
      {"list", R"({"Statement":[{"Resource":["arn:aws:iam:::user/alice","arn:aws:s3:::bucket/*"]}]})",
       R"({"Statement":[{"Resource":["arn:aws:iam::vorerero:user/alice","arn:aws:s3:::bucket/*"]}]})", true},
      {"string resource", R"({"Statement":[{"Resource":"arn:aws:iam:::group/g"}]})",
       R"({"Statement":[{"Resource":"arn:aws:iam::vorerero:group/g"}]})", true},
      {"single statement", R"({"Statement":{"Effect":"Allow","Resource":["arn:aws:iam:::user/*"]}})",
       R"({"Statement":{"Effect":"Allow","Resource":["arn:aws:iam::vorerero:user/*"]}})", true},
      {"no resource", R"({"Statement":[{"Action":"s3:*"}]})", R"({"Statement":[{"Action":"s3:*"}]})", false},
      {"no statement", R"({"Version":"2012-10-17"})", R"({"Version":"2012-10-17"})", false},
      {"odd items kept", R"({"Statement":[7,{"Resource":[1,"arn:aws:iam:::x"]}]})",
       R"({"Statement":[7,{"Resource":[1,"arn:aws:iam::vorerero:x"]}]})", true},
      {"already rewritten", R"({"Statement":[{"Resource":["arn:aws:iam::vorerero:user/a"]}]})",
       R"({"Statement":[{"Resource":["arn:aws:iam::vorerero:user/a"]}]})", false},
  };
  for (const auto& c : cases) {
    auto doc = nlohmann::json::parse(c.in);
    // The call edits doc in place, so it has to come before the comparison. Parsed values are
    // compared, so spacing and key order do not count.
    EXPECT_EQ(updateResourceARN(doc), c.changed) << c.name;
    EXPECT_EQ(doc, nlohmann::json::parse(c.want)) << c.name;
  }
}

TEST(GenerateBucketNameTest, PrefixHyphenAndRandomHex) {
  const std::string long_name(40, 'n');
  std::string a = generateBucketName(long_name), b = generateBucketName(long_name);
  // A name of 40 letters is cut to 32, then come the hyphen and 16 hex digits: 49 in all.
  EXPECT_EQ(a.size(), 32u + 1 + 16);
  EXPECT_EQ(a.substr(0, 33), std::string(32, 'n') + "-");
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 33), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(generateBucketName("short").substr(0, 6), "short-");
  // A dot that the cut leaves last would stand next to the hyphen.
  const std::string dotted = std::string(30, 'd') + "..x";
  // The 33 characters are cut to 32, which leaves 30 letters and two dots; both dots go, so the
  // hyphen sits at index 30.
  EXPECT_EQ(generateBucketName(dotted).substr(0, 31), std::string(30, 'd') + "-");
}

}  // namespace
}  // namespace vorerero::pdb::migrate

namespace vorerero::pdb::migrate {
namespace {

// On CockroachDB the object indexes carry STORING lists (which PostgreSQL
// refuses) and the runner takes no advisory lock; a table in crdb_internal
// makes a PostgreSQL database look like one, so the statements sent show it.
TEST_F(MigrateTest, CockroachDBGetsStoringListsAndNoAdvisoryLock) {
  Exec("CREATE SCHEMA crdb_internal");
  Exec("CREATE TABLE crdb_internal.marker (id INT)");
  auto hook = std::make_shared<testing::RecordingHook>();
  pool_.AddQueryHook(hook);
  // Failure is expected here, because PostgreSQL rejects STORING. The hook still has the
  // statement.
  EXPECT_TRUE(MigrateTo(1));
  auto q = hook->Queries();
  auto sent = [&](std::string_view text) { return std::find(q.begin(), q.end(), text) != q.end(); };
  EXPECT_TRUE(
      sent("CREATE UNIQUE INDEX ON objects (bucket, key, mod_time DESC) STORING (version_id, latest, "
           "delete_marker, tombstone, size, etag, storage_class, owner_id)"));
  EXPECT_FALSE(sent("SELECT pg_advisory_lock($1)"));
  // The failed step left no version row behind.
  EXPECT_EQ(Version(), 0);
}

TEST_F(MigrateTest, PostgresGetsPlainIndexesUnderTheAdvisoryLock) {
  auto hook = std::make_shared<testing::RecordingHook>();
  pool_.AddQueryHook(hook);
  ASSERT_FALSE(MigrateTo(1));
  auto q = hook->Queries();
  auto sent = [&](std::string_view text) { return std::find(q.begin(), q.end(), text) != q.end(); };
  EXPECT_TRUE(sent("CREATE UNIQUE INDEX ON objects (bucket, key, mod_time DESC)"));
  EXPECT_TRUE(sent("CREATE INDEX ON objects (bucket, latest, delete_marker, key, mod_time DESC)"));
  EXPECT_TRUE(sent("SELECT pg_advisory_lock($1)"));
  // Sent by the guard in RunMigrations before it returns.
  EXPECT_TRUE(sent("SELECT pg_advisory_unlock($1)"));
  EXPECT_TRUE(sent("LOCK TABLE public.vorerero_migrations"));
}

}  // namespace
}  // namespace vorerero::pdb::migrate
