// The bucket-policy operations the web console calls: read, store and
// remove a bucket's policy after the bucket has been looked up.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "cmd/bridge/bridge.h"
#include "cmd/errors/api_errors.h"
#include "pkg/http/request.h"
#include "pkg/policy/policy.h"

namespace vorerero::cmd {

// The largest policy document accepted.
inline constexpr int64_t maxBucketPolicySize = 20480;

// The active bucket's policy; NoSuchBucket for a bucket not active,
// NoSuchBucketPolicy when it has none. The request is not used.
std::pair<std::shared_ptr<policy::Policy>, APIErrorCode> bucketPolicy(const Context& ctx, bridge::Bridge& b,
                                                                      const http::Request& r,
                                                                      const std::string& bucket);
// Checks, in order: the text's presence and size, the name, the bucket,
// the policy (which must name a Version), then stores it.
APIErrorCode putBucketPolicy(const Context& ctx, bridge::Bridge& b, const std::string& bucket,
                             const std::string& policyText);
APIErrorCode deleteBucketPolicy(const Context& ctx, bridge::Bridge& b, const std::string& bucket);

}  // namespace vorerero::cmd
