/*
 * Defines the fixed error values that the registry returns and its callers compare against, once
 * for the whole program. The header has to be included first: a namespace-scope const has internal
 * linkage unless an earlier extern declaration makes it external, and other files would then fail
 * to link.
 */
#include "pkg/objectregistry/errors.h"

namespace vorerero::objectregistry {

const Error ErrObjectNotFound = errors::New("object not found");
const Error ErrPreconditionFailed = errors::New("precondition failed");
const Error ErrObjectVersionNotFound = errors::New("object version not found");
const Error ErrNoSuchMultipartUpload = errors::New("no such multipart upload");
const Error ErrInvalidVersionIDMarker = errors::New("invalid version id marker");
const Error ErrSegmentNotFound = errors::New("segment not found");
const Error ErrSegmentInstanceNotFound = errors::New("segment instance not found");
const Error ErrTaskBacklogFull = errors::New("task backlog full");
const Error ErrSegmentsOnlyInstance = errors::New("segments only instance cannot be deleted");
const Error ErrSegmentInstanceExists = errors::New("segment instance exists");
const Error ErrSegmentHasInstances = errors::New("segment has instances");
const Error ErrInvalidModTime = errors::New("invalid mod_time");

}  // namespace vorerero::objectregistry
