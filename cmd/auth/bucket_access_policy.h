// A bucket policy in the canned-policy form of the S3 client library, for
// the gateways whose storage services know only bucket visibility.
#pragma once

#include "pkg/base/error.h"
#include "pkg/policy/policy.h"
#include "s3client/pkg/policy/bucket_policy.h"

namespace vorerero::cmd {

// The policy written with its own JSON form and read back; no policy
// (nullptr) gives Version "2012-10-17" with no statements. A failure to
// write or read comes back as the error.
Result<s3client::policy::BucketAccessPolicy> PolicyToBucketAccessPolicy(const policy::Policy* bucketPolicy);

}  // namespace vorerero::cmd
