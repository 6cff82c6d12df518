/*
 * Turns the result of a write or delete into reply headers, leaving out those whose value is empty
 * or cannot be parsed.
 */
#include "cmd/s3api/put_object_headers.h"

#include "pkg/hash/checksum.h"

namespace vorerero::cmd {

void setPutObjHeaders(http::ResponseWriter& w, const ObjectInfo& objInfo, bool isDelete) {
  if (!objInfo.ETag.empty() && !isDelete) http::HeaderSet(w.Headers(), "ETag", "\"" + objInfo.ETag + "\"");
  // This also skips the delete-marker flag, which is sent only beside a version id.
  if (objInfo.VersionID.empty()) return;
  http::HeaderSet(w.Headers(), "X-Amz-Version-Id", objInfo.VersionID);
  if (isDelete && objInfo.IsDeleteMarker) http::HeaderSet(w.Headers(), "X-Amz-Delete-Marker", "true");
}

void setChecksumHeaders(http::ResponseWriter& w, const std::string& stored) {
  std::optional<hash::StoredChecksum> c = hash::ParseStoredChecksum(stored);
  // A string that does not parse adds no header and raises no error.
  if (!c) return;
  http::HeaderSet(w.Headers(), hash::HeaderName(c->Algorithm), c->Value);
  http::HeaderSet(w.Headers(), "X-Amz-Checksum-Type", std::string(c->Type()));
}

}  // namespace vorerero::cmd
