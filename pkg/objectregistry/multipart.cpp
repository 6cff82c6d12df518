// Multipart uploads: registration, parts, completion and abort.
#include "pkg/objectregistry/multipart.h"

#include "pkg/objectregistry/errors.h"
#include "pkg/objectregistry/register_object.h"
#include "pkg/objectregistry/rows.h"
#include "pkg/objectregistry/statements.h"

namespace vorerero::objectregistry {

namespace {

using namespace detail;

// Keeps multipart uploads in the database from registration to completion or abort. Registering an
// upload or a part only builds a transaction value; its setters fill in the rest, and its Commit
// writes the row. loadUpload is the shared read: lookup, completion and abort go through it, so an
// upload that is not there gives each of them ErrNoSuchMultipartUpload. Completion turns the
// loaded parts into one object record, while abort deletes the upload and hands back what was
// loaded.
const std::string kSelectUpload = fmt::format(
    "SELECT {0}, {1} FROM multipart_uploads u LEFT JOIN multipart_upload_parts p "
    "ON p.virtual_bucket_id = u.virtual_bucket_id AND p.key = u.key AND p.upload_id = u.upload_id "
    "WHERE u.virtual_bucket_id = $1 AND u.key = $2 AND u.upload_id = $3 ORDER BY p.part_number",
    columns("u", kMultipartUploadColumns), columns("p", kMultipartUploadPartColumns));
// The upload with its parts by part number; ErrNoSuchMultipartUpload.
template <class Q>
Result<MultipartUploadInfo> loadUpload(Q& q, const UUID& bucket, const std::string& key, const std::string& id) {
  VORERERO_TRY(pdb::Rows rows, q.Query(kSelectUpload, bucket, key, id));
  // The LEFT JOIN gives an upload without parts one row, so no rows at all means that the upload
  // itself is missing.
  if (rows.empty()) return Unexpected(ErrNoSuchMultipartUpload);
  MultipartUploadInfo u;
  // The join repeats the upload's columns in each row, so the first row is enough for them.
  RowReader r(rows[0], 0);
  VORERERO_RETURN_IF_ERROR(readMultipartUpload(r, u));
  for (const pdb::Row& row : rows) {
    // The part's columns follow the upload's in the select list, so this reader starts just past
    // them.
    RowReader p(row, columnCount(kMultipartUploadColumns));
    // For an upload without parts the one row has null part columns; skipping it leaves
    // UploadedParts empty.
    if (p.Null()) continue;
    MultipartUploadPart part;
    VORERERO_RETURN_IF_ERROR(readMultipartUploadPart(p, part));
    u.UploadedParts.push_back(std::move(part));
  }
  return u;
}

}  // namespace

Result<RegisterMultipartUploadTransaction> PgRegistry::RegisterMultipartUpload(const Context&,
                                                                               const ObjectArgs& args) const {
  // The upload ID is drawn here, so UploadID() answers before anything is stored. Completion later
  // uses the same ID for the object.
  return RegisterMultipartUploadTransaction(*this, MultipartUploadInfo{.VirtualBucketID = args.Bucket.ID,
                                                                       .Key = args.Name,
                                                                       .UploadID = UUID::NewRandom().String(),
                                                                       .Initiated = std::chrono::system_clock::now(),
                                                                       .Metadata = args.Metadata});
}

Error RegisterMultipartUploadTransaction::Commit(const Context& ctx) {
  const MultipartUploadInfo& u = upload;
  // The values follow the column order of kMultipartUploadColumns: a new column needs its place
  // there, a placeholder and an argument here, all in the same position.
  auto r = reg.DB().Exec(ctx,
                         "INSERT INTO multipart_uploads (" + std::string(kMultipartUploadColumns) +
                             ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)",
                         u.VirtualBucketID, nullIfEmpty(u.Key), nullIfEmpty(u.UploadID), u.Initiated, u.InitiatorID,
                         u.OwnerID, u.StorageClass, metadataJSON(u.Metadata), nullIfEmpty(u.UpstreamID),
                         extAttrsJSON(u.ExtendedAttrs), pdb::Json{SegmentConfigJSON(u.SegmentConfig)});
  return r ? Error() : r.error();
}

Result<MultipartUploadInfo> PgRegistry::GetVirtualMultipartUploadInfo(const Context& ctx,
                                                                      const conf::VirtualBucket& bucket,
                                                                      const std::string& key,
                                                                      const std::string& uploadID) const {
  // Querier binds the context to db_, so that loadUpload can call Query as it does on a
  // transaction, without passing a context. This is why loadUpload is a template.
  Querier q(ctx, db_);
  return loadUpload(q, bucket.ID, key, uploadID);
}

Result<RegisterObjectPartTransaction> PgRegistry::RegisterObjectPart(const Context&, const ObjectPartArgs& args) const {
  // Whether the upload exists is not checked here; that shows only when Commit inserts the part.
  // Sizes, ETags and checksum come from the setters, the time from Commit.
  return RegisterObjectPartTransaction(*this, args.Bucket, args.Object,
                                       MultipartUploadPart{.VirtualBucketID = args.Bucket.ID,
                                                           .Key = args.Object,
                                                           .UploadID = args.UploadID,
                                                           .PartNumber = args.PartNumber});
}

namespace {

// Both inserts share this list, so their arguments must come in the same order, that of
// kMultipartUploadPartColumns.
const std::string kPartValues = "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)";
// DO NOTHING turns a part number already taken into zero inserted rows instead of an error, which
// is how Commit tells a first upload from a repeated one.
const std::string kInsertNewPart = "INSERT INTO multipart_upload_parts (" + std::string(kMultipartUploadPartColumns) +
                                   ") " + kPartValues +
                                   " ON CONFLICT (virtual_bucket_id, key, upload_id, part_number) DO NOTHING";
// FOR UPDATE holds the row until the transaction ends, so a second replacement of the same part
// waits here before it reads the ETag.
const std::string kLockPart =
    "SELECT upstream_etag FROM multipart_upload_parts "
    "WHERE virtual_bucket_id = $1 AND key = $2 AND upload_id = $3 AND part_number = $4 FOR UPDATE";
// An insert rather than a plain update, so it also works if the row went away after kInsertNewPart
// met it. The conflict branch leaves the key columns alone and takes the rest from the new values.
const std::string kUpsertPart = "INSERT INTO multipart_upload_parts (" + std::string(kMultipartUploadPartColumns) +
                                ") " + kPartValues +
                                " ON CONFLICT (virtual_bucket_id, key, upload_id, part_number) DO UPDATE SET "
                                "mod_time = excluded.mod_time, size = excluded.size, "
                                "upstream_size = excluded.upstream_size, etag = excluded.etag, "
                                "upstream_etag = excluded.upstream_etag, checksum = excluded.checksum";

// The part's row replaced under its lock; the upstream ETag it held, "" when
// there was none.
Result<std::string> replacePart(pdb::Tx& tx, const MultipartUploadPart& p) {
  VORERERO_TRY(pdb::Rows old,
               tx.Query(kLockPart, p.VirtualBucketID, nullIfEmpty(p.Key), nullIfEmpty(p.UploadID), p.PartNumber));
  std::string replaced;
  if (!old.empty()) {
    // The column can be null, and a null is reported like a missing row, as "".
    VORERERO_TRY(std::optional<std::string> etag, old[0].Get<std::optional<std::string>>(0));
    replaced = etag.value_or("");
  }
  // Must come after the read above, since it overwrites the ETag that is to be returned.
  VORERERO_RETURN_IF_ERROR(tx.Exec(kUpsertPart, p.VirtualBucketID, nullIfEmpty(p.Key), nullIfEmpty(p.UploadID),
                                   p.PartNumber, p.ModTime, p.Size, p.UpstreamSize, nullIfEmpty(p.ETag),
                                   nullIfEmpty(p.UpstreamETag), nullIfEmpty(p.Checksum)));
  return replaced;
}

}  // namespace

Error RegisterObjectPartTransaction::Commit(const Context& ctx) {
  part.ModTime = std::chrono::system_clock::now();
  // Cleared first, so that a Commit that fails or inserts a new row does not show the result of an
  // earlier one.
  replacedUpstreamETag.clear();
  const MultipartUploadPart& p = part;
  // The first upload of a part number, the usual case, is one statement.
  VORERERO_TRY(int64_t inserted,
               reg.DB().Exec(ctx, kInsertNewPart, p.VirtualBucketID, nullIfEmpty(p.Key), nullIfEmpty(p.UploadID),
                             p.PartNumber, p.ModTime, p.Size, p.UpstreamSize, nullIfEmpty(p.ETag),
                             nullIfEmpty(p.UpstreamETag), nullIfEmpty(p.Checksum)));
  if (inserted > 0) return {};
  // An upload again: the row is read and replaced under its lock, so that of
  // two uploads at once the later one learns the earlier one's ETag, and
  // every replaced ETag is reported exactly once.
  VORERERO_TRY(pdb::Tx tx, reg.DB().Begin(ctx));
  // With "a" stored and "b" and "c" arriving together, "b" may lock first, read "a" and write
  // itself; "c" then reads "b". So "a" and "b" are each returned once and "c" stays in the row.
  Result<std::string> replaced = replacePart(tx, p);
  if (!replaced) {
    (void)tx.Rollback();  // the statement's failure is the one reported
    return replaced.error();
  }
  VORERERO_RETURN_IF_ERROR(tx.Commit());
  // Set only once the commit has succeeded, because until then the old row may still stand. An
  // equal ETag is not reported: the row still names that upstream object.
  if (*replaced != p.UpstreamETag) replacedUpstreamETag = std::move(*replaced);
  return {};
}

Result<ObjectInfo> PgRegistry::CompleteMultipartUpload(const Context& ctx, const conf::VirtualBucket& bucket,
                                                       const std::string& key, const std::string& uploadID,
                                                       int64_t size, const std::string& etag,
                                                       const std::vector<int>& parts, const SegmentInstance& instance,
                                                       const std::string& checksum,
                                                       const WriteCondition& condition) const {
  // An upload that was already completed or aborted stops here with ErrNoSuchMultipartUpload.
  VORERERO_TRY(MultipartUploadInfo upload, GetVirtualMultipartUploadInfo(ctx, bucket, key, uploadID));
  const std::map<int, MultipartUploadPart> uploaded = upload.Parts();
  // Size, ETag and checksum are taken from the caller as given, not worked out from the parts; the
  // metadata is what was stored when the upload was registered.
  ObjectInfo o{.ID = uploadID,
               .VirtualBucketID = bucket.ID,
               .Key = key,
               .Size = size,
               .ETag = etag,
               .Metadata = upload.Metadata,
               .ExtendedAttrs = ObjectExtAttrs{},
               .Checksum = checksum};
  // Only the listed parts are recorded, in the caller's order. With parts 1, 2 and 3 of 10, 20 and
  // 30 bytes and the list {1, 2}, the object gets {1, 10} and {2, 20}.
  for (int n : parts) {
    auto it = uploaded.find(n);
    // The caller checked the list; a number that is not there is refused
    // rather than recorded with a size nobody sent.
    if (it == uploaded.end()) return Unexpected(errors::Errorf("upload {:?} has no part {}", uploadID, n));
    o.Parts.push_back({n, it->second.Size});
  }
  RegisterVirtualObjectTransaction tx(ctx, *this, std::move(o), bucket.Versioning == conf::kVersioningEnabled, false);
  tx.SetNewSegmentInstance(instance);
  tx.SetBucketCaching(bucket.Caching);
  tx.SetCondition(condition);
  // Makes Commit remove the upload in the transaction that records the version, so that neither
  // happens without the other.
  tx.SetCompletesUpload();
  VORERERO_RETURN_IF_ERROR(tx.Commit());
  return tx.GetVirtualObjectInfo();
}

Outcome<MultipartUploadInfo> PgRegistry::AbortMultipartUpload(const Context& ctx, const conf::VirtualBucket& bucket,
                                                              const std::string& key,
                                                              const std::string& uploadID) const {
  MultipartUploadInfo loaded;
  auto tx = db_.Begin(ctx);
  if (!tx) return {loaded, tx.error()};
  // Loaded before the delete, in the same transaction, because afterwards there are no rows left
  // to return.
  auto found = loadUpload(*tx, bucket.ID, key, uploadID);
  if (!found) {
    (void)tx->Rollback();  // nothing was changed
    return {loaded, found.error()};
  }
  loaded = std::move(*found);
  // From here on an error comes back together with the loaded upload, so a filled value does not
  // mean that the abort took effect; callers must look at the error.
  if (auto r = tx->Exec(kDeleteUpload, bucket.ID, key, uploadID); !r) {
    (void)tx->Rollback();  // the delete's failure is the one reported
    return {loaded, r.error()};
  }
  return {loaded, tx->Commit()};
}

}  // namespace vorerero::objectregistry
