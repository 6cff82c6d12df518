// The gateway's conversions between Cloud Storage objects and object-layer
// records, and the page token of an object name.
#pragma once

#include <string>
#include <string_view>

#include "cmd/gateway/gcs/storage_client.h"
#include "cmd/object_info.h"

namespace vorerero::cmd::gcs {

// Custom keys in header form with "X-Goog-Meta-" read as "X-Amz-Meta-";
// "Expires" becomes the expiry; the content attributes under their header
// names; the ETag is the decimal CRC32C with "-1".
ObjectInfo fromGCSAttrsToObjectInfo(const ObjectAttrs& attrs);

// The attributes an upload, copy or composition carries for metadata:
// "X-Amz-Meta-" keys as "x-goog-meta-" custom keys, the content headers as
// attributes; every other key is dropped.
WritableAttrs applyMetadataToGCSAttrs(const Metadata& metadata);

// The service's page token that starts after name: base64 of 0x0A, the
// name's length as a varint, the name.
std::string toGCSPageToken(std::string_view name);

}  // namespace vorerero::cmd::gcs
