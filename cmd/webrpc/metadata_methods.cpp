// Object metadata: GetObjectMetadata, SetObjectMetadata.
#include <fmt/format.h>

#include "cmd/api_headers.h"
#include "cmd/errors/api_error_values.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/stored_metadata_name.h"
#include "cmd/web_context.h"
#include "cmd/webrpc/answers.h"
#include "cmd/webrpc/checks.h"
#include "cmd/webrpc/json_time.h"
#include "cmd/webrpc/metadata_rules.h"
#include "cmd/webrpc/ui_version.h"
#include "cmd/webrpc/web_handlers.h"
#include "pkg/base/ascii.h"

namespace vorerero::cmd::webrpc {

namespace {

bool isInternal(std::string_view key) { return ascii::HasPrefixFold(key, ReservedMetadataPrefix); }

// A delete marker has no metadata to show or change: the key's latest
// being one is S3's NoSuchKey, a marker named by its version
// MethodNotAllowed, as the S3 side answers a read of them.
Error deleteMarkerError(const ObjectInfo& info, const std::string& bucket, const std::string& object,
                        const std::string& versionID) {
  if (!info.IsDeleteMarker) return {};
  if (!versionID.empty()) return errMethodNotAllowed;
  return ObjectNotFound{.Bucket = bucket, .Object = object};
}

}  // namespace

// Internal keys (encryption state and the like) are the server's own: never
// shown here, never taken from the console, and kept across a change.
Reply vorereroWebHandlers::GetObjectMetadata(Call& c, const ObjectMetadataArgs& a) const {
  Context ctx = newWebContext(c.r, c.w, "WebGetObjectMetadata", a.Bucket, a.Object, "");
  Error denied = a.VersionID.empty() ? isS3ActionAllowed(ctx, c.r, "s3:GetObject", a.Bucket, a.Object)
                                     : isS3ActionAllowed(ctx, c.r, "s3:GetObjectVersion", a.Bucket, a.Object,
                                                         {{"versionid", {a.VersionID}}});
  if (denied) return std::unexpected(fromError(denied));
  auto vb = bridge_->GetBucket(ctx, a.Bucket);
  if (!vb) return std::unexpected(fromError(BucketNotFound{.Bucket = a.Bucket}, {a.Bucket}));
  auto layer = registryLayer();
  if (!layer) return std::unexpected(fromError(layer.error(), {a.Bucket}));
  ObjectOptions opts;
  opts.VersionID = a.VersionID;
  auto info = (*layer)->GetObjectInfo(ctx, *vb, a.Object, opts);
  if (!info) return std::unexpected(fromError(info.error(), {a.Bucket}));
  if (Error err = deleteMarkerError(*info, a.Bucket, a.Object, a.VersionID)) {
    return std::unexpected(fromError(err, {a.Bucket}));
  }
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  for (const auto& [k, v] : info->UserDefined) {
    if (!isInternal(k)) meta[k] = v;
  }
  return nlohmann::ordered_json{
      {"lastModified", rfc3339(info->ModTime)}, {"size", info->Size},   {"eTag", info->ETag},
      {"userDefined", std::move(meta)},         {"allowEditing", true}, {"uiVersion", uiVersion()}};
}

Reply vorereroWebHandlers::SetObjectMetadata(Call& c, const SetObjectMetadataArgs& a) const {
  Context ctx = newWebContext(c.r, c.w, "WebSetObjectMetadata", a.Bucket, a.Object, "");
  for (const char* action : {"s3:GetObject", "s3:PutObject"}) {
    if (Error err = isS3ActionAllowed(ctx, c.r, action, a.Bucket, a.Object)) return std::unexpected(fromError(err));
  }
  for (const auto& [k, v] : a.UserDefined) {
    if (!validMetadataKey(k))
      return std::unexpected(jsonRPCError{.Message = fmt::format("{} is not a valid metadata key", k)});
    if (isInternal(k)) return std::unexpected(jsonRPCError{.Message = fmt::format("{} is a reserved metadata key", k)});
    if (!validMetadataValue(v)) {
      return std::unexpected(jsonRPCError{.Message = fmt::format("{} is not a valid metadata value", v)});
    }
  }
  auto vb = bridge_->GetBucket(ctx, a.Bucket);
  if (!vb) return std::unexpected(fromError(vb.error()));
  auto layer = registryLayer();
  if (!layer) return std::unexpected(fromError(layer.error()));
  auto info = (*layer)->GetObjectInfo(ctx, *vb, a.Object, {});
  if (!info) return std::unexpected(fromError(info.error()));
  if (Error err = deleteMarkerError(*info, a.Bucket, a.Object, "")) return std::unexpected(fromError(err));
  ObjectOptions dest;
  for (const auto& [k, v] : info->UserDefined) {
    if (isInternal(k)) dest.UserDefined[k] = v;
  }
  // Names are header names: two that differ only in case are one, their
  // values joined as the S3 side joins a repeated x-amz-meta- header, and
  // stored as the S3 side spells them: a "Content-Type" typed in the
  // console is the object's content type.
  for (const auto& [k, v] : a.UserDefined) {
    auto [it, added] = dest.UserDefined.try_emplace(storedMetadataName(k), v);
    if (!added) it->second += "," + v;
  }
  // Recorded only while the key still holds the version read above: a
  // write in between is not pointed back at the old data.
  dest.Condition = stillHolds(*info);
  auto copied = (*layer)->CopyObject(ctx, *vb, a.Object, *vb, a.Object, *info, {}, dest);
  if (!copied) return std::unexpected(fromError(copied.error()));
  return nlohmann::ordered_json{{"uiVersion", uiVersion()}};
}

}  // namespace vorerero::cmd::webrpc
