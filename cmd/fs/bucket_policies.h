// The IAM service's bucket-policy operations, as the filesystem store
// forwards them (it keeps no policy itself).
#pragma once

#include <memory>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/policy/policy.h"

namespace vorerero::cmd::fs {

class BucketPolicies {
 public:
  virtual ~BucketPolicies() = default;
  virtual Error PutBucketPolicy(const Context& ctx, const std::string& bucket, const policy::Policy& p) = 0;
  virtual Result<std::shared_ptr<policy::Policy>> GetBucketPolicy(const Context& ctx, const std::string& bucket) = 0;
  virtual Error DeleteBucketPolicy(const Context& ctx, const std::string& bucket) = 0;
};

// "IAM service not started": the answer of every operation while no IAM
// service is wired in.
extern const Error errIAMNotStarted;

}  // namespace vorerero::cmd::fs
