// Upstream buckets: the set of one virtual bucket in one virtual region is
// added, activated, retired and removed as a whole.
#include "pkg/conf/errors.h"
#include "pkg/conf/internal.h"
#include "pkg/conf/load.h"
#include "pkg/conf/postgres_storage.h"
#include "pkg/conf/rows.h"

namespace vorerero::conf {

using detail::Querier;

// Gives the whole set to the virtual bucket named by the first element; the VirtualBucketID of
// later elements is ignored. Both region pointers must be attached to each element, because the
// final validation follows them.
Error PostgresStorage::AddUpstreamBuckets(const Context& ctx, const std::vector<UpstreamBucket>& buckets) {
  if (buckets.empty()) return errors::New("empty upstream buckets slice provided");
  return change(ctx, [&](pdb::Tx& tx) -> Error {
    Querier q(tx);
    std::array<pdb::Param, 1> params{buckets.front().VirtualBucketID};
    VORERERO_TRY(auto found, detail::loadVirtualBuckets(q, "vb.id = $1", params, {}));
    if (found.empty()) return ErrVirtualBucketNotFound;
    conf::VirtualBucket& vb = *found.front();
    for (const UpstreamBucket& element : buckets) {
      // An element with an ID counts as saved already and stops the whole call.
      if (!element.ID.IsNil()) return ErrUpstreamBucketAlreadySaved;
      // Works on a copy, so the caller's elements never receive the new ID, state or name.
      auto ub = std::make_shared<UpstreamBucket>(element);
      ub->ID = UUID::NewRandom();
      ub->VirtualBucketID = vb.ID;
      ub->State = kStateEmbryonic;
      ub->CreatedAt = detail::now();
      ub->Name = detail::generateBucketName(vb.Name);
      VORERERO_RETURN_IF_ERROR(detail::insertUpstreamBucket(q, *ub));
      // Attaching the new records to the loaded bucket lets the validation below see old and new
      // upstream buckets together.
      vb.UpstreamBuckets.push_back(std::move(ub));
    }
    // Runs after the inserts, so a set that breaks the bucket's rules is reported as an error from
    // inside the change.
    return vb.Validate();
  });
}

// Moves only embryonic rows, so active and retired ones keep their state and a repeated call finds
// nothing left to change.
Error PostgresStorage::ActivateUpstreamBuckets(const Context& ctx, const UUID& virtual_bucket_id,
                                               const UUID& virtual_region_id) {
  return change(ctx, [&](pdb::Tx& tx) -> Error {
    return Querier(tx).Exec(
        "UPDATE upstream_buckets SET state = 'active' "
        "WHERE state = 'embryonic' AND virtual_bucket_id = $1 AND virtual_region_id = $2",
        virtual_bucket_id, virtual_region_id);
  });
}

Error PostgresStorage::RetireUpstreamBuckets(const Context& ctx, const UUID& virtual_bucket_id,
                                             const UUID& virtual_region_id) {
  return change(ctx, [&](pdb::Tx& tx) -> Error {
    Querier q(tx);
    std::array<pdb::Param, 1> params{virtual_bucket_id};
    // Related records are left out because the check below needs only the bucket's own State and
    // VirtualRegionID.
    VORERERO_TRY(auto found, detail::loadVirtualBuckets(q, "vb.id = $1", params, {.related = false}));
    if (found.empty()) return ErrVirtualBucketNotFound;
    const conf::VirtualBucket& vb = *found.front();
    // Buckets in the bucket's own region go only with the bucket; those in
    // a region it moves away from may go at any time.
    if (vb.State != kStateRetired && vb.VirtualRegionID == virtual_region_id) return ErrUpstreamBucketInUse;
    // Embryonic rows are not touched; RemoveUpstreamBuckets accepts them without retiring.
    return q.Exec(
        "UPDATE upstream_buckets SET state = 'retired' "
        "WHERE state = 'active' AND virtual_bucket_id = $1 AND virtual_region_id = $2",
        virtual_bucket_id, virtual_region_id);
  });
}

// Checks the state of each row before deleting any: with one retired and one active row the call
// fails and issues no DELETE.
Error PostgresStorage::RemoveUpstreamBuckets(const Context& ctx, const UUID& virtual_bucket_id,
                                             const UUID& virtual_region_id) {
  return change(ctx, [&](pdb::Tx& tx) -> Error {
    Querier q(tx);
    VORERERO_TRY(
        auto rows,
        q.Query("SELECT id, state FROM upstream_buckets WHERE virtual_bucket_id = $1 AND virtual_region_id = $2",
                virtual_bucket_id, virtual_region_id));
    if (rows.empty()) return ErrUpstreamBucketMissing;
    std::vector<UUID> ids;
    for (const pdb::Row& row : rows) {
      UUID id;
      std::string state;
      detail::RowReader r(row, 0);
      VORERERO_RETURN_IF_ERROR(r(id)(state).Err());
      if (state != kStateEmbryonic && state != kStateRetired) {
        return errors::Errorf("upstream bucket cannot be deleted when in the {} state: {}", state,
                              ErrUpstreamBucketStateTransitionInvalid);
      }
      ids.push_back(id);
    }
    // Deletes by the ids just checked instead of repeating the filter, so a row whose state was
    // not looked at cannot be caught up in it.
    return q.Exec("DELETE FROM upstream_buckets WHERE id = ANY($1::uuid[])", ids);
  });
}

}  // namespace vorerero::conf
