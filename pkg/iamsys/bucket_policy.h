// The bucket-policy store: at most one bucket policy per bucket.
// Thread safety: any thread.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/policy/policy.h"

namespace vorerero::iamsys {

// Stores (inserts or replaces) the bucket's policy. Before Start: the
// APIError of code 174; other failures: an error with the code's message.
Error PutBucketPolicy(const Context& ctx, const std::string& bucket, const vorerero::policy::Policy& p);
// ErrNoBucketPolicy itself when the bucket has none.
Error DeleteBucketPolicy(const Context& ctx, const std::string& bucket);
Result<std::shared_ptr<vorerero::policy::Policy>> GetBucketPolicy(const Context& ctx, const std::string& bucket);

// The bucket is gone: its policy goes too. Does nothing before Start.
void OnBucketDeleted(const std::string& bucket);

}  // namespace vorerero::iamsys
