// Lookups and deletions of object versions.
#include "pkg/objectregistry/errors.h"
#include "pkg/objectregistry/register_object.h"
#include "pkg/objectregistry/registry.h"
#include "pkg/objectregistry/statements.h"
#include "pkg/objectregistry/tree.h"
#include "pkg/objectregistry/version_id.h"
#include "pkg/pdb/transaction.h"

namespace vorerero::objectregistry {

namespace {

using namespace detail;

// Takes the row with the highest mod_time, delete markers included, so a lookup of a deleted key
// succeeds and its caller has to check DeleteMarker.
const std::string kSelectNewest = fmt::format(
    "SELECT {} FROM objects WHERE virtual_bucket_id = $1 AND key = $2 "
    "ORDER BY virtual_bucket_id, key, mod_time DESC LIMIT 1",
    kObjectColumns);
const std::string kSelectVersion =
    fmt::format("SELECT {} FROM objects WHERE virtual_bucket_id = $1 AND key = $2 AND version_id = $3", kObjectColumns);
const std::string kSelectKeyForUpdate =
    fmt::format("SELECT {} FROM objects WHERE virtual_bucket_id = $1 AND key = $2 FOR UPDATE", kObjectColumns);
// The lock lasts until the transaction ends, so the row that the condition is checked against is
// still the same when it is removed.
const std::string kSelectVersionForUpdate = kSelectVersion + " FOR UPDATE";
// A GET's or HEAD's one round trip.
const std::string kNewestTree = objectTreesQuery(kSelectNewest);
// Constants in one file are initialised in order of definition, so both tree queries must stay
// below the SELECTs they wrap.
const std::string kVersionTree = objectTreesQuery(kSelectVersion);

// The one object of a lookup (treesQuery from objectTreesQuery), with its
// full segment tree, or notFound.
template <class... A>
Result<ObjectInfo> lookup(const Context& ctx, const pdb::DB& db, const std::string& treesQuery, const Error& notFound,
                          const A&... args) {
  Querier q(ctx, db);
  VORERERO_TRY(std::vector<ObjectInfo> found, loadObjectTrees(q, treesQuery, params(args...)));
  if (found.empty()) return Unexpected(notFound);
  return std::move(found[0]);
}

}  // namespace

Result<ObjectInfo> PgRegistry::GetVirtualObject(const Context& ctx, const conf::VirtualBucket& bucket,
                                                const std::string& key) const {
  return lookup(ctx, db_, kNewestTree, ErrObjectNotFound, bucket.ID, key);
}

Result<ObjectInfo> PgRegistry::GetVirtualObjectVersion(const Context& ctx, const conf::VirtualBucket& bucket,
                                                       const std::string& key, const std::string& versionID) const {
  return lookup(ctx, db_, kVersionTree, ErrObjectVersionNotFound, bucket.ID, key, storedVersionID(versionID));
}

// The two marker methods write a new row through the registration transaction, and differ in
// whether that row gets a version id or becomes the null version. DeletePermanent removes the
// key's single row instead, and treats an absent key as success.
Outcome<ObjectInfo> PgRegistry::DeleteVirtualObject(const Context& ctx, const conf::VirtualBucket& bucket,
                                                    const std::string& key, DeleteMethod method,
                                                    const WriteCondition& condition) const {
  if (method != DeletePermanent) {
    ObjectInfo marker{.ID = UUID::NewRandom().String(), .VirtualBucketID = bucket.ID, .Key = key, .DeleteMarker = true};
    RegisterVirtualObjectTransaction tx(ctx, *this, std::move(marker), method == DeleteVersionedMarker, false);
    tx.SetCondition(condition);
    if (Error err = tx.Commit()) return {{}, err};
    return {tx.GetVirtualObjectInfo(), {}};
  }
  Error err = pdb::RunTransactionWithRetry(ctx, db_, false, [&](pdb::Tx& tx) -> Error {
    Querier q(tx);
    VORERERO_TRY(std::vector<ObjectInfo> rows, loadObjects(q, kSelectKeyForUpdate, params(bucket.ID, key), false));
    if (rows.empty()) return {};  // already gone
    // The SELECT locks every version of the key, so this count is complete. With several versions
    // nothing is removed, because the key alone does not say which one is meant.
    if (rows.size() > 1) return errors::Errorf("object {:?} has {} versions, not one", key, rows.size());
    // A delete marker counts as no object, so the condition is then tested against null.
    VORERERO_RETURN_IF_ERROR(condition.HeldBy(rows[0].DeleteMarker ? nullptr : &rows[0]));
    return removeVersion(*this, tx, rows[0], "");
  });
  // The value names just the bucket and key, whether a row was removed, none existed or the
  // transaction failed.
  return {ObjectInfo{.VirtualBucketID = bucket.ID, .Key = key}, err};
}

Outcome<ObjectInfo> PgRegistry::DeleteVirtualObjectVersion(const Context& ctx, const conf::VirtualBucket& bucket,
                                                           const std::string& key, const std::string& versionID,
                                                           const WriteCondition& condition) const {
  ObjectInfo deleted;
  Error err = pdb::RunTransactionWithRetry(ctx, db_, false, [&](pdb::Tx& tx) -> Error {
    // The callback can run again after a failed attempt. Without this reset, a retry that finds
    // the row gone would return the row of the earlier attempt along with the error.
    deleted = {};
    Querier q(tx);
    VORERERO_TRY(std::vector<ObjectInfo> rows,
                 loadObjects(q, kSelectVersionForUpdate, params(bucket.ID, key, storedVersionID(versionID)), false));
    // Unlike the permanent deletion by key, a missing version is an error here.
    if (rows.empty()) return ErrObjectNotFound;
    VORERERO_RETURN_IF_ERROR(condition.HeldBy(&rows[0]));
    deleted = std::move(rows[0]);
    VORERERO_RETURN_IF_ERROR(removeVersion(*this, tx, deleted, ""));
    // Promotion has to follow the removal, or the newest row found could be the one being deleted.
    // Of v1, v2 and v3, deleting v3 makes v2 the latest; deleting v1 leaves the flag on v3.
    if (deleted.Latest) VORERERO_RETURN_IF_ERROR(promoteNewest(tx, {bucket.ID}, {key}));
    return {};
  });
  return {std::move(deleted), err};
}

}  // namespace vorerero::objectregistry
