/*
 * Creates the tables for objects, their segments and shards, and multipart uploads. Up asks for
 * the database flavor first, because two of the index statements differ on CockroachDB, and then
 * hands one ordered list of statements to ExecAll. M01Objectregistry ties Up and Down to version
 * 1. Both work inside the caller's Tx and neither commits nor rolls back.
 */
#include <string>

#include "pkg/pdb/db.h"
#include "pkg/pdb/migrate/all.h"

namespace vorerero::pdb::migrate {

namespace {

Error Up(Tx& tx) {
  // A failed detection returns here, before any table is created.
  VORERERO_TRY(auto flavor, DetectFlavor(tx));
  std::string storing_key, storing_latest;
  // STORING keeps copies of further columns in the index, so a query that needs only those can
  // skip the table read. PostgreSQL does not accept this clause, so there both strings stay empty
  // and the statements end at the column list.
  if (flavor == Flavor::kCockroachDB) {
    storing_key = " STORING (version_id, latest, delete_marker, tombstone, size, etag, storage_class, owner_id)";
    // This list is shorter because latest and delete_marker are already key columns of that index,
    // and CockroachDB refuses to store a column the index already has.
    storing_latest = " STORING (tombstone, size, etag, storage_class, owner_id)";
  }
  // Being unique, this index also keeps two rows of the same bucket and key from sharing a
  // mod_time; the second insert fails. DESC puts the newest row of a key first. The STORING text
  // starts with a space, so it can be appended as it is.
  const std::string key_idx = "CREATE UNIQUE INDEX ON objects (bucket, key, mod_time DESC)" + storing_key;
  const std::string latest_idx =
      "CREATE INDEX ON objects (bucket, latest, delete_marker, key, mod_time DESC)" + storing_latest;
  // Order matters: a table has to exist before another one references it, so segments precede
  // segment_instances, which precede segment_shards, and object_segments follows both objects and
  // segments. Deleting an object removes its object_segments rows, while a segment cannot be
  // deleted as long as one of those rows or an instance points to it. Deleting an upload removes
  // its parts. Note that mod_time is a BIGINT in objects but a TIMESTAMP in
  // multipart_upload_parts.
  return ExecAll(tx, {
                         "CREATE TABLE objects ("
                         "id UUID NOT NULL PRIMARY KEY, "
                         "bucket TEXT NOT NULL, "
                         "key TEXT NOT NULL, "
                         "mod_time BIGINT NOT NULL, "
                         "version_id TEXT NOT NULL, "
                         "latest BOOL NOT NULL, "
                         "delete_marker BOOL NOT NULL, "
                         "tombstone BOOL NOT NULL, "
                         "size BIGINT NOT NULL, "
                         "etag TEXT NOT NULL, "
                         "storage_class TEXT NOT NULL, "
                         "owner_id TEXT NOT NULL, "
                         "expiry TIMESTAMP, "
                         "parts JSONB, "
                         "metadata JSONB, "
                         "ext_attrs JSONB)",
                         "CREATE INDEX ON objects (bucket, tombstone, version_id, key)",
                         key_idx,
                         latest_idx,
                         "CREATE INDEX ON objects (tombstone) WHERE tombstone",
                         "CREATE INDEX ON objects (expiry) WHERE expiry IS NOT NULL",
                         "CREATE TABLE segments ("
                         "id UUID NOT NULL PRIMARY KEY, "
                         "bucket_id TEXT NOT NULL, "
                         "size BIGINT NOT NULL, "
                         "digest TEXT, "
                         "tombstone BOOL NOT NULL)",
                         "CREATE TABLE segment_instances ("
                         "id UUID NOT NULL PRIMARY KEY, "
                         "segment_id UUID NOT NULL REFERENCES segments (id), "
                         "region_id TEXT NOT NULL, "
                         "config JSONB, "
                         "tombstone BOOL NOT NULL, "
                         "created_at TIMESTAMP NOT NULL DEFAULT NOW())",
                         "CREATE TABLE segment_shards ("
                         "id UUID NOT NULL PRIMARY KEY, "
                         "segment_instance_id UUID NOT NULL REFERENCES segment_instances (id), "
                         "region_id TEXT NOT NULL, "
                         "shard_idx INT NOT NULL, "
                         "size BIGINT NOT NULL, "
                         "digest TEXT, "
                         "backend_bucket TEXT NOT NULL, "
                         "backend_key TEXT NOT NULL)",
                         "CREATE TABLE object_segments ("
                         "object_id UUID NOT NULL REFERENCES objects (id) ON DELETE CASCADE ON UPDATE CASCADE, "
                         "segment_number INT NOT NULL, "
                         "segment_id UUID NOT NULL REFERENCES segments (id), "
                         "start_byte BIGINT NOT NULL, "
                         "end_byte BIGINT NOT NULL, "
                         "PRIMARY KEY (object_id, segment_number))",
                         "CREATE TABLE multipart_uploads ("
                         "bucket TEXT NOT NULL, "
                         "key TEXT NOT NULL, "
                         "upload_id TEXT NOT NULL, "
                         "initiated TIMESTAMP NOT NULL, "
                         "initiator_id TEXT NOT NULL, "
                         "owner_id TEXT NOT NULL, "
                         "storage_class TEXT NOT NULL, "
                         "metadata JSONB, "
                         "ext_attrs JSONB, "
                         "segment_config JSONB, "
                         "upstream_id TEXT NOT NULL, "
                         "PRIMARY KEY (bucket, key, upload_id))",
                         "CREATE TABLE multipart_upload_parts ("
                         "bucket TEXT NOT NULL, "
                         "key TEXT NOT NULL, "
                         "upload_id TEXT NOT NULL, "
                         "part_number SMALLINT NOT NULL, "
                         "mod_time TIMESTAMP NOT NULL, "
                         "size BIGINT NOT NULL, "
                         "upstream_size BIGINT NOT NULL, "
                         "etag TEXT NOT NULL, "
                         "upstream_etag TEXT NOT NULL, "
                         "PRIMARY KEY (bucket, key, upload_id, part_number), "
                         "FOREIGN KEY (bucket, key, upload_id) REFERENCES multipart_uploads (bucket, key, upload_id) "
                         "ON DELETE CASCADE ON UPDATE CASCADE)",
                     });
}

Error Down(Tx& tx) {
  // multipart_upload_parts goes before multipart_uploads because its foreign key refers to that
  // table; the other way round the drop would be refused.
  return ExecAll(tx, {"DROP TABLE IF EXISTS multipart_upload_parts", "DROP TABLE IF EXISTS multipart_uploads",
                      "DROP TABLE IF EXISTS objects CASCADE"});
}

}  // namespace

// Uses its own functions rather than a fixed statement list, since the index text is known only
// once the flavor is.
Migration M01Objectregistry() { return {1, "objectregistry", Up, Down}; }

}  // namespace vorerero::pdb::migrate
