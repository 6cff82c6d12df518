#include "pkg/iamsys/errors.h"

namespace vorerero::iamsys {

const Error ErrNoSuchBucketPolicy = errors::New("The specified bucket does not have a bucket policy.");

}  // namespace vorerero::iamsys
