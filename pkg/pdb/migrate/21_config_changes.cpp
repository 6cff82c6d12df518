#include <fmt/format.h>

#include "pkg/pdb/db.h"
#include "pkg/pdb/migrate/all.h"

namespace vorerero::pdb::migrate {

namespace {

// The tables migration 20 bumped its version row for.
constexpr std::string_view kVersionedTables[] = {
    "backends",         "upstream_regions",          "virtual_regions", "region_links",    "virtual_buckets",
    "upstream_buckets", "virtual_bucket_used_keys",  "kms_providers",   "encryption_keys", "gateways",
    "secrets",          "iam_bucket_based_policies",
};

// Every table the configuration caches read: the configuration store's, and
// the IAM tables a signed request's look-ups read. A table added to what
// they read needs its trigger here (or in a later migration).
constexpr std::string_view kLoggedTables[] = {
    "backends",
    "upstream_regions",
    "virtual_regions",
    "region_links",
    "virtual_buckets",
    "upstream_buckets",
    "virtual_bucket_used_keys",
    "kms_providers",
    "encryption_keys",
    "gateways",
    "secrets",
    "iam_bucket_based_policies",
    "iam_users",
    "iam_login_profiles",
    "iam_access_keys",
    "iam_user_policies",
    "iam_groups",
    "iam_group_policies",
    "iam_group_members",
    "iam_managed_policies",
    "iam_policy_versions",
    "iam_managed_policy_users",
    "iam_managed_policy_groups",
    "iam_permissions_boundary",
};

std::string logTrigger(std::string_view table) { return fmt::format("{}_log_config_change", table); }

Error dropVersionRow(Tx& tx) {
  for (std::string_view table : kVersionedTables) {
    auto r = tx.Exec(fmt::format("DROP TRIGGER IF EXISTS {}_bump_config_version ON {}", table, table));
    if (!r) return r.error();
  }
  // Dropped rather than left still: a process of the last release reading
  // it then serves nothing cached instead of rows that never go stale.
  return ExecAll(tx, {"DROP FUNCTION IF EXISTS bump_config_version()", "DROP TABLE IF EXISTS config_version"});
}

Error Up(Tx& tx) {
  VORERERO_TRY(auto flavor, DetectFlavor(tx));
  VORERERO_RETURN_IF_ERROR(dropVersionRow(tx));
  // CockroachDB has neither transaction ids nor snapshots to compare, nor
  // statement triggers: no log, and its handles cache no configuration.
  if (flavor == Flavor::kCockroachDB) return {};
  VORERERO_RETURN_IF_ERROR(
      ExecAll(tx, {// One row per changing transaction, keyed by its id: transactions
                   // only insert rows of their own, so concurrent changes never
                   // conflict here, and a reader asks which ids became visible.
                   "CREATE TABLE config_changes (xid xid8 PRIMARY KEY DEFAULT pg_current_xact_id())",
                   // Statement-level, inside the changing transaction, so the row is
                   // visible exactly when the change is.
                   "CREATE FUNCTION log_config_change() RETURNS trigger LANGUAGE plpgsql AS $$ "
                   "BEGIN INSERT INTO config_changes DEFAULT VALUES ON CONFLICT DO NOTHING; RETURN NULL; END $$"}));
  for (std::string_view table : kLoggedTables) {
    auto r =
        tx.Exec(fmt::format("CREATE TRIGGER {} AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON {} "
                            "FOR EACH STATEMENT EXECUTE FUNCTION log_config_change()",
                            logTrigger(table), table));
    if (!r) return r.error();
  }
  return {};
}

}  // namespace

// The configuration change log that in-process caches validate against, in
// place of migration 20's version row.
Migration M21ConfigChanges() { return Migration{.Version = 21, .Name = "config_changes", .Up = Up}; }

}  // namespace vorerero::pdb::migrate
