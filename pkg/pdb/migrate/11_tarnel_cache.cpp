/*
 * Adds a second set of system regions, '#RC', on the backend that migration 8 inserted, and gives
 * every virtual bucket an upstream bucket there. The regions go in before the link and the buckets
 * that refer to them.
 */
#include <chrono>

#include "pkg/base/uuid.h"
#include "pkg/pdb/migrate/all.h"
#include "pkg/pdb/migrate/generate_bucket_name.h"
#include "pkg/pdb/migrate/system_rows.h"

namespace vorerero::pdb::migrate {

namespace {

Error Up(Tx& tx) {
  // The unique index allows one instance per segment and virtual region, and creating it fails if
  // duplicates already exist.
  if (Error e = ExecAll(tx, {"CREATE UNIQUE INDEX ON segment_instances (segment_id, virtual_region_id)",
                             "CREATE INDEX ON segment_instances (created_at)"}))
    return e;
  VORERERO_RETURN_IF_ERROR(tx.Exec("INSERT INTO upstream_regions (id, name, backend_id) VALUES ($1, '#RC', $2)",
                                   kRCUpstreamRegionID, kCacheBackendID));
  VORERERO_RETURN_IF_ERROR(tx.Exec(
      "INSERT INTO virtual_regions (id, name, state, restricted, data_shards, parity_shards, performance_profile, "
      "discard_data_shards, is_default) VALUES ($1, '#RC', 'active', true, 1, 0, '', false, false)",
      kRCVirtualRegionID));
  VORERERO_RETURN_IF_ERROR(
      tx.Exec("INSERT INTO region_links (id, upstream_region_id, virtual_region_id) VALUES ($1, $2, $3)",
              kRCRegionLinkID, kRCUpstreamRegionID, kRCVirtualRegionID));

  // There is no filter on state, so inactive buckets get one as well.
  VORERERO_TRY(auto buckets, tx.Query("SELECT id, name, virtual_region_id FROM virtual_buckets"));
  // Taken once, before the loop, so all the buckets made here share one creation time.
  const auto began = std::chrono::system_clock::now();
  for (const Row& b : buckets) {
    VORERERO_TRY(auto id, b.Get<UUID>("id"));
    VORERERO_TRY(auto name, b.Get<std::string>("name"));
    VORERERO_RETURN_IF_ERROR(tx.Exec(
        "INSERT INTO upstream_buckets (id, name, state, virtual_bucket_id, virtual_region_id, upstream_region_id, "
        "created_at) VALUES ($1, $2, 'active', $3, $4, $5, $6)",
        UUID::NewRandom(), generateBucketName(name), id, kRCVirtualRegionID, kRCUpstreamRegionID, began));
  }
  return {};
}

}  // namespace

Migration M11TarnelCache() { return {11, "tarnel_cache", Up, NoOp}; }

}  // namespace vorerero::pdb::migrate
