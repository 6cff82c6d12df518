// A bucket policy in the canned-policy form of the S3 client library, for
// the gateways whose storage services know only bucket visibility.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/policy/policy.h"
#include "s3client/pkg/policy/bucket_policy.h"

namespace vorerero::cmd {

// The policy written with its own JSON form and read back; no policy
// (nullptr) gives Version "2012-10-17" with no statements. A failure to
// write or read comes back as the error.
Result<s3client::policy::BucketAccessPolicy> PolicyToBucketAccessPolicy(const policy::Policy* bucketPolicy);

// Whether the policy grants exactly public read of the bucket's objects:
// one "readonly" entry on "<bucket>/*", no denial and no grant beyond
// anyone's unconditional read of the bucket and its objects. That is all a
// gateway whose service knows only public and private buckets can honour;
// callers refuse other documents with NotImplemented. A policy that does
// not convert gives the conversion's error.
Result<bool> IsPublicReadPolicy(const policy::Policy& bucketPolicy, const std::string& bucket);

// The document a public bucket reads back as: anyone may locate, list and
// read it.
std::shared_ptr<policy::Policy> PublicReadPolicy(const std::string& bucket);

}  // namespace vorerero::cmd
