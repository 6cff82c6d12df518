/*
 * Creates the tables for users, groups, policies, access keys and login profiles, then inserts one
 * built-in user named admin. Tables come before those that refer to them: users and groups first,
 * then what hangs on them, and managed policies before their versions and attachments. The admin
 * row is written last, into the empty iam_users table, with a fixed id and a random awsid.
 */
#include "pkg/base/encoding.h"
#include "pkg/base/random.h"
#include "pkg/pdb/migrate/all.h"

namespace vorerero::pdb::migrate {

namespace {

// Fixed, so the admin user has the same id on every database, while its awsid differs from one to
// the next.
constexpr std::string_view kAdminID = "a0023058-ddac-4224-8af2-48fab7fac8d7";
// Stored as the user's path and also built into its ARN, so both change together. It starts and
// ends with a slash, which the ARN below depends on for its separators.
constexpr std::string_view kAdminPath = "/adminstrators/";

Error Up(Tx& tx) {
  // The foreign keys use ON DELETE RESTRICT: a user, group or managed policy can't be deleted
  // while rows still refer to it, so its keys, policies, memberships and attachments must be
  // removed first. The primary keys set how many rows are allowed: iam_permissions_boundary is
  // keyed by user alone, giving at most one boundary each, while iam_managed_policy_users is keyed
  // by the pair, giving many policies per user. iam_bucket_based_policies has no foreign key to a
  // bucket, and default_version_id has none to iam_policy_versions, so the database doesn't check
  // either of them.
  if (Error e = ExecAll(
          tx,
          {
              "CREATE TABLE iam_bucket_based_policies ("
              "bucket TEXT NOT NULL UNIQUE, policy JSONB NOT NULL, sequence_number BIGSERIAL NOT NULL, "
              "PRIMARY KEY (bucket))",
              "CREATE TABLE iam_users ("
              "id UUID NOT NULL, awsid TEXT NOT NULL UNIQUE, arn TEXT NOT NULL UNIQUE, name TEXT NOT NULL UNIQUE, "
              "ci_name TEXT NOT NULL UNIQUE, path TEXT NOT NULL, tags JSONB, create_date TIMESTAMP NOT NULL, "
              "sequence_number BIGSERIAL NOT NULL, PRIMARY KEY (id))",
              "CREATE TABLE iam_login_profiles ("
              "user_id UUID UNIQUE, pw_create_date TIMESTAMP NOT NULL, pw_last_used_date TIMESTAMP, "
              "pw_reset_required BOOLEAN, secrets_storage TEXT NOT NULL, "
              "CONSTRAINT iam_login_profiles_user_fkey FOREIGN KEY (user_id) REFERENCES iam_users (id) "
              "ON DELETE RESTRICT ON UPDATE CASCADE)",
              "CREATE TABLE iam_access_keys ("
              "id TEXT PRIMARY KEY, user_id UUID NOT NULL, status TEXT NOT NULL, create_date TIMESTAMP NOT NULL, "
              "storage_id TEXT NOT NULL, "
              "CONSTRAINT iam_access_keys_user_fkey FOREIGN KEY (user_id) REFERENCES iam_users (id) "
              "ON DELETE RESTRICT ON UPDATE CASCADE)",
              "CREATE TABLE iam_user_policies ("
              "user_id UUID NOT NULL, name TEXT NOT NULL, policy JSONB NOT NULL, size INT NOT NULL, "
              "PRIMARY KEY (user_id, name), "
              "CONSTRAINT iam_user_policies_user_fkey FOREIGN KEY (user_id) REFERENCES iam_users (id) "
              "ON DELETE RESTRICT ON UPDATE CASCADE)",
              "CREATE TABLE iam_groups ("
              "id UUID NOT NULL UNIQUE, awsid TEXT NOT NULL UNIQUE, arn TEXT NOT NULL UNIQUE, name TEXT NOT NULL "
              "UNIQUE, "
              "ci_name TEXT NOT NULL UNIQUE, path TEXT NOT NULL, create_date TIMESTAMP NOT NULL, PRIMARY KEY (id))",
              "CREATE TABLE iam_group_policies ("
              "group_id UUID NOT NULL, name TEXT NOT NULL, policy JSONB NOT NULL, size INT NOT NULL, "
              "PRIMARY KEY (group_id, name), "
              "CONSTRAINT iam_group_policies_group_fkey FOREIGN KEY (group_id) REFERENCES iam_groups (id) "
              "ON DELETE RESTRICT ON UPDATE CASCADE)",
              "CREATE TABLE iam_group_members ("
              "group_id UUID NOT NULL, user_id UUID NOT NULL, PRIMARY KEY (group_id, user_id), "
              "CONSTRAINT iam_group_members_group_fkey FOREIGN KEY (group_id) REFERENCES iam_groups (id) "
              "ON DELETE RESTRICT ON UPDATE CASCADE, "
              "CONSTRAINT iam_group_members_user_fkey FOREIGN KEY (user_id) REFERENCES iam_users (id) "
              "ON DELETE RESTRICT ON UPDATE CASCADE)",
              "CREATE TABLE iam_managed_policies ("
              "id UUID NOT NULL UNIQUE, awsid TEXT NOT NULL UNIQUE, arn TEXT NOT NULL UNIQUE, name TEXT NOT NULL "
              "UNIQUE, "
              "path TEXT NOT NULL, default_version_id TEXT NOT NULL, description TEXT, create_date TIMESTAMP NOT NULL, "
              "update_date TIMESTAMP, next_version_number INT NOT NULL, PRIMARY KEY (id))",
              "CREATE TABLE iam_policy_versions ("
              "policy_id UUID NOT NULL, version_id TEXT NOT NULL, create_date TIMESTAMP NOT NULL, policy JSONB NOT "
              "NULL, "
              "PRIMARY KEY (policy_id, version_id), "
              "CONSTRAINT iam_policy_versions_policy_fkey FOREIGN KEY (policy_id) REFERENCES iam_managed_policies (id) "
              "ON DELETE RESTRICT ON UPDATE CASCADE)",
              "CREATE TABLE iam_managed_policy_users ("
              "policy_id UUID NOT NULL, user_id UUID NOT NULL, PRIMARY KEY (policy_id, user_id), "
              "CONSTRAINT iam_managed_policy_users_policy_fkey FOREIGN KEY (policy_id) REFERENCES iam_managed_policies "
              "(id) "
              "ON DELETE RESTRICT ON UPDATE CASCADE, "
              "CONSTRAINT iam_managed_policy_users_user_fkey FOREIGN KEY (user_id) REFERENCES iam_users (id) "
              "ON DELETE RESTRICT ON UPDATE CASCADE)",
              "CREATE TABLE iam_managed_policy_groups ("
              "policy_id UUID NOT NULL, group_id UUID NOT NULL, PRIMARY KEY (policy_id, group_id), "
              "CONSTRAINT iam_managed_policy_groups_policy_fkey FOREIGN KEY (policy_id) REFERENCES "
              "iam_managed_policies (id) "
              "ON DELETE RESTRICT ON UPDATE CASCADE, "
              "CONSTRAINT iam_managed_policy_groups_group_fkey FOREIGN KEY (group_id) REFERENCES iam_groups (id) "
              "ON DELETE RESTRICT ON UPDATE CASCADE)",
              "CREATE TABLE iam_permissions_boundary ("
              "user_id UUID NOT NULL, policy_id UUID NOT NULL, PRIMARY KEY (user_id), "
              "CONSTRAINT iam_permissions_boundary_user_fkey FOREIGN KEY (user_id) REFERENCES iam_users (id) "
              "ON DELETE RESTRICT ON UPDATE CASCADE, "
              "CONSTRAINT iam_permissions_boundary_policy_fkey FOREIGN KEY (policy_id) REFERENCES iam_managed_policies "
              "(id) "
              "ON DELETE RESTRICT ON UPDATE CASCADE)",
          }))
    return e;
  // 25 bytes make 40 base32 digits, with no padding.
  std::string awsid = "AIDA" + encoding::Base32HexEncode(random::Bytes(25), encoding::Padding::kRaw);
  // Gives "arn:aws:iam::vorerero:user/adminstrators/admin". No slash is added by hand because the
  // path brings both.
  std::string arn = "arn:aws:iam::vorerero:user" + std::string(kAdminPath) + "admin";
  // The awsid is 44 characters, 4 of prefix and 40 of digits. sequence_number is left out because
  // BIGSERIAL fills it in. The tags are an empty JSON object, not NULL. No login profile, access
  // key or policy is created along with the user.
  auto r = tx.Exec(
      "INSERT INTO iam_users (id, awsid, arn, name, ci_name, path, tags, create_date) "
      "VALUES ($1, $2, $3, 'admin', 'admin', $4, '{}', NOW())",
      kAdminID, awsid, arn, kAdminPath);
  // Exec yields a result with a value, while Up returns a plain Error, so success is turned into
  // an empty one.
  return r ? Error() : r.error();
}

}  // namespace

// No down function is given, so nothing in this file drops the tables again.
Migration M09Iam() { return {9, "iam", Up, {}}; }

}  // namespace vorerero::pdb::migrate
