#include "pkg/iamsys/bucket_policy.h"

namespace vorerero::iamsys {

// The IAM service does not run yet in this build: nothing to remove.
void OnBucketDeleted(const std::string& /*bucket*/) {}

}  // namespace vorerero::iamsys
