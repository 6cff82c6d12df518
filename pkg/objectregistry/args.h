// The arguments of the registry's registrations and deletions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/base/error.h"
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

// What the key must hold for a write or a deletion to go ahead (S3's
// conditional writes, and a change decided on a version read before):
// checked against the latest version (for a deletion of one version, that
// version) in the changing transaction, so of two racing writes that both
// ask for a new key only one succeeds. A delete marker counts as no object
// as the latest version.
struct WriteCondition {
  // If-None-Match "*": the key holds no object.
  bool mustNotExist = false;
  // If-Match: the latest version's ETag (unquoted); absent: any.
  std::optional<std::string> etag;
  // The version's mod_time (ns): every registration of a key makes a latest
  // with a later one, so with the ETag it names the version that was read.
  std::optional<int64_t> modTime;

  // Empty when current (none: no object) meets the condition; else
  // ErrPreconditionFailed, or ErrObjectNotFound when an ETag or time is
  // asked of no object.
  Error HeldBy(const ObjectInfo* current) const;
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
