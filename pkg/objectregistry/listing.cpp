// Listings of objects, versions and multipart uploads: one SELECT each,
// without locks. With a delimiter the SELECT is restricted to one
// representative key per common prefix, found by a recursive query that
// skips each group with one index probe (a loose index scan).
#include "pkg/objectregistry/listing.h"

#include "pkg/objectregistry/errors.h"
#include "pkg/objectregistry/registry.h"
#include "pkg/objectregistry/rows.h"
#include "pkg/objectregistry/version_id.h"

namespace vorerero::objectregistry {

namespace {

using namespace detail;

// The largest code point: under byte-wise collation it sorts after every
// other character, so prefix + it bounds every key that begins with prefix.
constexpr std::string_view kMaxChar = "\xF4\x8F\xBF\xBF";

// A statement's parameters as it is built.
class statement {
 public:
  // Appends a parameter; its placeholder.
  std::string add(pdb::Param p) {
    params_.push_back(std::move(p));
    return "$" + std::to_string(params_.size());
  }
  std::string sql;
  const std::vector<pdb::Param>& params() const { return params_; }

 private:
  std::vector<pdb::Param> params_;
};

// The LIKE pattern of keys that begin with prefix, taken literally.
std::string likePrefix(std::string_view prefix) {
  std::string p;
  for (char c : prefix) {
    if (c == '%' || c == '_' || c == '\\') p.push_back('\\');
    p.push_back(c);
  }
  p.push_back('%');
  return p;
}

// The number of characters in UTF-8 text.
int64_t charCount(std::string_view s) {
  int64_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The common prefix of key under prefix and delimiter (prefix, the rest
// up to and with the first delimiter), or "" when the key has none.
std::string commonPrefix(std::string_view key, std::string_view prefix, std::string_view delimiter) {
  if (delimiter.empty() || !key.starts_with(prefix)) return "";
  const size_t at = key.find(delimiter, prefix.size());
  if (at == std::string_view::npos) return "";
  return std::string(key.substr(0, at + delimiter.size()));
}

// Where a listing starts. A marker that is itself a common prefix (the
// NextMarker of a page that ended in a group) continues after the whole
// group, whose keys that page has already reported as the prefix.
std::string startAfter(const std::string& marker, std::string_view prefix, std::string_view delimiter) {
  if (!marker.empty() && commonPrefix(marker, prefix, delimiter) == marker) return marker + std::string(kMaxChar);
  return marker;
}

// Restricts st's query on table to the representative keys: the first key
// of each group of keys sharing a common prefix, and every key without one,
// in key order; at most limit of them. extra is a condition on the table's
// own rows (for objects: current and not deleted).
void representativeKeys(statement& st, std::string_view table, std::string_view extra, const UUID& bucket,
                        const std::string& from, bool inclusive, const std::string& prefix,
                        const std::string& delimiter, int64_t limit) {
  const std::string b = st.add(bucket), pattern = st.add(likePrefix(prefix)), after = st.add(charCount(prefix) + 1),
                    d = st.add(delimiter), p = st.add(prefix);
  const std::string start = st.add(from);
  st.sql += fmt::format(
      " AND key IN (WITH RECURSIVE t AS ("
      "SELECT MIN(key) AS key FROM {0} WHERE virtual_bucket_id = {1} AND key {2} {3}::text AND key LIKE {4}::text{5} "
      "UNION ALL SELECT (SELECT key FROM {0} WHERE key > t.key AND key LIKE {4}::text "
      "AND key > CASE WHEN STRPOS(SUBSTRING(t.key FROM {6}::int), {7}::text) > 0 "
      "THEN {8}::text || SPLIT_PART(SUBSTRING(t.key FROM {6}::int), {7}::text, 1) || {7}::text || E'\\U0010FFFF' "
      "ELSE t.key END AND virtual_bucket_id = {1}{5} ORDER BY key LIMIT 1) FROM t WHERE t IS NOT NULL) "
      "SELECT key FROM t WHERE t IS NOT NULL LIMIT {9})",
      table, b, inclusive ? ">=" : ">", start, pattern, extra, after, d, p, st.add(limit));
}

// The conditions every listing shares: the prefix, taken literally, and
// with a delimiter the representative keys.
void commonConditions(statement& st, std::string_view table, std::string_view extra, const UUID& bucket,
                      const std::string& from, bool inclusive, const std::string& prefix, const std::string& delimiter,
                      int64_t repLimit) {
  if (!prefix.empty()) {
    // The range repeats the pattern's bound so that even a generic plan
    // starts its index scan at the prefix.
    st.sql += " AND key LIKE " + st.add(likePrefix(prefix)) + "::text AND key >= " + st.add(prefix) + "::text";
  }
  if (!delimiter.empty()) representativeKeys(st, table, extra, bucket, from, inclusive, prefix, delimiter, repLimit);
}

Result<pdb::Rows> run(const Context& ctx, const pdb::DB& db, const statement& st) {
  return db.Main().QueryParams(ctx, st.sql, st.params());
}

// Truncates rows to max (the caller fetched one more), then sorts the kept
// rows into common prefixes and entries. A page that ends inside a group
// gives the group's prefix as its next marker, so that the next page
// continues after the group. Returns whether the last kept row collapsed
// into a prefix.
template <class T, class Key>
bool page(std::vector<T>& rows, int max, const std::string& prefix, const std::string& delimiter, Key key,
          std::vector<T>& entries, std::vector<std::string>& prefixes, bool& truncated, std::string& next) {
  truncated = rows.size() > static_cast<size_t>(max);
  if (truncated) rows.resize(static_cast<size_t>(max));
  bool lastGrouped = false;
  for (T& r : rows) {
    std::string common = commonPrefix(key(r), prefix, delimiter);
    lastGrouped = !common.empty();
    if (lastGrouped) {
      if (prefixes.empty() || prefixes.back() != common) prefixes.push_back(std::move(common));
    } else {
      entries.push_back(std::move(r));
    }
  }
  if (truncated) next = lastGrouped ? prefixes.back() : key(entries.back());
  return truncated && lastGrouped;
}

constexpr std::string_view kCurrent = " AND latest = TRUE AND delete_marker = FALSE";

}  // namespace

Result<ListObjectsResult> PgRegistry::ListBucketObjects(const Context& ctx, const conf::VirtualBucket& bucket,
                                                        const std::string& prefix, const std::string& marker,
                                                        const std::string& delimiter, int maxKeys) const {
  ListObjectsResult out;
  if (maxKeys <= 0) return out;
  const std::string from = startAfter(marker, prefix, delimiter);
  statement st;
  st.sql = "SELECT " + std::string(kListedObjectColumns) +
           " FROM objects WHERE virtual_bucket_id = " + st.add(bucket.ID) + std::string(kCurrent) + " AND key > " +
           st.add(from) + "::text";
  commonConditions(st, "objects", kCurrent, bucket.ID, from, false, prefix, delimiter, int64_t{maxKeys} + 1);
  st.sql += " ORDER BY virtual_bucket_id, key, mod_time DESC LIMIT " + st.add(int64_t{maxKeys} + 1);
  VORERERO_TRY(pdb::Rows rows, run(ctx, db_, st));
  VORERERO_TRY(std::vector<ObjectInfo> objects, readRows(rows, readListedObject));
  page(
      objects, maxKeys, prefix, delimiter, [](const ObjectInfo& o) { return o.Key; }, out.Objects, out.Prefixes,
      out.IsTruncated, out.NextMarker);
  return out;
}

Result<ListObjectVersionsResult> PgRegistry::ListBucketObjectVersions(
    const Context& ctx, const conf::VirtualBucket& bucket, const std::string& prefix, const std::string& keyMarker,
    const std::string& versionIDMarker, const std::string& delimiter, int maxKeys) const {
  ListObjectVersionsResult out;
  if (maxKeys <= 0) return out;
  std::optional<int64_t> before;  // the marker version's time
  if (!keyMarker.empty() && !versionIDMarker.empty()) {
    if (versionIDMarker == kNullVersionID) {
      auto row = db_.QueryRow(
          ctx, "SELECT mod_time FROM objects WHERE virtual_bucket_id = $1 AND key = $2 AND version_id = ''", bucket.ID,
          keyMarker);
      if (row) {
        VORERERO_TRY(before, row->Get<int64_t>(0));
      } else if (row.error() != pdb::ErrNoRows) {
        return Unexpected(row.error());
      }
    } else {
      auto t = decodeVersionID(versionIDMarker);
      if (!t) return Unexpected(ErrInvalidVersionIDMarker);
      before = *t;
    }
  }
  const std::string from = versionIDMarker.empty() ? startAfter(keyMarker, prefix, delimiter) : keyMarker;
  statement st;
  st.sql = "SELECT " + std::string(kObjectColumns) + " FROM objects WHERE virtual_bucket_id = " + st.add(bucket.ID);
  const std::string k = st.add(from);
  st.sql +=
      before ? fmt::format(" AND (key > {0}::text OR (key = {0}::text AND mod_time < {1}::bigint))", k, st.add(*before))
             : " AND key > " + k + "::text";
  commonConditions(st, "objects", "", bucket.ID, from, true, prefix, delimiter, int64_t{maxKeys} + 2);
  st.sql += " ORDER BY key, mod_time DESC LIMIT " + st.add(int64_t{maxKeys} + 1);
  VORERERO_TRY(pdb::Rows rows, run(ctx, db_, st));
  VORERERO_TRY(std::vector<ObjectInfo> versions, readRows(rows, readObject));
  const bool endsInGroup = page(
      versions, maxKeys, prefix, delimiter, [](const ObjectInfo& o) { return o.Key; }, out.Objects, out.Prefixes,
      out.IsTruncated, out.NextMarker);
  if (out.IsTruncated && !endsInGroup) {
    const std::string& id = out.Objects.back().VersionID;
    out.NextVersionIDMarker = id.empty() ? std::string(kNullVersionID) : id;
  }
  return out;
}

Result<ListMultipartUploadsResult> PgRegistry::ListMultipartUploads(
    const Context& ctx, const conf::VirtualBucket& bucket, const std::string& prefix, const std::string& keyMarker,
    const std::string& uploadIDMarker, const std::string& delimiter, int maxUploads) const {
  ListMultipartUploadsResult out;
  if (maxUploads <= 0) return out;
  const bool both = !keyMarker.empty() && !uploadIDMarker.empty();
  const std::string from = both ? keyMarker : startAfter(keyMarker, prefix, delimiter);
  statement st;
  st.sql = "SELECT " + std::string(kMultipartUploadColumns) +
           " FROM multipart_uploads WHERE virtual_bucket_id = " + st.add(bucket.ID);
  const std::string k = st.add(from);
  st.sql += both ? fmt::format(" AND (key > {0}::text OR (key = {0}::text AND upload_id > {1}::text))", k,
                               st.add(uploadIDMarker))
                 : " AND key > " + k + "::text";
  commonConditions(st, "multipart_uploads", "", bucket.ID, from, true, prefix, delimiter, int64_t{maxUploads} + 2);
  st.sql += " ORDER BY virtual_bucket_id, key, upload_id LIMIT " + st.add(int64_t{maxUploads} + 1);
  VORERERO_TRY(pdb::Rows rows, run(ctx, db_, st));
  VORERERO_TRY(std::vector<MultipartUploadInfo> uploads, readRows(rows, readMultipartUpload));
  const bool endsInGroup = page(
      uploads, maxUploads, prefix, delimiter, [](const MultipartUploadInfo& u) { return u.Key; }, out.Uploads,
      out.Prefixes, out.IsTruncated, out.NextMarker);
  if (out.IsTruncated && !endsInGroup) out.NextUploadIDMarker = out.Uploads.back().UploadID;
  return out;
}

Result<ListMultipartUploadsResult> PgRegistry::ListMultipartUploadsInitiatedBefore(const Context& ctx,
                                                                                   const UUID& bucketID,
                                                                                   TimePoint cutoff, int limit) const {
  ListMultipartUploadsResult out;
  if (limit <= 0) return out;
  VORERERO_TRY(pdb::Rows rows, db_.Query(ctx,
                                         "SELECT " + std::string(kMultipartUploadColumns) +
                                             " FROM multipart_uploads WHERE virtual_bucket_id = $1 AND initiated < $2 "
                                             "ORDER BY initiated LIMIT $3",
                                         bucketID, cutoff, int64_t{limit} + 1));
  VORERERO_TRY(out.Uploads, readRows(rows, readMultipartUpload));
  out.IsTruncated = out.Uploads.size() > static_cast<size_t>(limit);
  if (out.IsTruncated) out.Uploads.resize(static_cast<size_t>(limit));
  return out;
}

}  // namespace vorerero::objectregistry
