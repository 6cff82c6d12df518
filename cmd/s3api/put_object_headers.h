// The reply headers of a write or a delete: the stored object's ETag and
// version, and the delete-marker flag of a delete.
#pragma once

#include "cmd/object_info.h"
#include "pkg/http/request.h"

namespace vorerero::cmd {

// "ETag" (quoted) unless isDelete or the ETag is empty; "X-Amz-Version-Id"
// when the version id is not empty, with "X-Amz-Delete-Marker: true" beside
// it when isDelete and the result is a delete marker.
void setPutObjHeaders(http::ResponseWriter& w, const ObjectInfo& objInfo, bool isDelete);

// "x-amz-checksum-<algorithm>" and "x-amz-checksum-type" of a stored
// checksum (ObjectInfo::Checksum); nothing for none.
void setChecksumHeaders(http::ResponseWriter& w, const std::string& stored);

}  // namespace vorerero::cmd
