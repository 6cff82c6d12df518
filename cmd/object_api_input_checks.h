// Argument checks at the start of the filesystem store's operations. Each
// returns an object-layer error record (logged here with the request
// context, except in checkPutObjectArgs) or the error of HeadBucket
// unchanged.
#pragma once

#include <cstdint>
#include <string>

#include "cmd/object_layer.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/uuid.h"

namespace vorerero::cmd {

// No bucket lookup: BucketNameInvalid, or ObjectNameInvalid for an empty
// object name or an invalid prefix.
Error checkBucketAndObjectNames(const Context& ctx, const std::string& bucket, const std::string& object);

// HeadBucket, then the prefix (ObjectNameInvalid), the delimiter ("" or
// "/", else UnsupportedDelimiter) and a marker that must start with the
// prefix ignoring case (InvalidMarkerPrefixCombination).
Error checkListObjsArgs(const Context& ctx, const std::string& bucket, const std::string& prefix,
                        const std::string& marker, const std::string& delimiter, ObjectLayer& obj);

// checkListObjsArgs with the key marker; then, for a non-empty upload-id
// marker: a key marker ending in "/" (InvalidUploadIDKeyCombination), a
// marker that is no UUID (the parser's error) or the nil UUID
// (MalformedUploadID).
Error checkListMultipartArgs(const Context& ctx, const std::string& bucket, const std::string& prefix,
                             const std::string& keyMarker, const std::string& uploadIDMarker,
                             const std::string& delimiter, ObjectLayer& obj);

// HeadBucket, then IsValidObjectName (ObjectNameInvalid).
Error checkObjectArgs(const Context& ctx, const std::string& bucket, const std::string& object, ObjectLayer& obj);

// HeadBucket, then ObjectNameInvalid for a name that is empty, starts with
// "/", ends with "/" while size is not 0, or is an invalid prefix. A name
// ending in "/" with size 0 is a folder marker and passes. Logs nothing.
Error checkPutObjectArgs(const Context& ctx, const std::string& bucket, const std::string& object, ObjectLayer& obj,
                         int64_t size);

// The UUID forms accepted as upload ids: 36 characters with hyphens, 32 hex
// digits, either in braces or after "urn:uuid:". Returns the 16 bytes.
Result<UUID> parseUploadIDUUID(std::string_view text);

}  // namespace vorerero::cmd
