// Fixed error values of the object registry, recognised by identity.
#pragma once

#include "pkg/base/error.h"

namespace vorerero::objectregistry {

extern const Error ErrObjectNotFound;           // "object not found"
extern const Error ErrObjectVersionNotFound;    // "object version not found"
extern const Error ErrNoSuchMultipartUpload;    // "no such multipart upload"
extern const Error ErrInvalidVersionIDMarker;   // "invalid version id marker"
extern const Error ErrSegmentNotFound;          // "segment not found"
extern const Error ErrSegmentInstanceNotFound;  // "segment instance not found"
extern const Error ErrSegmentsOnlyInstance;     // "segments only instance cannot be deleted"
// "segment instance exists": the segment already has an instance in that region.
extern const Error ErrSegmentInstanceExists;
// "segment has instances": an instance was recorded after the segment's were
// loaded, so the segment cannot go yet.
extern const Error ErrSegmentHasInstances;
// "task backlog full": the background work is behind; the write may come again later.
extern const Error ErrTaskBacklogFull;
extern const Error ErrInvalidModTime;      // "invalid mod_time": a version id of fewer than 8 bytes
extern const Error ErrPreconditionFailed;  // "precondition failed": a conditional write's key

}  // namespace vorerero::objectregistry
