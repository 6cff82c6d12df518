// The arguments of the registry's registrations and deletions.
#pragma once

#include <optional>
#include <string>

#include "pkg/conf/virtual_bucket.h"
#include "pkg/objectregistry/records.h"

namespace vorerero::objectregistry {

// A new object version or multipart upload.
struct ObjectArgs {
  std::string Name;
  conf::VirtualBucket Bucket;
  objectregistry::Metadata Metadata;
  bool IsCopyAction = false;
};

// What the key must hold for a write to go ahead (S3's conditional writes):
// checked against the latest version in the registering transaction, so of
// two racing writes that both ask for a new key only one succeeds. A delete
// marker counts as no object.
struct WriteCondition {
  // If-None-Match "*": the key holds no object.
  bool mustNotExist = false;
  // If-Match: the latest version's ETag (unquoted); absent: any.
  std::optional<std::string> etag;
};

// One part of a multipart upload.
struct ObjectPartArgs {
  conf::VirtualBucket Bucket;
  std::string Object;
  std::string UploadID;
  int PartNumber = 0;
};

// What DeleteVirtualObject does; chosen from the bucket's versioning.
enum DeleteMethod : int {
  DeleteNullMarker = 0,       // "Suspended" (and any unknown state): a null delete marker
  DeleteVersionedMarker = 1,  // "Enabled": a delete marker with a new version id
  DeletePermanent = 2,        // "Disabled": the key's row is removed
};

}  // namespace vorerero::objectregistry
