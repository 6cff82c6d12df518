/*
 * Converts between database rows and the registry's records. Each read function takes its columns
 * through a RowReader strictly in sequence, so its chain must match the column list declared for
 * it in the header. Readers with JSON columns check the reader's error first and only then parse
 * the text. The functions at the end go the other way and turn empty values into NULL for inserts,
 * which the readers turn back into empty ones.
 */
#include "pkg/objectregistry/rows.h"

#include <nlohmann/json.hpp>

namespace vorerero::objectregistry::detail {

namespace {

using nlohmann::json;

Error badColumn(std::string_view column) { return errors::Errorf("objects: invalid {} column", column); }

Result<std::vector<ObjectPart>> parseParts(const std::optional<pdb::Json>& text) {
  std::vector<ObjectPart> parts;
  if (!text) return parts;
  // With exceptions off, malformed text yields a discarded value, which is neither null nor an
  // array and so ends in the error below. A JSON null counts as no parts.
  json j = json::parse(text->text, nullptr, false);
  if (j.is_null()) return parts;
  if (!j.is_array()) return Unexpected(badColumn("parts"));
  for (const json& p : j) {
    // A missing key falls back to a null json, which is not an integer, so {"number":1} without a
    // size is refused here and the get calls below cannot throw.
    if (!p.is_object() || !p.value("number", json()).is_number_integer() ||
        !p.value("size", json()).is_number_integer())
      return Unexpected(badColumn("parts"));
    parts.push_back({p["number"].get<int>(), p["size"].get<int64_t>()});
  }
  return parts;
}

Result<Metadata> parseMetadata(const std::optional<pdb::Json>& text) {
  Metadata m;
  if (!text) return m;
  json j = json::parse(text->text, nullptr, false);
  if (j.is_null()) return m;
  if (!j.is_object()) return Unexpected(badColumn("metadata"));
  for (const auto& [k, v] : j.items()) {
    // One non-string value, as in {"a":1}, fails the whole column; nothing is skipped or
    // converted.
    if (!v.is_string()) return Unexpected(badColumn("metadata"));
    m[k] = v.get<std::string>();
  }
  return m;
}

}  // namespace

Error readObject(RowReader& r, ObjectInfo& o) {
  std::optional<pdb::Json> parts, metadata, ext;
  std::optional<std::string> checksum;
  r(o.ID)(o.VirtualBucketID)(o.Key)(o.ModTime)(o.VersionID)(o.Latest)(o.DeleteMarker)(o.Size)(o.ETag)(o.StorageClass)(
      o.OwnerID)(o.Expiry)(parts)(metadata)(ext)(checksum);
  VORERERO_RETURN_IF_ERROR(r.Err());
  o.Checksum = checksum.value_or("");
  VORERERO_TRY(o.Parts, parseParts(parts));
  VORERERO_TRY(o.Metadata, parseMetadata(metadata));
  // Only the presence of the column is kept; its text is not parsed, matching the bare {} that
  // extAttrsJSON writes.
  if (ext) o.ExtendedAttrs = ObjectExtAttrs{};
  return {};
}

// Fills just the seven listed fields; the rest of o, its ID included, stays as the caller passed
// it.
Error readListedObject(RowReader& r, ObjectInfo& o) {
  r(o.VirtualBucketID)(o.Key)(o.ModTime)(o.Size)(o.ETag)(o.StorageClass)(o.OwnerID);
  return r.Err();
}

Error readObjectSegment(RowReader& r, ObjectSegment& s) {
  int32_t number = 0;
  r(s.ObjectID)(number)(s.SegmentID)(s.Start)(s.End);
  s.SegmentNumber = number;
  return r.Err();
}

Error readSegment(RowReader& r, Segment& s) {
  std::optional<std::string> digest;
  r(s.ID)(s.VirtualBucketID)(s.Size)(digest)(s.Tombstone);
  s.Digest = digest.value_or("");
  return r.Err();
}

Error readSegmentInstance(RowReader& r, SegmentInstance& i) {
  pdb::Json config;
  r(i.ID)(i.SegmentID)(i.VirtualRegionID)(config)(i.Tombstone)(i.CreatedAt);
  VORERERO_RETURN_IF_ERROR(r.Err());
  VORERERO_TRY(i.Config, ParseSegmentConfig(config.text));
  return {};
}

Error readSegmentShard(RowReader& r, SegmentShard& s) {
  int32_t index = 0;
  std::optional<std::string> digest;
  r(s.ID)(s.SegmentInstanceID)(s.UpstreamRegionID)(index)(s.Size)(digest)(s.BackendBucket)(s.BackendKey);
  s.ShardIndex = index;
  s.Digest = digest.value_or("");
  return r.Err();
}

Error readMultipartUpload(RowReader& r, MultipartUploadInfo& u) {
  std::optional<pdb::Json> metadata, ext, config;
  r(u.VirtualBucketID)(u.Key)(u.UploadID)(u.Initiated)(u.InitiatorID)(u.OwnerID)(u.StorageClass)(
      metadata)(u.UpstreamID)(ext)(config);
  VORERERO_RETURN_IF_ERROR(r.Err());
  VORERERO_TRY(u.Metadata, parseMetadata(metadata));
  if (ext) u.ExtendedAttrs = ObjectExtAttrs{};
  // A NULL config leaves SegmentConfig untouched.
  if (config) {
    VORERERO_TRY(u.SegmentConfig, ParseSegmentConfig(config->text));
  }
  return {};
}

Error readMultipartUploadPart(RowReader& r, MultipartUploadPart& p) {
  int16_t number = 0;
  std::optional<std::string> checksum;
  r(p.VirtualBucketID)(p.Key)(p.UploadID)(number)(p.ModTime)(p.Size)(p.UpstreamSize)(p.ETag)(p.UpstreamETag)(checksum);
  p.PartNumber = number;
  p.Checksum = checksum.value_or("");
  return r.Err();
}

std::optional<std::string> nullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<pdb::Json> metadataJSON(const Metadata& m) {
  if (m.empty()) return std::nullopt;
  // Replaced rather than thrown: metadata is the client's text.
  return pdb::Json{json(m).dump(-1, ' ', false, json::error_handler_t::replace)};
}

std::optional<pdb::Json> partsJSON(const std::vector<ObjectPart>& parts) {
  if (parts.empty()) return std::nullopt;
  json j = json::array();
  // Uses the keys parseParts requires: part 1 of 5 bytes becomes [{"number":1,"size":5}].
  for (const ObjectPart& p : parts) j.push_back({{"number", p.Number}, {"size", p.Size}});
  return pdb::Json{j.dump()};
}

std::optional<pdb::Json> extAttrsJSON(const std::optional<ObjectExtAttrs>& a) {
  if (!a) return std::nullopt;
  return pdb::Json{"{}"};
}

std::optional<TimePoint> timeOrNull(TimePoint t) {
  // A default-constructed time stands for unset, so that exact instant cannot be stored.
  if (t == TimePoint{}) return std::nullopt;
  return t;
}

}  // namespace vorerero::objectregistry::detail
