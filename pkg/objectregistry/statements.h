// Package-internal: the registry's shared statements.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/objectregistry/registry.h"
#include "pkg/objectregistry/rows.h"
#include "pkg/pdb/tx.h"

namespace vorerero::objectregistry::detail {

// Parameters for Querier::Run.
template <class... A>
std::array<pdb::Param, sizeof...(A)> params(const A&... args) {
  return {pdb::Param(args)...};
}

// The failure of a statement, if any.
inline Error errorOf(const Result<int64_t>& r) { return r ? Error() : r.error(); }

// Now, in nanoseconds since the Unix epoch.
inline int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Removes a multipart upload ($1 bucket, $2 key, $3 upload id); its parts'
// rows go with it.
inline constexpr std::string_view kDeleteUpload =
    "DELETE FROM multipart_uploads WHERE virtual_bucket_id = $1 AND key = $2 AND upload_id = $3";

// The key's latest row, locked ($1 bucket, $2 key).
extern const std::string kSelectLatestForUpdate;
// The key's null version, locked ($1 bucket, $2 key).
extern const std::string kSelectNullVersionForUpdate;

// The two inserts below are deferred (pdb::Tx::Defer): they travel with
// the transaction's next statement or its COMMIT, whose failure is then
// theirs, passed through mapError.
using ErrorMapper = std::function<Error(Error)>;

// Inserts o alone (a delete marker).
void insertObject(pdb::Tx& tx, const ObjectInfo& o, const ErrorMapper& mapError);
// Inserts o linked to the live segment segmentID, which it locks; ErrNoRows
// when the segment is gone or condemned.
Error insertObjectOnSegment(pdb::Tx& tx, const ObjectInfo& o, const std::string& segmentID);
// Inserts o with a new segment of o's size holding instance (whose
// SegmentID names the segment) and its shards, and the link, in one
// statement. The instance must have a shard.
Error insertObjectWithInstance(pdb::Tx& tx, const ObjectInfo& o, SegmentInstance& instance,
                               const ErrorMapper& mapError);
// Inserts instance and its shards with the transaction's next statement
// or its COMMIT (whose error a failure becomes); the instance must have a
// shard.
void deferInsertInstance(pdb::Tx& tx, const SegmentInstance& instance);

// Deletes version o (its links go with it), first condemning each segment
// it links to, but keep, that no other version links to.
Error removeVersion(const PgRegistry& reg, pdb::Tx& tx, const ObjectInfo& o, const std::string& keep);

// Makes the newest remaining version (delete markers included) of each
// key (buckets[i], keys[i]) latest, locking it; a key without versions is
// left alone.
Error promoteNewest(pdb::Tx& tx, const std::vector<UUID>& buckets, const std::vector<std::string>& keys);

}  // namespace vorerero::objectregistry::detail
