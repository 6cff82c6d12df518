#include "cmd/s3api/put_object_headers.h"

namespace vorerero::cmd {

void setPutObjHeaders(http::ResponseWriter& w, const ObjectInfo& objInfo, bool isDelete) {
  if (!objInfo.ETag.empty() && !isDelete) http::HeaderSet(w.Headers(), "ETag", "\"" + objInfo.ETag + "\"");
  if (objInfo.VersionID.empty()) return;
  http::HeaderSet(w.Headers(), "X-Amz-Version-Id", objInfo.VersionID);
  if (isDelete && objInfo.IsDeleteMarker) http::HeaderSet(w.Headers(), "X-Amz-Delete-Marker", "true");
}

}  // namespace vorerero::cmd
