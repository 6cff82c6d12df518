// How B2 files appear as objects: the ETag from the file id, the upload
// time, the content type kept apart from the file info.
#pragma once

#include <string>

#include "cmd/gateway/b2/b2_client.h"
#include "cmd/object_info.h"

namespace vorerero::cmd::b2 {

ObjectInfo objectInfoOf(const std::string& bucket, const File& f);

// Takes the "content-type" entry out of meta: B2 keeps the type apart
// from the file info. "" when meta has none.
std::string takeContentType(Metadata& meta);

FileInfoMap fileInfoOf(const Metadata& meta);

}  // namespace vorerero::cmd::b2
