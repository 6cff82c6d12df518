#include "cmd/auth/bucket_access_policy.h"

namespace vorerero::cmd {

Result<s3client::policy::BucketAccessPolicy> PolicyToBucketAccessPolicy(const policy::Policy* bucketPolicy) {
  if (bucketPolicy == nullptr) return s3client::policy::BucketAccessPolicy{.Version = "2012-10-17", .Statements = {}};
  VORERERO_TRY(policy::Json j, bucketPolicy->MarshalJSON());
  return s3client::policy::ParseBucketAccessPolicy(policy::WriteCompact(j));
}

}  // namespace vorerero::cmd
