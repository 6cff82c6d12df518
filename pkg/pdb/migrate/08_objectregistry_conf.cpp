/*
 * Moves the object registry from bucket names and region strings held in text columns to UUID
 * foreign keys. Up first inserts the fixed '#WBC' system rows, then gives each virtual bucket an
 * upstream bucket in that region, then rewrites and retypes the registry columns, and last
 * rewrites the data of queued tasks. The order matters, because the new buckets and the converted
 * columns refer to the system rows by id. The steps share one Tx, and the first error ends the run
 * and is returned to the caller.
 */
#include <nlohmann/json.hpp>

#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/base/uuid.h"
#include "pkg/pdb/migrate/all.h"
#include "pkg/pdb/migrate/system_rows.h"

namespace vorerero::pdb::migrate {

namespace {

constexpr std::string_view kProcessWBCTaskType = "8d8465a8-7342-4a38-8c74-ec57d8c8d9cd";
// Serves both as the LIMIT of the task query and as the test for the last page, so the two must
// stay the same value.
constexpr int kTaskPage = 100;

// Inserts in the order of the references: the backend, the upstream region on it, the virtual
// region, then the link that joins the two regions. The ids are shared constants rather than
// random ones, so later steps and later migrations can name these rows without looking them up.
Error InsertWBCRows(Tx& tx) {
  VORERERO_RETURN_IF_ERROR(
      tx.Exec("INSERT INTO backends (id, name, state, restricted, endpoint, protocol, project_id, project_name, "
              "user_domain, tenant_domain, trust_id, secrets_storage_id, created_at) "
              "VALUES ($1, '#WBC', 'active', true, '', 'fs', '', '', '', '', '', 'default', NOW())",
              kCacheBackendID));
  VORERERO_RETURN_IF_ERROR(
      tx.Exec("INSERT INTO upstream_regions (id, name, backend_id, created_at) VALUES ($1, '#WBC', $2, NOW())",
              kWBCUpstreamRegionID, kCacheBackendID));
  // One data shard and no parity shard means a segment is stored whole in a single upstream
  // region. ConvertRegistry accepts only regions of this 1+0 shape when it maps a shard's virtual
  // region to an upstream one.
  VORERERO_RETURN_IF_ERROR(tx.Exec(
      "INSERT INTO virtual_regions (id, name, state, restricted, data_shards, parity_shards, performance_profile, "
      "discard_data_shards, is_default, created_at) VALUES ($1, '#WBC', 'active', true, 1, 0, '', false, false, NOW())",
      kWBCVirtualRegionID));
  VORERERO_RETURN_IF_ERROR(tx.Exec(
      "INSERT INTO region_links (id, upstream_region_id, virtual_region_id, created_at) VALUES ($1, $2, $3, NOW())",
      kWBCRegionLinkID, kWBCUpstreamRegionID, kWBCVirtualRegionID));
  return {};
}

// Every virtual bucket, in any state, gets its write-back cache bucket. The
// suffix is fixed, so the name is the same on every database.
Error InsertWBCBuckets(Tx& tx) {
  // An MD5 digest is 32 hex digits, of which the first 16 are kept. A bucket whose prefix is "p"
  // is thus named "p-" followed by those 16 digits.
  const std::string suffix = encoding::HexEncode(digest::MD5("WBC")).substr(0, 16);
  VORERERO_TRY(auto buckets, tx.Query("SELECT id, name FROM virtual_buckets"));
  for (const Row& b : buckets) {
    VORERERO_TRY(auto id, b.Get<UUID>("id"));
    VORERERO_TRY(auto name, b.Get<std::string>("name"));
    // Only the row id is random. The bucket is tied to both fixed regions, so InsertWBCRows must
    // have run before this.
    VORERERO_RETURN_IF_ERROR(tx.Exec(
        "INSERT INTO upstream_buckets (id, name, state, virtual_bucket_id, virtual_region_id, upstream_region_id, "
        "created_at) VALUES ($1, $2, 'active', $3, $4, $5, NOW())",
        UUID::NewRandom(), std::string(BucketNamePrefix(name)) + "-" + suffix, id, kWBCVirtualRegionID,
        kWBCUpstreamRegionID));
  }
  return {};
}

// Each column is converted in the same order: replace the old value by the UUID written as text,
// rename the column, cast it to UUID, then add the foreign key. Casting first would fail on values
// that are still names, and the key can only be added once both sides have the same type.
Error ConvertRegistry(Tx& tx) {
  // Names are matched against active buckets only. A name without an active bucket becomes NULL,
  // which a foreign key lets through, and a name with two active buckets makes the subquery fail.
  // For the tombstone, NOT NULL has to go before the type changes, since false turns into NULL;
  // true turns into one fixed timestamp because a flag carries no time of its own.
  if (Error e = ExecAll(
          tx, {
                  // objects
                  "UPDATE objects SET bucket = (SELECT vb.id::text FROM virtual_buckets vb "
                  "WHERE vb.name = objects.bucket AND vb.state = 'active')",
                  "ALTER TABLE objects RENAME COLUMN bucket TO virtual_bucket_id",
                  "ALTER TABLE objects ALTER COLUMN virtual_bucket_id TYPE UUID USING virtual_bucket_id::uuid",
                  "ALTER TABLE objects ADD CONSTRAINT objects_virtual_bucket_id_fk FOREIGN KEY (virtual_bucket_id) "
                  "REFERENCES virtual_buckets (id)",
                  "CREATE UNIQUE INDEX objects_virtual_bucket_id_key_latest_idx ON objects (virtual_bucket_id, key, "
                  "latest) "
                  "WHERE latest",
                  // objects: the tombstone flag becomes a deletion time
                  "DROP INDEX objects_tombstone_idx",
                  "ALTER TABLE objects ALTER COLUMN tombstone DROP NOT NULL",
                  "ALTER TABLE objects ALTER COLUMN tombstone TYPE TIMESTAMP "
                  "USING CASE WHEN tombstone THEN TIMESTAMP '2020-01-01 00:00:00' ELSE NULL END",
                  "ALTER TABLE objects RENAME COLUMN tombstone TO deleted_at",
                  "CREATE INDEX ON objects (deleted_at) WHERE deleted_at IS NOT NULL",
                  // segments
                  "UPDATE segments SET bucket_id = (SELECT vb.id::text FROM virtual_buckets vb "
                  "WHERE vb.name = segments.bucket_id AND vb.state = 'active')",
                  "ALTER TABLE segments RENAME COLUMN bucket_id TO virtual_bucket_id",
                  "ALTER TABLE segments ALTER COLUMN virtual_bucket_id TYPE UUID USING virtual_bucket_id::uuid",
                  "ALTER TABLE segments ADD CONSTRAINT segments_virtual_bucket_id_fk FOREIGN KEY (virtual_bucket_id) "
                  "REFERENCES virtual_buckets (id)",
              }))
    return e;
  // segment_instances: the old "WBC" region is the fixed write-back cache region.
  if (auto r = tx.Exec("UPDATE segment_instances SET region_id = CASE WHEN region_id = 'WBC' THEN $1::text "
                       "ELSE (SELECT vr.id::text FROM virtual_regions vr "
                       "WHERE vr.id::text = segment_instances.region_id) END",
                       kWBCVirtualRegionID);
      !r)
    return r.error();
  // By now region_id holds the text of an existing virtual region's id or NULL, so the cast can't
  // meet the old "WBC" string. SET NOT NULL on config fails if any row still lacks one, which
  // stops the migration.
  if (Error e = ExecAll(
          tx,
          {
              "ALTER TABLE segment_instances RENAME COLUMN region_id TO virtual_region_id",
              "ALTER TABLE segment_instances ALTER COLUMN virtual_region_id TYPE UUID USING virtual_region_id::uuid",
              "ALTER TABLE segment_instances ALTER COLUMN config SET NOT NULL",
              "ALTER TABLE segment_instances ADD CONSTRAINT segment_instances_virtual_region_id_fk "
              "FOREIGN KEY (virtual_region_id) REFERENCES virtual_regions (id)",
              "CREATE INDEX segment_instances_segment_id_idx ON segment_instances (segment_id)",
          }))
    return e;
  // segment_shards: and "WBC" there is the write-back cache's upstream region.
  if (auto r = tx.Exec("UPDATE segment_shards SET region_id = CASE WHEN region_id = 'WBC' THEN $1::text "
                       "ELSE (SELECT rl.upstream_region_id::text FROM region_links rl "
                       "JOIN virtual_regions vr ON vr.id = rl.virtual_region_id "
                       "WHERE vr.id::text = segment_shards.region_id "
                       "AND vr.data_shards = 1 AND vr.parity_shards = 0) END",
                       kWBCUpstreamRegionID);
      !r)
    return r.error();
  // Shards now name an upstream region, not a virtual one: a shard stored under virtual region V,
  // with V being 1+0 and linked to upstream U, has become U. For the uploads, the old constraints
  // between parts and uploads are dropped before either bucket column changes, as rewriting one
  // side alone would break them. The three-column key returns at the end, when both tables hold
  // UUIDs.
  return ExecAll(
      tx,
      {
          "ALTER TABLE segment_shards RENAME COLUMN region_id TO upstream_region_id",
          "ALTER TABLE segment_shards ALTER COLUMN upstream_region_id TYPE UUID USING upstream_region_id::uuid",
          "ALTER TABLE segment_shards ADD CONSTRAINT segment_shards_upstream_region_id_fk "
          "FOREIGN KEY (upstream_region_id) REFERENCES upstream_regions (id)",
          "CREATE INDEX segment_shard_segment_instance_id_idx ON segment_shards (segment_instance_id)",
          // multipart_uploads
          "ALTER TABLE multipart_upload_parts DROP CONSTRAINT IF EXISTS "
          "multipart_upload_parts_bucket_key_upload_id_fkey",
          "ALTER TABLE multipart_upload_parts DROP CONSTRAINT IF EXISTS multipart_upload_parts_bucket_fkey",
          "DELETE FROM multipart_uploads WHERE bucket NOT IN (SELECT name FROM virtual_buckets)",
          "UPDATE multipart_uploads SET bucket = (SELECT vb.id::text FROM virtual_buckets vb "
          "WHERE vb.name = multipart_uploads.bucket AND vb.state = 'active')",
          "ALTER TABLE multipart_uploads RENAME COLUMN bucket TO virtual_bucket_id",
          "ALTER TABLE multipart_uploads ALTER COLUMN virtual_bucket_id TYPE UUID USING virtual_bucket_id::uuid",
          "ALTER TABLE multipart_uploads ADD CONSTRAINT multipart_uploads_virtual_bucket_id_fk "
          "FOREIGN KEY (virtual_bucket_id) REFERENCES virtual_buckets (id)",
          // multipart_upload_parts
          "UPDATE multipart_upload_parts SET bucket = (SELECT vb.id::text FROM virtual_buckets vb "
          "WHERE vb.name = multipart_upload_parts.bucket AND vb.state = 'active')",
          "ALTER TABLE multipart_upload_parts RENAME COLUMN bucket TO virtual_bucket_id",
          "ALTER TABLE multipart_upload_parts ALTER COLUMN virtual_bucket_id TYPE UUID USING virtual_bucket_id::uuid",
          "ALTER TABLE multipart_upload_parts ADD CONSTRAINT multipart_upload_parts_virtual_bucket_id_fk "
          "FOREIGN KEY (virtual_bucket_id) REFERENCES virtual_buckets (id)",
          "ALTER TABLE multipart_upload_parts ADD CONSTRAINT multipart_upload_parts_bucket_key_upload_id_fk "
          "FOREIGN KEY (virtual_bucket_id, key, upload_id) REFERENCES multipart_uploads (virtual_bucket_id, key, "
          "upload_id) "
          "ON DELETE CASCADE ON UPDATE CASCADE",
      });
}

// Rewrites one write-back task's data from the bucket's name to its id.
// Data without a "Bucket" name is left as it is: there is nothing to map.
Error RewriteTask(Tx& tx, const UUID& id, const Bytes& data) {
  // The false argument turns off exceptions, so bad JSON comes back as a discarded value and is
  // reported with the task's id.
  nlohmann::json doc = nlohmann::json::parse(data.data, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return errors::Errorf("task {}: data is not a JSON object", id.String());
  auto it = doc.find("Bucket");
  if (it == doc.end() || !it->is_string()) return {};
  VORERERO_TRY(auto buckets, tx.Query("SELECT id FROM virtual_buckets WHERE name = $1", it->get<std::string>()));
  // Unlike the registry tables, this lookup doesn't filter on state. No match, or more than one,
  // is an error that stops the whole migration, so a task is never bound to a bucket picked by
  // chance.
  if (buckets.size() != 1)
    return errors::Errorf("task {}: bucket {:?} matches {} virtual buckets", id.String(), it->get<std::string>(),
                          buckets.size());
  VORERERO_TRY(auto bucket_id, buckets[0].Get<UUID>(0));
  // Erasing the member invalidates "it", so the name must not be read through it from here on.
  // {"Bucket":"b","N":1} ends up with BucketID in place of Bucket, and N is kept.
  doc.erase("Bucket");
  doc["BucketID"] = bucket_id.String();
  auto r = tx.Exec("UPDATE tasks SET data = $1 WHERE id = $2", Bytes{doc.dump()}, id);
  return r ? Error() : r.error();
}

// All waiting and running write-back tasks, page by page, so that none is
// left with the old form whatever their number.
Error RewriteWBCTasks(Tx& tx) {
  if (Error e = ExecAll(tx, {"DROP INDEX tasks_timeout",
                             "CREATE INDEX tasks_state_timeout_idx ON tasks USING btree (state, timeout)"}))
    return e;
  // The cursor of the paging. Starting from a default UUID relies on it sorting below the task
  // ids, since the query asks for ids strictly greater.
  UUID last;
  for (;;) {
    // Pages continue after the last id seen instead of using an offset. RewriteTask changes only
    // the data column, so it can't move a row in or out of the selection while the loop runs.
    VORERERO_TRY(
        auto rows,
        tx.Query(
            "SELECT id, data FROM tasks WHERE id > $1 AND type_id = $2 AND state IN (0, 1) ORDER BY id ASC LIMIT $3",
            last, kProcessWBCTaskType, kTaskPage));
    for (const Row& row : rows) {
      VORERERO_TRY(auto id, row.Get<UUID>("id"));
      VORERERO_TRY(auto data, row.Get<Bytes>("data"));
      if (Error e = RewriteTask(tx, id, data)) return e;
      // Moves on for tasks that RewriteTask left alone too; otherwise a full page of them would be
      // read again forever.
      last = id;
    }
    // A short page is the last one. With 250 tasks the pages hold 100, 100 and 50; with 200, a
    // third and empty page ends the loop.
    if (rows.size() < kTaskPage) return {};
  }
}

Error Up(Tx& tx) {
  if (Error e = InsertWBCRows(tx)) return e;
  if (Error e = InsertWBCBuckets(tx)) return e;
  if (Error e = ConvertRegistry(tx)) return e;
  return RewriteWBCTasks(tx);
}

}  // namespace

// NoOp fills the down slot, so nothing here turns the UUID columns back into names.
Migration M08ObjectregistryConf() { return {8, "objectregistry_conf", Up, NoOp}; }

}  // namespace vorerero::pdb::migrate
