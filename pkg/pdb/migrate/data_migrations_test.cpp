// The migrations that rewrite data, each run on a database seeded at the
// version before it.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>

#include "pkg/pdb/migrate/master_passphrase.h"
#include "pkg/pdb/migrate/migrate_test_fixture.h"
#include "pkg/pdb/transaction.h"
#include "pkg/secrets/storage/cipher.h"

namespace vorerero::pdb::migrate {
namespace {

// Fixed ids let the assertions compare whole strings. This one is the id of the virtual region
// "vr1", which rows seeded for version 7 already carry in their region_id columns.
constexpr const char* kRegion = "11111111-1111-4111-8111-111111111111";
// Id of the active bucket "photos". Before migration 8 the seeded rows name the bucket by text,
// and afterwards they are expected to hold this id.
constexpr const char* kBucket = "55555555-5555-4555-8555-555555555555";

// One simple virtual region on one backend, an active bucket "photos" and
// a retired bucket with a 40-character name.
void SeedTopology(const std::function<void(const std::string&)>& exec) {
  // Rows go in parents first, so that each statement refers only to ids inserted above it. The
  // tests call this at versions 7, 10 and 16, so a column named here must exist at all three.
  exec(std::string("INSERT INTO virtual_regions (id, name, state, restricted, data_shards, parity_shards, "
                   "performance_profile, discard_data_shards, is_default) VALUES ('") +
       kRegion + "', 'vr1', 'active', false, 1, 0, '', false, true)");
  exec(
      "INSERT INTO backends (id, name, state, restricted, endpoint, protocol, project_id, project_name, user_domain, "
      "tenant_domain, trust_id, secrets_storage_id) VALUES ('22222222-2222-4222-8222-222222222222', 'b1', 'active', "
      "false, 'http://127.0.0.1:1', 'awsV4', '', '', '', '', 'trust', 'default')");
  exec(
      "INSERT INTO upstream_regions (id, name, backend_id) VALUES ('33333333-3333-4333-8333-333333333333', "
      "'us-east-1', '22222222-2222-4222-8222-222222222222')");
  // This link is the only seeded path from "vr1" to an upstream region. Migration 8's test relies
  // on it to resolve a shard stored under the virtual region to the upstream region ending in
  // 333333333333.
  exec(std::string("INSERT INTO region_links (id, upstream_region_id, virtual_region_id) VALUES "
                   "('44444444-4444-4444-8444-444444444444', '33333333-3333-4333-8333-333333333333', '") +
       kRegion + "')");
  // The long name exercises truncation: its first 32 bytes are "retired-bucket-with-a-forty-char",
  // so a generated name is those, a hyphen and 16 hex digits, 49 characters in all.
  exec(std::string("INSERT INTO virtual_buckets (id, name, state, virtual_region_id, versioning, caching, "
                   "encryption_enabled) VALUES ('") +
       kBucket + "', 'photos', 'active', '" + kRegion +
       "', 'Disabled', false, false), ('66666666-6666-4666-8666-666666666666', "
       "'retired-bucket-with-a-forty-char-name-xx', 'retired', '" +
       kRegion + "', 'Disabled', false, false)");
}

TEST_F(MigrateTest, Migration8TurnsNamesIntoKeysAndRewritesEveryWriteBackTask) {
  // An Error is true when it holds a failure, so ASSERT_FALSE means that the migration succeeded.
  // Stopping at 7 first is what allows the old columns below to be filled.
  ASSERT_FALSE(MigrateTo(7));
  auto exec = [this](const std::string& sql) { Exec(sql); };
  SeedTopology(exec);
  // Two objects that differ in their tombstone flag, to show how the flag turns into a deletion
  // time.
  Exec(
      "INSERT INTO objects (id, bucket, key, mod_time, version_id, latest, delete_marker, tombstone, size, etag, "
      "storage_class, owner_id) VALUES "
      "('a0000000-0000-4000-8000-000000000001', 'photos', 'a', 1, 'v1', true, false, false, 1, 'e', 'STANDARD', 'o'), "
      "('a0000000-0000-4000-8000-000000000002', 'photos', 'b', 1, 'v1', true, false, true, 1, 'e', 'STANDARD', 'o')");
  // At version 7 bucket_id holds the bucket's name, not an id, despite what the column is called.
  Exec(
      "INSERT INTO segments (id, bucket_id, size, tombstone) VALUES "
      "('b0000000-0000-4000-8000-000000000001', 'photos', 10, false)");
  // One instance carries the text 'WBC' as its region and the other a real region id, so both ways
  // of converting region_id are covered.
  Exec(std::string(
           "INSERT INTO segment_instances (id, segment_id, region_id, config, tombstone) VALUES "
           "('c0000000-0000-4000-8000-000000000001', 'b0000000-0000-4000-8000-000000000001', 'WBC', '{}', false), "
           "('c0000000-0000-4000-8000-000000000002', 'b0000000-0000-4000-8000-000000000001', '") +
       kRegion + "', '{}', false)");
  Exec(std::string(
           "INSERT INTO segment_shards (id, segment_instance_id, region_id, shard_idx, size, backend_bucket, "
           "backend_key) VALUES "
           "('d0000000-0000-4000-8000-000000000001', 'c0000000-0000-4000-8000-000000000001', 'WBC', 0, 10, 'b', 'k'), "
           "('d0000000-0000-4000-8000-000000000002', 'c0000000-0000-4000-8000-000000000002', '") +
       kRegion + "', 0, 10, 'b', 'k')");
  // The bucket of the second upload does not exist. Such an upload is expected to be dropped,
  // whereas an object naming an unknown bucket makes the whole migration fail, as the next test
  // shows.
  Exec(
      "INSERT INTO multipart_uploads (bucket, key, upload_id, initiated, initiator_id, owner_id, storage_class, "
      "upstream_id) VALUES ('photos', 'm', 'u1', now(), '', '', 'STANDARD', 'x'), "
      "('gone', 'm', 'u2', now(), '', '', 'STANDARD', 'x')");
  Exec(
      "INSERT INTO multipart_upload_parts (bucket, key, upload_id, part_number, mod_time, size, upstream_size, etag, "
      "upstream_etag) VALUES ('photos', 'm', 'u1', 1, now(), 5, 5, 'e', 'ue')");
  // 150 waiting or running write-back tasks, more than one page; one in
  // another state and one of another type keep their data.
  Exec(
      "INSERT INTO tasks (id, type_id, runner_id, name, description, state, timeout, data) "
      "SELECT gen_random_uuid(), '8d8465a8-7342-4a38-8c74-ec57d8c8d9cd', '00000000-0000-0000-0000-000000000000', "
      "'Process WBC Segment Instance', '', g % 2, now(), "
      "convert_to('{\"Seq\":' || g || ',\"Bucket\":\"photos\"}', 'UTF8') FROM generate_series(1, 150) g");
  // Each of these rows misses just one condition for rewriting: the first has the write-back type
  // but state 2, the second has state 0 but another type. A migration that tested only one
  // condition would change one of them.
  Exec(
      "INSERT INTO tasks (id, type_id, runner_id, name, description, state, timeout, data) VALUES "
      "(gen_random_uuid(), '8d8465a8-7342-4a38-8c74-ec57d8c8d9cd', '00000000-0000-0000-0000-000000000000', 'x', '', "
      "2, now(), convert_to('{\"Bucket\":\"photos\"}', 'UTF8')), "
      "(gen_random_uuid(), '9bc1e18e-63e5-4c0f-83bd-e7b57d5f2aad', '00000000-0000-0000-0000-000000000000', 'x', '', "
      "0, now(), convert_to('{\"Bucket\":\"photos\"}', 'UTF8'))");

  ASSERT_FALSE(MigrateTo(8));
  EXPECT_EQ(Version(), 8);

  // Cache buckets for every virtual bucket, retired ones included.
  EXPECT_EQ(Scalar("SELECT string_agg(name, ',' ORDER BY name) FROM upstream_buckets"),
            "photos-" + Scalar("SELECT left(md5('WBC'), 16)") + ",retired-bucket-with-a-forty-char-" +
                Scalar("SELECT left(md5('WBC'), 16)"));
  // The region ids are literals because the migration assigns the same ones in any database. The
  // count of 2 covers the active and the retired bucket.
  EXPECT_EQ(Scalar("SELECT count(*) FROM upstream_buckets WHERE state = 'active' AND "
                   "virtual_region_id = '000e8450-3b81-4541-86f0-b1c5a5923912' AND "
                   "upstream_region_id = '000dedfc-15fe-4d43-a799-5fd45ab08bb8'"),
            "2");
  // A tombstone has no time of its own, so "b" gets the fixed deletion time 2020-01-01, while "a"
  // keeps NULL, printed here as a hyphen.
  EXPECT_EQ(Scalar("SELECT string_agg(key || '=' || virtual_bucket_id || '/' || coalesce(deleted_at::text, '-'), ',' "
                   "ORDER BY key) FROM objects"),
            std::string("a=") + kBucket + "/-,b=" + kBucket + "/2020-01-01 00:00:00");
  EXPECT_EQ(Scalar("SELECT virtual_bucket_id::text FROM segments"), kBucket);
  // Ordered by instance id, the 'WBC' row comes first and now has the fixed cache region, while
  // the second keeps the region it was seeded with.
  EXPECT_EQ(Scalar("SELECT string_agg(virtual_region_id::text, ',' ORDER BY id) FROM segment_instances"),
            std::string("000e8450-3b81-4541-86f0-b1c5a5923912,") + kRegion);
  // Shards end up naming upstream regions: the 'WBC' shard gets the cache's one, and the other is
  // resolved from its virtual region through the region link.
  EXPECT_EQ(Scalar("SELECT string_agg(upstream_region_id::text, ',' ORDER BY id) FROM segment_shards"),
            "000dedfc-15fe-4d43-a799-5fd45ab08bb8,33333333-3333-4333-8333-333333333333");
  // Upload "u2" is gone along with its unknown bucket, so the aggregate holds "u1" alone.
  EXPECT_EQ(Scalar("SELECT string_agg(upload_id || '=' || virtual_bucket_id, ',') FROM multipart_uploads"),
            std::string("u1=") + kBucket);
  EXPECT_EQ(Scalar("SELECT virtual_bucket_id::text FROM multipart_upload_parts"), kBucket);

  // All 150 must be rewritten, those past the first page included. The second condition checks
  // that the old "Bucket" key was removed and not merely joined by "BucketID".
  EXPECT_EQ(Scalar("SELECT count(*) FROM tasks WHERE state IN (0, 1) AND type_id = "
                   "'8d8465a8-7342-4a38-8c74-ec57d8c8d9cd' AND convert_from(data, 'UTF8')::jsonb ->> 'BucketID' = '" +
                   std::string(kBucket) + "' AND NOT convert_from(data, 'UTF8')::jsonb ? 'Bucket'"),
            "150");
  // The closing brace in the pattern keeps 17 or 107 from matching, and it also needs "Seq" to
  // come last. The seeded text had "Seq" first, so only a rewritten row fits.
  EXPECT_EQ(Scalar("SELECT convert_from(data, 'UTF8') FROM tasks WHERE convert_from(data, 'UTF8') LIKE '%\"Seq\":7}'"),
            std::string("{\"BucketID\":\"") + kBucket + "\",\"Seq\":7}");
  // The comparison is on the exact text, so the two tasks left out must not even have been parsed
  // and written back in another layout.
  EXPECT_EQ(Scalar("SELECT count(*) FROM tasks WHERE convert_from(data, 'UTF8') = '{\"Bucket\":\"photos\"}'"), "2");
  // to_regclass gives NULL for a relation that does not exist, which Scalar prints as "<null>".
  // The old index must be gone and its replacement present.
  EXPECT_EQ(Scalar("SELECT to_regclass('tasks_timeout')::text"), "<null>");
  EXPECT_EQ(Scalar("SELECT to_regclass('tasks_state_timeout_idx')::text"), "tasks_state_timeout_idx");
}

TEST_F(MigrateTest, Migration8FailsWholeOnAnObjectOfNoActiveBucket) {
  ASSERT_FALSE(MigrateTo(7));
  Exec(
      "INSERT INTO objects (id, bucket, key, mod_time, version_id, latest, delete_marker, tombstone, size, etag, "
      "storage_class, owner_id) VALUES "
      "('a0000000-0000-4000-8000-000000000001', 'nobucket', 'a', 1, 'v1', true, false, false, 1, 'e', 'S', 'o')");
  // Here an error is the expected outcome: the object's bucket name matches no virtual bucket, so
  // there is no id to give it.
  EXPECT_TRUE(MigrateTo(8));
  EXPECT_EQ(Version(), 7);
  // This test seeds no backend, so a count of 0 shows that the failed run left no row behind in
  // that table, in line with the unchanged version.
  EXPECT_EQ(Scalar("SELECT count(*) FROM backends"), "0");
}

TEST_F(MigrateTest, Migration11GivesEveryBucketItsReadCacheBucket) {
  ASSERT_FALSE(MigrateTo(10));
  auto exec = [this](const std::string& sql) { Exec(sql); };
  SeedTopology(exec);
  ASSERT_FALSE(MigrateTo(11));
  // The ids are those of the read cache's regions, distinct from the pair in migration 8's test.
  // Sorting by name puts "photos" first, and the prefixes below depend on that order.
  auto rows = pool_.Query(ctx_,
                          "SELECT name, created_at::text AS created FROM upstream_buckets WHERE state = 'active' AND "
                          "virtual_region_id = '86b72aeb-1c78-4b62-8b13-262f56752ba5' AND "
                          "upstream_region_id = '01334995-83e9-45a0-bdff-79817c8e57e5' ORDER BY name");
  ASSERT_TRUE(rows.has_value());
  // Must stop the test on a mismatch, since the loop below indexes both rows.
  ASSERT_EQ(rows->size(), 2);
  const std::string prefixes[] = {"photos-", "retired-bucket-with-a-forty-char-"};
  for (int i = 0; i < 2; ++i) {
    std::string name = *(*rows)[i].Get<std::string>("name");
    // These names end in random digits, so only their form can be checked: 7 + 16 = 23 characters
    // for "photos-" and 33 + 16 = 49 for the truncated name. A wrong length ends the test before
    // the substring checks.
    ASSERT_EQ(name.size(), prefixes[i].size() + 16) << name;
    EXPECT_EQ(name.substr(0, prefixes[i].size()), prefixes[i]);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", prefixes[i].size()), std::string::npos) << name;
  }
  // Both rows must carry one and the same creation time, as rows filled in by a single migration
  // run.
  EXPECT_EQ((*rows)[0].Get<std::string>("created"), (*rows)[1].Get<std::string>("created"));
}

TEST_F(MigrateTest, Migrations13And16CleanTasksAndFillNewColumns) {
  ASSERT_FALSE(MigrateTo(12));
  Exec("INSERT INTO runners (id, name, heartbeat) VALUES (gen_random_uuid(), 'r', now())");
  // One task in state 0, one in state 1 and two in state 2. The finished check expects the last
  // two to be deleted.
  Exec(
      "INSERT INTO tasks (id, type_id, runner_id, name, description, state, timeout, data) "
      "SELECT gen_random_uuid(), gen_random_uuid(), '00000000-0000-0000-0000-000000000000', 't', '', s, now(), "
      "''::bytea FROM unnest(ARRAY[0, 1, 2, 2]) s");
  ASSERT_FALSE(MigrateTo(16));
  // "0:,1:" is state, colon and an empty request_id for each remaining task. A NULL request_id
  // would make the concatenation NULL and string_agg would skip the row, so this also proves that
  // the column was filled.
  EXPECT_EQ(Scalar("SELECT string_agg(state || ':' || request_id, ',' ORDER BY state) FROM tasks"), "0:,1:");
  // The runner was inserted before the column existed, so its value can only come from the
  // migration.
  EXPECT_EQ(Scalar("SELECT count(*) FROM runners WHERE created_at IS NOT NULL"), "1");
}

// Adds a configuration file on disk to the database fixture. The migration finds it through the
// VORERERO_CONFIG environment variable, which is state of the whole process and must be cleared
// between cases.
class SecretsMigrationTest : public MigrateTest {
 protected:
  // Clears the variable so that a later test in this process does not pick up this one's file.
  // Tests that wrote no file have an empty path and nothing to delete.
  void TearDown() override {
    ::unsetenv("VORERERO_CONFIG");
    if (!config_.empty()) std::remove(config_.c_str());
  }
  // The path depends only on the database name, so a second call in one test overwrites the first
  // file and one removal is enough. The temporary stream closes at the end of its statement, so
  // the text is written before the variable points to it.
  void WriteConfig(const std::string& text) {
    config_ = ::testing::TempDir() + "/vorerero-" + db_.Name() + ".properties";
    std::ofstream(config_) << text;
    ::setenv("VORERERO_CONFIG", config_.c_str(), 1);
  }
  // Path of the file written last, or empty if none was.
  std::string config_;
};

TEST_F(SecretsMigrationTest, PostgresStorageSealsEverySecretPageByPage) {
  ASSERT_FALSE(MigrateTo(11));
  // This storage type is what makes migration 12 require a passphrase and encrypt the stored
  // values.
  Exec("UPDATE gateways SET secrets_storage_type = 'postgres'");
  // Padded keys make text order match numeric order, from 'path/001' to 'path/250'. The first two
  // secrets share a plaintext so that their sealed values can be compared later.
  Exec(
      "INSERT INTO secrets (key, value) SELECT 'path/' || lpad(g::text, 3, '0'), "
      "convert_to(CASE WHEN g <= 2 THEN 'same' ELSE 'plain-' || g END, 'UTF8') FROM generate_series(1, 250) g");

  struct Failure {
    const char* name;
    const char* config;  // nullptr: no configuration file named at all
    Error want;          // empty: any error
  } failures[] = {
      {"no path", nullptr, ErrNoConfigFilePath},
      {"empty passphrase", "dsn = x\nsecrets.postgres.masterPassphrase =\n", ErrMasterPassphraseNotSet},
      {"missing key", "dsn = x\n", ErrMasterPassphraseNotSet},
  };
  // The cases run one after another on the same database, which works only because a failed
  // migration leaves it at version 11.
  for (const auto& f : failures) {
    ::unsetenv("VORERERO_CONFIG");
    if (f.config) WriteConfig(f.config);
    EXPECT_EQ(MigrateTo(12), f.want) << f.name;
    EXPECT_EQ(Version(), 11) << f.name;
    // The two columns are key and value. A higher count would mean that columns added by the
    // failed run had survived it.
    EXPECT_EQ(Scalar("SELECT count(*) FROM information_schema.columns WHERE table_name = 'secrets'"), "2") << f.name;
  }
  ::setenv("VORERERO_CONFIG", "/nonexistent/vorerero.properties", 1);
  // A path that is named but cannot be read must also fail. Only the presence of an error is
  // checked, since its content comes from loading the file.
  EXPECT_TRUE(MigrateTo(12));

  // Replaces the unreadable path in the environment, so the next run starts from version 11 with a
  // usable passphrase.
  WriteConfig("secrets.postgres.masterPassphrase = correct horse\n");
  ASSERT_FALSE(MigrateTo(12));
  // The gateway row stores a check value derived from the passphrase, not the passphrase itself.
  EXPECT_EQ(Scalar("SELECT secrets_storage_hash FROM gateways"),
            secrets::storage::PassphraseCheckValue("correct horse"));
  auto rows = pool_.Query(ctx_, "SELECT key, value, salt FROM secrets ORDER BY key");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 250);
  std::set<std::string> salts;
  for (const Row& r : *rows) {
    std::string key = *r.Get<std::string>("key");
    Bytes value = *r.Get<Bytes>("value"), salt = *r.Get<Bytes>("salt");
    ASSERT_EQ(salt.data.size(), 16u) << key;
    // Collected in a set so that a salt used twice shows up as a size below 250.
    salts.insert(salt.data);
    // Opening needs the passphrase, the secret's own key and its salt, the same three inputs that
    // sealed it. Renaming a row's key without sealing it again would therefore break this step.
    auto plain = secrets::storage::getCipher("correct horse", key, salt.data).Open(value.data);
    ASSERT_TRUE(plain.has_value()) << key;
    // Skips the five characters of "path/" and reads the padded number in decimal, so "path/007"
    // gives 7 and the expected text "plain-7".
    int n = std::stoi(key.substr(5));
    EXPECT_EQ(*plain, n <= 2 ? "same" : "plain-" + std::to_string(n)) << key;
  }
  EXPECT_EQ(salts.size(), 250u);
  // Equal plaintexts must not give equal stored values, or the table would reveal which secrets
  // match.
  EXPECT_NE(Scalar("SELECT value::text FROM secrets WHERE key = 'path/001'"),
            Scalar("SELECT value::text FROM secrets WHERE key = 'path/002'"));
  EXPECT_EQ(Scalar("SELECT count(*) FROM secrets WHERE last_modified IS NOT NULL"), "250");
}

TEST_F(SecretsMigrationTest, OtherStorageKindsNeedNoConfigurationAndKeepSecrets) {
  ASSERT_FALSE(MigrateTo(11));
  Exec("INSERT INTO secrets (key, value) VALUES ('k', 'plain'::bytea)");
  // Gives the '#WBC' backend values that differ from the expected result, so the check below can
  // tell a reset from a row that already looked right.
  Exec("UPDATE backends SET trust_id = 'x', secrets_storage_id = 'vault' WHERE name = '#WBC'");
  // No configuration file is written in this test, so success shows that the passphrase is looked
  // up only when the storage type calls for it.
  ASSERT_FALSE(MigrateTo(12));
  EXPECT_EQ(Scalar("SELECT secrets_storage_hash FROM gateways"), "");
  // The value is still readable plaintext and its salt is empty, not NULL, since a NULL length
  // would turn the whole result into "<null>".
  EXPECT_EQ(Scalar("SELECT convert_from(value, 'UTF8') || '/' || length(salt) FROM secrets"), "plain/0");
  // An empty trust_id, the slash and "default": both columns were reset.
  EXPECT_EQ(Scalar("SELECT trust_id || '/' || secrets_storage_id FROM backends WHERE name = '#WBC'"), "/default");
  // The existing gateway row got an empty hash, yet the column keeps no default, so that value is
  // not supplied silently to rows inserted later.
  EXPECT_EQ(Scalar("SELECT column_default FROM information_schema.columns WHERE table_name = 'gateways' AND "
                   "column_name = 'secrets_storage_hash'"),
            "<null>");
}

TEST_F(MigrateTest, Migration14RewritesEveryPolicyTableAndKeepsOtherForms) {
  ASSERT_FALSE(MigrateTo(13));
  const std::string admin = "a0023058-ddac-4224-8af2-48fab7fac8d7";
  // Mixes an IAM and an S3 resource in one array, so the rewrite has to decide per element and not
  // per statement.
  Exec("INSERT INTO iam_user_policies (user_id, name, policy, size) VALUES ('" + admin +
       "', 'p1', '{\"Statement\":[{\"Effect\":\"Allow\",\"Resource\":[\"arn:aws:iam:::user/alice\","
       "\"arn:aws:s3:::bucket/*\"]}]}', 1)");
  Exec(
      "INSERT INTO iam_managed_policies (id, awsid, arn, name, path, default_version_id, create_date, "
      "next_version_number) VALUES ('e0000000-0000-4000-8000-000000000001', 'ANPA1', 'arn:mp', 'mp', '/', 'v1', "
      "now(), 2)");
  // Here Statement is a single object and Resource a plain string, both allowed in policy
  // documents, so the rewrite cannot assume arrays.
  Exec(
      "INSERT INTO iam_policy_versions (policy_id, version_id, create_date, policy) VALUES "
      "('e0000000-0000-4000-8000-000000000001', 'v1', now(), "
      "'{\"Statement\":{\"Resource\":\"arn:aws:iam:::group/*\"}}')");
  Exec(
      "INSERT INTO iam_groups (id, awsid, arn, name, ci_name, path, create_date) VALUES "
      "('f0000000-0000-4000-8000-000000000001', 'AGPA1', 'arn:g', 'g', 'g', '/', now())");
  Exec(
      "INSERT INTO iam_group_policies (group_id, name, policy, size) VALUES ('f0000000-0000-4000-8000-000000000001', "
      "'gp', '{\"Statement\":[{\"Resource\":\"arn:aws:iam:::user/bob\"}]}', 1)");
  // This statement has no Resource at all and must pass through without gaining one.
  Exec(
      "INSERT INTO iam_bucket_based_policies (bucket, policy) VALUES "
      "('photos', '{\"Statement\":[{\"Effect\":\"Allow\",\"Action\":\"s3:GetObject\"}]}')");

  ASSERT_FALSE(MigrateTo(14));
  // Only the IAM name gets "vorerero" in its empty account field, turning "iam:::user/alice" into
  // "iam::vorerero:user/alice". The S3 name stays as it was.
  EXPECT_EQ(Scalar("SELECT policy->'Statement'->0->'Resource' FROM iam_user_policies"),
            R"(["arn:aws:iam::vorerero:user/alice", "arn:aws:s3:::bucket/*"])");
  // The size remains at the seeded 1 although the policy text has grown, so the migration does not
  // recompute it.
  EXPECT_EQ(Scalar("SELECT size FROM iam_user_policies"), "1");
  EXPECT_EQ(Scalar("SELECT policy->'Statement'->>'Resource' FROM iam_policy_versions"),
            "arn:aws:iam::vorerero:group/*");
  EXPECT_EQ(Scalar("SELECT policy->'Statement'->0->>'Resource' FROM iam_group_policies"),
            "arn:aws:iam::vorerero:user/bob");
  // The text differs from the seeded one only in layout: jsonb stores keys in its own order and
  // prints a space after colons and commas.
  EXPECT_EQ(Scalar("SELECT policy::text FROM iam_bucket_based_policies"),
            R"({"Statement": [{"Action": "s3:GetObject", "Effect": "Allow"}]})");
}

TEST_F(MigrateTest, Migration17RemovesDeletedObjectsAndSchedulesOrphanedSegments) {
  ASSERT_FALSE(MigrateTo(16));
  auto exec = [this](const std::string& sql) { Exec(sql); };
  SeedTopology(exec);
  const std::string vb = kBucket;
  Exec(
      "INSERT INTO objects (id, virtual_bucket_id, key, mod_time, version_id, latest, delete_marker, deleted_at, size, "
      "etag, storage_class, owner_id) VALUES "
      "('a0000000-0000-4000-8000-000000000001', '" +
      vb +
      "', 'live', 1, 'v1', true, false, NULL, 1, 'e', 'S', 'o'), "
      "('a0000000-0000-4000-8000-000000000002', '" +
      vb +
      "', 'd1', 1, 'v1', true, false, now(), 1, 'e', 'S', 'o'), "
      "('a0000000-0000-4000-8000-000000000003', '" +
      vb + "', 'd2', 1, 'v1', true, false, now(), 1, 'e', 'S', 'o')");
  // All three segments start without a tombstone, so any flag seen afterwards was set by the
  // migration.
  Exec(
      "INSERT INTO segments (id, virtual_bucket_id, size, tombstone) VALUES "
      "('b0000000-0000-4000-8000-00000000000a', '" +
      vb +
      "', 1, false), "
      "('b0000000-0000-4000-8000-00000000000b', '" +
      vb +
      "', 1, false), "
      "('b0000000-0000-4000-8000-00000000000c', '" +
      vb + "', 1, false)");
  // A: live and deleted; B: two deleted objects; C: one deleted object.
  Exec(
      "INSERT INTO object_segments (object_id, segment_number, segment_id, start_byte, end_byte) VALUES "
      "('a0000000-0000-4000-8000-000000000001', 0, 'b0000000-0000-4000-8000-00000000000a', 0, 1), "
      "('a0000000-0000-4000-8000-000000000002', 0, 'b0000000-0000-4000-8000-00000000000a', 0, 1), "
      "('a0000000-0000-4000-8000-000000000002', 1, 'b0000000-0000-4000-8000-00000000000b', 1, 2), "
      "('a0000000-0000-4000-8000-000000000003', 0, 'b0000000-0000-4000-8000-00000000000b', 0, 1), "
      "('a0000000-0000-4000-8000-000000000003', 1, 'b0000000-0000-4000-8000-00000000000c', 1, 2)");
  // A waiting task of a type that migration 17 is expected to remove from the table.
  Exec(
      "INSERT INTO tasks (id, type_id, runner_id, name, description, state, timeout, data) VALUES "
      "(gen_random_uuid(), '7e8bd2f8-4e3b-465c-9d4a-c3ac2462d866', '00000000-0000-0000-0000-000000000000', 'old', '', "
      "0, now(), ''::bytea)");

  ASSERT_FALSE(MigrateTo(17));
  EXPECT_EQ(Scalar("SELECT string_agg(key, ',') FROM objects"), "live");
  // Of the five links only the live object's remains; the four belonging to "d1" and "d2" go with
  // their objects.
  EXPECT_EQ(Scalar("SELECT count(*) FROM object_segments"), "1");
  // Segment A survives because the live object still uses it, even though a deleted one did too. B
  // and C have no user left and are marked.
  EXPECT_EQ(Scalar("SELECT string_agg(right(id::text, 1) || '=' || tombstone, ',' ORDER BY id) FROM segments"),
            "a=false,b=true,c=true");
  EXPECT_EQ(Scalar("SELECT count(*) FROM tasks WHERE type_id = '7e8bd2f8-4e3b-465c-9d4a-c3ac2462d866'"), "0");
  // Exactly one task for each orphan: B was used by two deleted objects and must not be scheduled
  // twice. The data is compared as text, so the space after the comma counts, and the final bar is
  // followed by an empty request_id.
  EXPECT_EQ(Scalar("SELECT string_agg(description || '|' || convert_from(data, 'UTF8') || '|' || state || '|' || "
                   "runner_id || '|' || name || '|' || request_id, ',' ORDER BY description) FROM tasks "
                   "WHERE type_id = '9bc1e18e-63e5-4c0f-83bd-e7b57d5f2aad'"),
            "Deleting segment - b0000000-0000-4000-8000-00000000000b|"
            "{\"SegmentID\":\"b0000000-0000-4000-8000-00000000000b\", \"RetryCounter\":0}|0|"
            "00000000-0000-0000-0000-000000000000|Delete Segment|,"
            "Deleting segment - b0000000-0000-4000-8000-00000000000c|"
            "{\"SegmentID\":\"b0000000-0000-4000-8000-00000000000c\", \"RetryCounter\":0}|0|"
            "00000000-0000-0000-0000-000000000000|Delete Segment|");
  EXPECT_EQ(Scalar("SELECT count(*) FROM information_schema.columns WHERE table_name = 'objects' AND "
                   "column_name = 'deleted_at'"),
            "0");

  // Each case breaks one uniqueness rule against the remaining "live" object, which has version v1
  // and is the latest. The first repeats the version without claiming to be latest; the second has
  // a new version but claims it.
  struct Dup {
    const char* name;
    const char* version;
    const char* latest;
  } dups[] = {{"same version", "v1", "false"}, {"second latest", "v2", "true"}};
  for (const auto& d : dups) {
    // The id is random, so the primary key cannot be the cause of the duplicate error.
    auto r = pool_.Exec(ctx_,
                        "INSERT INTO objects (id, virtual_bucket_id, key, mod_time, version_id, latest, delete_marker, "
                        "size, etag, storage_class, owner_id) VALUES ($1, $2, 'live', 2, $3, $4::bool, false, 1, 'e', "
                        "'S', 'o')",
                        UUID::NewRandom(), vb, d.version, d.latest);
    ASSERT_FALSE(r.has_value()) << d.name;
    EXPECT_TRUE(IsErrDuplicateKey(r.error())) << d.name << ": " << r.error().Message();
  }
}

}  // namespace
}  // namespace vorerero::pdb::migrate
