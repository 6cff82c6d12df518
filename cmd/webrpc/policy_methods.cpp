// Bucket policies and the permission query.
#include "cmd/s3api/bucket_policy_ops.h"
#include "cmd/web_context.h"
#include "cmd/webrpc/answers.h"
#include "cmd/webrpc/checks.h"
#include "cmd/webrpc/ui_version.h"
#include "cmd/webrpc/web_handlers.h"

namespace vorerero::cmd::webrpc {

namespace {

// Maps the outcome code of a policy operation to a reply: ErrNone gives the bare uiVersion body,
// every other code becomes that API error.
Reply codeAnswer(APIErrorCode code) {
  if (code != ErrNone) return std::unexpected(fromError(Error(getAPIError(code))));
  return nlohmann::ordered_json{{"uiVersion", uiVersion()}};
}

}  // namespace

Reply vorereroWebHandlers::GetBucketPolicy(Call& c, const GetBucketPolicyArgs& a) const {
  Context ctx = newWebContext(c.r, c.w, "WebGetBucketPolicy", a.BucketName, "", "");
  // Asked first, so a refused caller never gets as far as the policy lookup.
  if (Error err = isS3ActionAllowed(ctx, c.r, "s3:GetBucketPolicy", a.BucketName, "")) {
    return std::unexpected(fromError(err));
  }
  auto [p, code] = bucketPolicy(ctx, *bridge_, c.r, a.BucketName);
  // A null policy reported with ErrNone is turned into ErrInternalError. Passed on as it is,
  // ErrNone would make codeAnswer report success without a policyDocument.
  if (code != ErrNone || !p) return codeAnswer(code == ErrNone ? ErrInternalError : code);
  return nlohmann::ordered_json{{"policyDocument", p->ToString()}, {"uiVersion", uiVersion()}};
}

Reply vorereroWebHandlers::PutBucketPolicy(Call& c, const PutBucketPolicyArgs& a) const {
  Context ctx = newWebContext(c.r, c.w, "WebPutBucketPolicy", a.BucketName, "", "");
  if (Error err = isS3ActionAllowed(ctx, c.r, "s3:PutBucketPolicy", a.BucketName, "")) {
    return std::unexpected(fromError(err));
  }
  // The document is handed over as received; a refusal of its content can reach the caller only
  // through the returned code.
  return codeAnswer(putBucketPolicy(ctx, *bridge_, a.BucketName, a.PolicyDocument));
}

// Shares the argument record of GetBucketPolicy, as the bucket name is all it needs, but asks for
// the delete right.
Reply vorereroWebHandlers::DeleteBucketPolicy(Call& c, const GetBucketPolicyArgs& a) const {
  Context ctx = newWebContext(c.r, c.w, "WebDeleteBucketPolicy", a.BucketName, "", "");
  if (Error err = isS3ActionAllowed(ctx, c.r, "s3:DeleteBucketPolicy", a.BucketName, "")) {
    return std::unexpected(fromError(err));
  }
  return codeAnswer(deleteBucketPolicy(ctx, *bridge_, a.BucketName));
}

Reply vorereroWebHandlers::IsS3ActionAllowed(Call& c, const S3ActionCheckArgs& a) const {
  Context ctx = newWebContext(c.r, c.w, "WebCheckS3ActionAllowed", a.BucketName, a.ObjectName, "");
  // A set Error means refused, so the negation gives the answer. Whatever the cause of the error,
  // the caller sees allowed as false and not a failed call.
  const bool allowed = !isS3ActionAllowed(ctx, c.r, a.Action, a.BucketName, a.ObjectName, a.ConditionValues);
  return nlohmann::ordered_json{{"allowed", allowed}, {"uiVersion", uiVersion()}};
}

}  // namespace vorerero::cmd::webrpc
