// Bucket policies of the Cloud Storage gateway: the bucket's access rule
// for "allUsers", READER for read-only and WRITER for write-only.
#include "cmd/auth/bucket_access_policy.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway/gcs/gcs_gateway.h"
#include "cmd/gateway/gcs/object_errors.h"
#include "cmd/logger/logger.h"
#include "s3client/pkg/policy/bucket_policy.h"

namespace vorerero::cmd::gcs {

namespace {

// Used both to write the rule and to find it again when the rules are listed, so the two must stay
// the same text.
constexpr std::string_view kAllUsers = "allUsers";

// Logs the refusal and hands it back, so that SetBucketPolicy can return it in one step.
Error notImplemented(const Context& ctx) {
  Error err = NotImplemented{};
  logger::LogIf(ctx, err);
  return err;
}

// Deleting a rule that is not there leaves what was asked for: only a
// missing bucket is a failure.
Error dropAllUsers(const Context& ctx, const StorageClient& client, const std::string& bucket) {
  Error err = client.DeleteBucketACL(ctx, bucket, std::string(kAllUsers));
  const auto* ge = errors::As<GoogleAPIError>(err);
  // A null ge covers success as well as failures that are not service replies; both go back as
  // they are. Only a 404 is ambiguous, as either the rule or the bucket may be missing.
  if (ge == nullptr || ge->Code != 404) return err;
  auto b = client.GetBucket(ctx, bucket);
  // A bucket that answers proves that only the rule was missing, which counts as success.
  return b ? Error() : b.error();
}

}  // namespace

// Reduces the policy to one canned policy for the whole bucket and stores that as a single access
// rule. Whatever cannot be expressed that way is refused before the service is changed.
Error gcsGateway::SetBucketPolicy(const Context& ctx, const std::string& bucket, const policy::Policy& p) {
  auto converted = PolicyToBucketAccessPolicy(&p);
  if (!converted) {
    logger::LogIf(ctx, converted.error());
    return gcsToObjectError(converted.error(), bucket);
  }
  // An ACL grants only: a denial cannot be kept.
  if (s3client::policy::DeniesOnBucket(converted->Statements, bucket)) return notImplemented(ctx);
  auto policies = s3client::policy::GetPolicies(converted->Statements, bucket, "");
  if (policies.size() != 1 || policies.begin()->first != bucket + "/*") return notImplemented(ctx);
  const auto canned = policies.begin()->second;
  Error err;
  if (canned == s3client::policy::BucketPolicyNone) {
    err = dropAllUsers(ctx, client_, bucket);
  } else if (canned == s3client::policy::BucketPolicyReadOnly) {
    err = client_.SetBucketACL(ctx, bucket, std::string(kAllUsers), "READER");
  } else if (canned == s3client::policy::BucketPolicyWriteOnly) {
    err = client_.SetBucketACL(ctx, bucket, std::string(kAllUsers), "WRITER");
  } else {
    // Every canned policy besides the three above ends here, with the bucket's rules untouched.
    return notImplemented(ctx);
  }
  logger::LogIf(ctx, err);
  // gcsToObjectError returns an empty error for an empty one, so success and failure share this
  // return.
  return gcsToObjectError(err, bucket);
}

// Rebuilds a policy from the access rules, so the result is made from the roles found and is not
// the document once passed to SetBucketPolicy.
Result<std::shared_ptr<policy::Policy>> gcsGateway::GetBucketPolicy(const Context& ctx, const std::string& bucket) {
  auto rules = client_.ListBucketACL(ctx, bucket);
  if (!rules) return Unexpected(gcsToObjectError(rules.error(), bucket));
  // Two flags rather than one role, as the list is read to its end and may set both. Roles other
  // than these two set neither.
  bool read = false, write = false;
  for (const ACLRule& r : *rules) {
    if (r.Entity != kAllUsers) continue;
    if (r.Role == "READER") read = true;
    if (r.Role == "WRITER") write = true;
  }
  policy::ActionSet actions;
  if (read) {
    for (const char* a : {"s3:GetBucketLocation", "s3:ListBucket", "s3:GetObject"}) actions.Add(a);
  }
  if (write) {
    for (const char* a : {"s3:GetBucketLocation", "s3:ListBucketMultipartUploads", "s3:AbortMultipartUpload",
                          "s3:DeleteObject", "s3:ListMultipartUploadParts", "s3:PutObject"}) {
      actions.Add(a);
    }
  }
  // Rules for other entities alone do not make a policy: the bucket then counts as having none.
  if (!read && !write) return Unexpected(Error(BucketPolicyNotFound{.Bucket = bucket, .Object = {}}));
  auto out = std::make_shared<policy::Policy>();
  out->Version = "2012-10-17";
  policy::Statement st;
  st.Effect = policy::kAllow;
  st.Principal.AWS = s3client::set::CreateStringSet("*");
  st.Actions = std::move(actions);
  // The one statement mixes bucket actions such as "s3:ListBucket" with object actions such as
  // "s3:GetObject", so it names both the bucket and everything in it.
  st.Resources = policy::NewResourceSet({policy::NewResource(bucket), policy::NewResource(bucket + "/*")});
  out->Statements.push_back(std::move(st));
  return out;
}

Error gcsGateway::DeleteBucketPolicy(const Context& ctx, const std::string& bucket) {
  // Through dropAllUsers, deleting a policy that is not set succeeds.
  return gcsToObjectError(dropAllUsers(ctx, client_, bucket), bucket);
}

}  // namespace vorerero::cmd::gcs
