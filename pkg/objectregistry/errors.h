// Fixed error values of the object registry, recognised by identity.
#pragma once

#include "pkg/base/error.h"

namespace vorerero::objectregistry {

extern const Error ErrObjectNotFound;         // "object not found"
extern const Error ErrObjectVersionNotFound;  // "object version not found"
extern const Error ErrNoSuchMultipartUpload;  // "no such multipart upload"

}  // namespace vorerero::objectregistry
