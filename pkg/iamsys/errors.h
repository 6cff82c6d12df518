// Fixed error values of the IAM service, recognised by identity.
#pragma once

#include "pkg/base/error.h"

namespace vorerero::iamsys {

// "The specified bucket does not have a bucket policy."
extern const Error ErrNoSuchBucketPolicy;

}  // namespace vorerero::iamsys
