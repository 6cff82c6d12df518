// The arguments of the registry's registrations and deletions.
#pragma once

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
