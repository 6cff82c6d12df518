#include <fmt/format.h>

#include "pkg/pdb/migrate/all.h"

namespace vorerero::pdb::migrate {

namespace {

// Every table the configuration caches read. A table added to what they
// read needs its trigger here (or in a later migration).
constexpr std::string_view kConfigTables[] = {
    "backends",         "upstream_regions",          "virtual_regions", "region_links",    "virtual_buckets",
    "upstream_buckets", "virtual_bucket_used_keys",  "kms_providers",   "encryption_keys", "gateways",
    "secrets",          "iam_bucket_based_policies",
};

std::string triggerName(std::string_view table) { return fmt::format("{}_bump_config_version", table); }

Error Up(Tx& tx) {
  VORERERO_RETURN_IF_ERROR(
      ExecAll(tx, {"CREATE TABLE config_version (id BOOL PRIMARY KEY DEFAULT TRUE CHECK (id), version BIGINT NOT NULL)",
                   "INSERT INTO config_version (version) VALUES (1)",
                   // Statement-level: one bump per statement, even one that touched
                   // no row, inside the changing transaction, so the new version
                   // becomes visible exactly with the change.
                   "CREATE FUNCTION bump_config_version() RETURNS trigger LANGUAGE plpgsql AS $$ "
                   "BEGIN UPDATE config_version SET version = version + 1; RETURN NULL; END $$"}));
  for (std::string_view table : kConfigTables) {
    auto r =
        tx.Exec(fmt::format("CREATE TRIGGER {} AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON {} "
                            "FOR EACH STATEMENT EXECUTE FUNCTION bump_config_version()",
                            triggerName(table), table));
    if (!r) return r.error();
  }
  return {};
}

Error Down(Tx& tx) {
  for (std::string_view table : kConfigTables) {
    auto r = tx.Exec(fmt::format("DROP TRIGGER IF EXISTS {} ON {}", triggerName(table), table));
    if (!r) return r.error();
  }
  return ExecAll(tx, {"DROP FUNCTION IF EXISTS bump_config_version()", "DROP TABLE IF EXISTS config_version"});
}

}  // namespace

// The configuration version that in-process caches validate against.
Migration M20ConfigVersion() { return Migration{.Version = 20, .Name = "config_version", .Up = Up, .Down = Down}; }

}  // namespace vorerero::pdb::migrate
