#include "pkg/iamsys/bucket_policy.h"

#include "pkg/iamsys/bucket_policy_store.h"
#include "pkg/iamsys/errors.h"
#include "pkg/iamsys/service.h"

namespace vorerero::iamsys {

namespace {

// What a package caller sees of a code other than 0 and 174.
Error codeToError(APIErrorCode c) {
  if (c == code::kNoSuchEntity) return ErrNoBucketPolicy;
  return CodeMessageError(c);
}

}  // namespace

Error PutBucketPolicy(const Context& ctx, const std::string& bucket, const vorerero::policy::Policy& p) {
  auto s = current();
  if (!s) return APIError{code::kNotStarted};
  return codeToError(PutBucketPolicy(*s, ctx, bucket, p));
}

Error DeleteBucketPolicy(const Context& ctx, const std::string& bucket) {
  auto s = current();
  if (!s) return APIError{code::kNotStarted};
  return codeToError(DeleteBucketPolicy(*s, ctx, bucket));
}

Result<std::shared_ptr<vorerero::policy::Policy>> GetBucketPolicy(const Context& ctx, const std::string& bucket) {
  auto s = current();
  if (!s) return Unexpected(CodeMessageError(code::kNotStarted));
  auto [p, c] = GetBucketPolicy(*s, ctx, bucket);
  if (c != code::kNone) return Unexpected(codeToError(c));
  return p;
}

void OnBucketDeleted(const std::string& bucket) {
  auto s = current();
  if (!s) return;
  // A bucket without a policy costs one statement and nothing else.
  (void)DeleteBucketPolicy(*s, Context::Background(), bucket);
}

}  // namespace vorerero::iamsys
