#include "cmd/auth/bucket_access_policy.h"

namespace vorerero::cmd {

Result<s3client::policy::BucketAccessPolicy> PolicyToBucketAccessPolicy(const policy::Policy* bucketPolicy) {
  if (bucketPolicy == nullptr) return s3client::policy::BucketAccessPolicy{.Version = "2012-10-17", .Statements = {}};
  VORERERO_TRY(policy::Json j, bucketPolicy->MarshalJSON());
  return s3client::policy::ParseBucketAccessPolicy(policy::WriteCompact(j));
}

Result<bool> IsPublicReadPolicy(const policy::Policy& bucketPolicy, const std::string& bucket) {
  VORERERO_TRY(s3client::policy::BucketAccessPolicy converted, PolicyToBucketAccessPolicy(&bucketPolicy));
  // A public bucket cannot honour a denial.
  if (s3client::policy::DeniesOnBucket(converted.Statements, bucket)) return false;
  // Nor any grant beyond anyone's read: the classification below reads a
  // document granting read and write as "readonly", and a write grant (or
  // one to a single principal, or a conditional one) would be dropped while
  // the policy is reported set.
  const std::string bucketResource = std::string(s3client::policy::awsResourcePrefix) + bucket;
  const std::string objectsResource = bucketResource + "/*";
  for (const s3client::policy::Statement& st : converted.Statements) {
    if (st.Effect != "Allow" || st.Conditions.has_value() || !st.Principal.AWS.Contains("*") ||
        !st.Principal.CanonicalUser.IsEmpty()) {
      return false;
    }
    if (st.Actions.Any([](const std::string& a) {
          return a != "s3:GetBucketLocation" && a != "s3:ListBucket" && a != "s3:GetObject";
        })) {
      return false;
    }
    if (st.Resources.Any([&](const std::string& r) { return r != bucketResource && r != objectsResource; })) {
      return false;
    }
  }
  auto policies = s3client::policy::GetPolicies(converted.Statements, bucket, "");
  return policies.size() == 1 && policies.begin()->first == bucket + "/*" &&
         policies.begin()->second == s3client::policy::BucketPolicyReadOnly;
}

std::shared_ptr<policy::Policy> PublicReadPolicy(const std::string& bucket) {
  auto out = std::make_shared<policy::Policy>();
  out->Version = "2012-10-17";
  policy::Statement st;
  st.Effect = policy::kAllow;
  st.Principal.AWS = s3client::set::CreateStringSet("*");
  st.Actions = policy::NewActionSet({"s3:GetBucketLocation", "s3:ListBucket", "s3:GetObject"});
  st.Resources = policy::NewResourceSet({policy::NewResource(bucket), policy::NewResource(bucket + "/*")});
  out->Statements.push_back(std::move(st));
  return out;
}

}  // namespace vorerero::cmd
