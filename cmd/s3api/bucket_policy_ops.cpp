/*
 * Reads, stores and removes bucket policies, turning each outcome into an S3 error code for the
 * caller to report. Every operation first confirms through the bridge that the bucket is active,
 * and only then turns to iamsys, where the policies are kept. A missing bucket is thus told apart
 * from a bucket without a policy.
 */
#include "cmd/s3api/bucket_policy_ops.h"

#include "cmd/logger/logger.h"
#include "cmd/object_names.h"
#include "cmd/s3api/object_request.h"
#include "pkg/conf/errors.h"
#include "pkg/iamsys/bucket_policy.h"
#include "pkg/iamsys/errors.h"

namespace vorerero::cmd {

namespace {

// NoSuchBucket for a bucket not active; other failures are logged.
APIErrorCode lookUp(const Context& ctx, bridge::Bridge& b, const std::string& bucket) {
  auto vb = b.GetBucket(ctx, bucket);
  if (vb) return ErrNone;
  if (errors::Is(vb.error(), conf::ErrVirtualBucketNotFound)) return ErrNoSuchBucket;
  logger::LogIf(ctx, vb.error());
  return ErrInternalError;
}

}  // namespace

// The policy pointer is null whenever the code is not ErrNone, so check the code first.
std::pair<std::shared_ptr<policy::Policy>, APIErrorCode> bucketPolicy(const Context& ctx, bridge::Bridge& b,
                                                                      const http::Request& /*r*/,
                                                                      const std::string& bucket) {
  if (APIErrorCode code = lookUp(ctx, b, bucket); code != ErrNone) return {nullptr, code};
  auto p = iamsys::GetBucketPolicy(ctx, bucket);
  if (p) return {*p, ErrNone};
  return {nullptr, p.error() == iamsys::ErrNoBucketPolicy ? ErrNoSuchBucketPolicy : ErrInternalError};
}

APIErrorCode putBucketPolicy(const Context& ctx, bridge::Bridge& b, const std::string& bucket,
                             const std::string& policyText) {
  if (policyText.empty()) return ErrMissingContentLength;
  // The limit is inclusive: 20480 bytes pass, 20481 do not.
  if (static_cast<int64_t>(policyText.size()) > maxBucketPolicySize) return ErrEntityTooLarge;
  // An invalid name cannot belong to a bucket, so it gets NoSuchBucket without a lookup.
  if (!IsValidBucketName(bucket)) return ErrNoSuchBucket;
  if (APIErrorCode code = lookUp(ctx, b, bucket); code != ErrNone) return code;
  policy::ParsedPolicy parsed = policy::ParsePolicyDocument(policyText, bucket);
  // The null check must come before the Version check, which dereferences the policy.
  if (parsed.err || !parsed.policy || parsed.policy->Version.empty()) return ErrMalformedPolicy;
  // Success passes through the mapping as well.
  return lowerLayerCode(iamsys::PutBucketPolicy(ctx, bucket, *parsed.policy));
}

// Deleting a policy that is not there is reported as NoSuchBucketPolicy, not as success.
APIErrorCode deleteBucketPolicy(const Context& ctx, bridge::Bridge& b, const std::string& bucket) {
  if (APIErrorCode code = lookUp(ctx, b, bucket); code != ErrNone) return code;
  Error err = iamsys::DeleteBucketPolicy(ctx, bucket);
  if (!err) return ErrNone;
  return err == iamsys::ErrNoBucketPolicy ? ErrNoSuchBucketPolicy : ErrInternalError;
}

}  // namespace vorerero::cmd
