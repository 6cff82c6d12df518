/*
 * Creates the configuration tables: keys and their providers, backends, regions, buckets, secrets
 * and gateways, and then inserts one gateways row. Up goes step by step, with referenced tables
 * before those that refer to them, and returns at the first error. Down drops the same tables,
 * with the referring ones first. Both run in the caller's Tx and leave commit or rollback to it,
 * while progress goes to standard output.
 */
#include <fmt/format.h>

#include "pkg/base/uuid.h"
#include "pkg/pdb/migrate/all.h"

namespace vorerero::pdb::migrate {

namespace {

// The name serves only the message and has to be kept in step with the SQL by hand. It is printed
// before the statements run, so after a failure the last line printed names the table concerned.
Error CreateTable(Tx& tx, std::string_view name, std::initializer_list<std::string_view> statements) {
  fmt::print("creating table \"{}\"...\n", name);
  return ExecAll(tx, statements);
}

Error Up(Tx& tx) {
  // encryption_keys and kms_providers refer to each other, so one of them has to be created
  // without its foreign key. Here kms_id starts as a plain column and gets its constraint once
  // kms_providers exists. An Error tests true when it holds a failure, which is why each step
  // returns e.
  if (Error e = CreateTable(tx, "encryption_keys",
                            {"CREATE TABLE encryption_keys ("
                             "id UUID NOT NULL PRIMARY KEY, "
                             "master_key_id TEXT NOT NULL, "
                             "kms_id UUID NOT NULL, "
                             "created_at TIMESTAMP NOT NULL DEFAULT NOW(), "
                             "revoked_at TIMESTAMP)"}))
    return e;
  // active_key_id may be NULL, which breaks the circle for data as well: insert the provider
  // without a key, then the key with its kms_id, then set active_key_id. The partial unique index
  // covers only rows where is_default is true, so there is at most one default provider, possibly
  // none. To move the default, clear the old row before setting the new one.
  if (Error e = CreateTable(tx, "kms_providers",
                            {"CREATE TABLE kms_providers ("
                             "id UUID NOT NULL PRIMARY KEY, "
                             "name TEXT NOT NULL UNIQUE, "
                             "provider_type TEXT NOT NULL, "
                             "provider_metadata JSONB NOT NULL, "
                             "active_key_id UUID, "
                             "is_default BOOL NOT NULL, "
                             "CONSTRAINT kms_providers_active_key_id_fkey FOREIGN KEY (active_key_id) "
                             "REFERENCES encryption_keys (id) ON DELETE RESTRICT ON UPDATE CASCADE)",
                             "CREATE UNIQUE INDEX ON kms_providers (is_default) WHERE is_default"}))
    return e;
  fmt::print("adding reference to table \"kms_providers\" from table \"encryption_keys\"...\n");
  // Deleting a provider also deletes its keys. That fails as a whole if one of them is still
  // listed in virtual_bucket_used_keys, whose reference to the key is RESTRICT.
  if (Error e = ExecAll(tx, {"ALTER TABLE encryption_keys ADD CONSTRAINT encryption_keys_kms_id_id_fkey "
                             "FOREIGN KEY (kms_id) REFERENCES kms_providers (id) ON DELETE CASCADE ON UPDATE CASCADE"}))
    return e;
  // Has to precede upstream_regions, which refers to it. Only created_at has a default; the other
  // columns must be given, with an empty string where there is no value, since NULL is refused.
  if (Error e = CreateTable(tx, "backends",
                            {"CREATE TABLE backends ("
                             "id UUID NOT NULL PRIMARY KEY, "
                             "name TEXT NOT NULL UNIQUE, "
                             "state TEXT NOT NULL, "
                             "restricted BOOL NOT NULL, "
                             "endpoint TEXT NOT NULL, "
                             "protocol TEXT NOT NULL, "
                             "project_id TEXT NOT NULL, "
                             "project_name TEXT NOT NULL, "
                             "user_domain TEXT NOT NULL, "
                             "tenant_domain TEXT NOT NULL, "
                             "trust_id TEXT NOT NULL, "
                             "secrets_storage_id TEXT NOT NULL, "
                             "created_at TIMESTAMP NOT NULL DEFAULT NOW())"}))
    return e;
  // As with kms_providers, the partial index allows at most one row with is_default set.
  if (Error e = CreateTable(tx, "virtual_regions",
                            {"CREATE TABLE virtual_regions ("
                             "id UUID NOT NULL PRIMARY KEY, "
                             "name TEXT NOT NULL UNIQUE, "
                             "state TEXT NOT NULL, "
                             "restricted BOOL NOT NULL, "
                             "data_shards SMALLINT NOT NULL, "
                             "parity_shards SMALLINT NOT NULL, "
                             "performance_profile TEXT NOT NULL, "
                             "discard_data_shards BOOL NOT NULL, "
                             "is_default BOOL NOT NULL, "
                             "created_at TIMESTAMP NOT NULL DEFAULT NOW())",
                             "CREATE UNIQUE INDEX ON virtual_regions (is_default) WHERE is_default"}))
    return e;
  // A region name is unique only within its backend, so two backends may both have a region of the
  // same name. Deleting a backend cascades to its regions, but is refused while one of them is
  // still used in region_links or upstream_buckets.
  if (Error e = CreateTable(tx, "upstream_regions",
                            {"CREATE TABLE upstream_regions ("
                             "id UUID NOT NULL PRIMARY KEY, "
                             "name TEXT NOT NULL, "
                             "backend_id UUID NOT NULL, "
                             "created_at TIMESTAMP NOT NULL DEFAULT NOW(), "
                             "CONSTRAINT upstream_regions_backend_id_fkey FOREIGN KEY (backend_id) "
                             "REFERENCES backends (id) ON DELETE CASCADE ON UPDATE CASCADE, "
                             "CONSTRAINT unique_backend_upstream_region_name UNIQUE (name, backend_id))"}))
    return e;
  // Both references are RESTRICT, so a link has to be removed before either of its regions can be.
  // PostgreSQL does not index the referring side of a foreign key by itself; the two indexes spare
  // a full scan when a region is deleted or its links are looked up.
  if (Error e = CreateTable(tx, "region_links",
                            {"CREATE TABLE region_links ("
                             "id UUID NOT NULL PRIMARY KEY, "
                             "upstream_region_id UUID NOT NULL, "
                             "virtual_region_id UUID NOT NULL, "
                             "created_at TIMESTAMP NOT NULL DEFAULT NOW(), "
                             "CONSTRAINT region_links_upstream_region_id_fkey FOREIGN KEY (upstream_region_id) "
                             "REFERENCES upstream_regions (id) ON DELETE RESTRICT ON UPDATE CASCADE, "
                             "CONSTRAINT region_links_virtual_region_id_fkey FOREIGN KEY (virtual_region_id) "
                             "REFERENCES virtual_regions (id) ON DELETE RESTRICT ON UPDATE CASCADE)",
                             "CREATE INDEX region_links_upstream_region_id_idx ON region_links (upstream_region_id)",
                             "CREATE INDEX region_links_virtual_region_id_idx ON region_links (virtual_region_id)"}))
    return e;
  // A name is unique only among buckets in state 'embryonic' or 'active'. A row in another state
  // does not block a new bucket of the same name, but moving that row back to 'active' later fails
  // if the name has been taken meanwhile.
  if (Error e = CreateTable(tx, "virtual_buckets",
                            {"CREATE TABLE virtual_buckets ("
                             "id UUID NOT NULL PRIMARY KEY, "
                             "name TEXT NOT NULL, "
                             "state TEXT NOT NULL, "
                             "virtual_region_id UUID NOT NULL, "
                             "versioning TEXT NOT NULL, "
                             "caching BOOL NOT NULL, "
                             "encryption_enabled BOOL NOT NULL, "
                             "created_at TIMESTAMP NOT NULL DEFAULT NOW(), "
                             "CONSTRAINT virtual_buckets_virtual_region_id_fkey FOREIGN KEY (virtual_region_id) "
                             "REFERENCES virtual_regions (id) ON DELETE CASCADE ON UPDATE CASCADE)",
                             "CREATE UNIQUE INDEX ON virtual_buckets (name) WHERE state IN ('embryonic', 'active')"}))
    return e;
  // The unique constraint allows one row per virtual bucket, virtual region and upstream region.
  // Its index starts with virtual_bucket_id and so helps little in a search by virtual_region_id
  // alone, which has its own index.
  if (Error e =
          CreateTable(tx, "upstream_buckets",
                      {"CREATE TABLE upstream_buckets ("
                       "id UUID NOT NULL PRIMARY KEY, "
                       "name TEXT NOT NULL, "
                       "state TEXT NOT NULL, "
                       "virtual_bucket_id UUID NOT NULL, "
                       "virtual_region_id UUID NOT NULL, "
                       "upstream_region_id UUID NOT NULL, "
                       "created_at TIMESTAMP NOT NULL DEFAULT NOW(), "
                       "CONSTRAINT upstream_buckets_virtual_bucket_id_fkey FOREIGN KEY (virtual_bucket_id) "
                       "REFERENCES virtual_buckets (id) ON DELETE CASCADE ON UPDATE CASCADE, "
                       "CONSTRAINT upstream_buckets_virtual_region_id_fkey FOREIGN KEY (virtual_region_id) "
                       "REFERENCES virtual_regions (id) ON DELETE RESTRICT ON UPDATE CASCADE, "
                       "CONSTRAINT upstream_buckets_upstream_region_id_fkey FOREIGN KEY (upstream_region_id) "
                       "REFERENCES upstream_regions (id) ON DELETE RESTRICT ON UPDATE CASCADE, "
                       "CONSTRAINT upstream_buckets_vbucket_id_vregion_id_uregion_id_idx "
                       "UNIQUE (virtual_bucket_id, virtual_region_id, upstream_region_id))",
                       "CREATE INDEX upstream_buckets_virtual_region_id_idx ON upstream_buckets (virtual_region_id)"}))
    return e;
  // A history of the keys a bucket has used. The primary key holds the activation time and not the
  // key, so a bucket can return to an earlier key. NOW() is the start time of the transaction, so
  // two activations of one bucket in the same transaction collide if both rely on the default.
  // RESTRICT keeps a key from being deleted while a history row names it.
  if (Error e =
          CreateTable(tx, "virtual_bucket_used_keys",
                      {"CREATE TABLE virtual_bucket_used_keys ("
                       "virtual_bucket_id UUID NOT NULL, "
                       "encryption_key_id UUID NOT NULL, "
                       "activated_at TIMESTAMP NOT NULL DEFAULT NOW(), "
                       "deactivated_at TIMESTAMP, "
                       "CONSTRAINT virtual_bucket_key_history_pk PRIMARY KEY (virtual_bucket_id, activated_at), "
                       "CONSTRAINT virtual_bucket_used_keys_virtual_bucket_id_fkey FOREIGN KEY (virtual_bucket_id) "
                       "REFERENCES virtual_buckets (id) ON DELETE CASCADE ON UPDATE CASCADE, "
                       "CONSTRAINT virtual_bucket_used_keys_encryption_key_id_fkey FOREIGN KEY (encryption_key_id) "
                       "REFERENCES encryption_keys (id) ON DELETE RESTRICT ON UPDATE CASCADE)"}))
    return e;
  if (Error e =
          CreateTable(tx, "secrets", {"CREATE TABLE secrets (key TEXT NOT NULL PRIMARY KEY, value BYTEA NOT NULL)"}))
    return e;
  // Only s3_api_enabled has a default, and the row inserted below sets it to TRUE rather than
  // taking that FALSE. cached_vregions is the one column that may be NULL.
  if (Error e = CreateTable(tx, "gateways",
                            {"CREATE TABLE gateways ("
                             "id UUID NOT NULL PRIMARY KEY, "
                             "version TEXT NOT NULL, "
                             "cache_expiry SMALLINT NOT NULL, "
                             "cache_max_use SMALLINT NOT NULL, "
                             "cached_vregions TEXT[], "
                             "log_console_enabled BOOL NOT NULL, "
                             "log_file_enabled BOOL NOT NULL, "
                             "log_file_path TEXT NOT NULL, "
                             "tika_url TEXT NOT NULL, "
                             "edp_enabled BOOL NOT NULL, "
                             "ui_timezone TEXT NOT NULL, "
                             "s3_api_enabled BOOL NOT NULL DEFAULT FALSE, "
                             "secrets_storage_type TEXT NOT NULL)"}))
    return e;
  fmt::print("inserting configuration in \"gateways\"...\n");
  // The 13 columns and 13 values match by position, so a change to one list needs the same change
  // in the other. Text columns without a setting get '' because they are NOT NULL. The id is made
  // here and bound as $1, so the database needs no UUID function of its own.
  auto r = tx.Exec(
      "INSERT INTO gateways (id, version, cache_expiry, cache_max_use, cached_vregions, log_console_enabled, "
      "log_file_enabled, log_file_path, tika_url, edp_enabled, ui_timezone, s3_api_enabled, secrets_storage_type) "
      "VALUES ($1, '7', 90, 80, NULL, TRUE, FALSE, '', '', FALSE, '', TRUE, 'none')",
      UUID::NewRandom());
  // A default Error means success; the result of the insert itself is not used.
  return r ? Error() : r.error();
}

Error Down(Tx& tx) {
  // Referring tables go first, for example region_links before both kinds of regions.
  // encryption_keys and kms_providers refer to each other, so no order suits both: CASCADE on the
  // first drop removes the foreign key that kms_providers holds on it. IF EXISTS lets the list run
  // when some tables are already gone.
  return ExecAll(tx, {
                         "DROP TABLE IF EXISTS gateways",
                         "DROP TABLE IF EXISTS secrets",
                         "DROP TABLE IF EXISTS virtual_bucket_used_keys",
                         "DROP TABLE IF EXISTS upstream_buckets",
                         "DROP TABLE IF EXISTS virtual_buckets",
                         "DROP TABLE IF EXISTS region_links",
                         "DROP TABLE IF EXISTS upstream_regions",
                         "DROP TABLE IF EXISTS virtual_regions",
                         "DROP TABLE IF EXISTS backends",
                         "DROP TABLE IF EXISTS encryption_keys CASCADE",
                         "DROP TABLE IF EXISTS kms_providers CASCADE",
                     });
}

}  // namespace

// Needs its own Up, as the insert binds a value and the steps print their progress.
Migration M07Conf() { return {7, "conf", Up, Down}; }

}  // namespace vorerero::pdb::migrate
