#include "pkg/objectregistry/errors.h"

namespace vorerero::objectregistry {

const Error ErrObjectNotFound = errors::New("object not found");
const Error ErrObjectVersionNotFound = errors::New("object version not found");
const Error ErrNoSuchMultipartUpload = errors::New("no such multipart upload");

}  // namespace vorerero::objectregistry
