// The bucket-policy store's steps on a connection, and the service methods
// that reduce their failures to codes.
#pragma once

#include <memory>
#include <string>

#include "pkg/iamsys/errors.h"
#include "pkg/iamsys/querier.h"
#include "pkg/iamsys/service.h"
#include "pkg/policy/policy.h"

namespace vorerero::iamsys {

using BucketPolicyPtr = std::shared_ptr<vorerero::policy::Policy>;

// The bucket's policy, or null when it has none; the database error (or
// the reading error of a stored document that no longer validates).
Result<BucketPolicyPtr> readBucketPolicy(const Querier& q, const std::string& bucket);

// Inserts or replaces (one upsert, so two first puts cannot collide).
Error putBucketPolicy(const Querier& q, const std::string& bucket, const vorerero::policy::Policy& p);
// Code 2 when the bucket has none.
Error deleteBucketPolicy(const Querier& q, const std::string& bucket);
Result<BucketPolicyPtr> getBucketPolicy(const Querier& q, const std::string& bucket);
// The policy, or null on any failure; logs nothing.
BucketPolicyPtr loadBucketPolicyForEvaluation(const Querier& q, const std::string& bucket);
// Rewrites the principals naming oldArn in every stored policy, in pages of
// 1000 by sequence number, through the rename's transaction.
Error updateResourceBasedPolicies(const Querier& q, const std::string& oldArn, const std::string& newArn);

APIErrorCode PutBucketPolicy(const service& s, const Context& ctx, const std::string& bucket,
                             const vorerero::policy::Policy& p);
APIErrorCode DeleteBucketPolicy(const service& s, const Context& ctx, const std::string& bucket);
std::pair<BucketPolicyPtr, APIErrorCode> GetBucketPolicy(const service& s, const Context& ctx,
                                                         const std::string& bucket);

}  // namespace vorerero::iamsys
