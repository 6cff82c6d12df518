// The records of groups, inline and managed policies with their versions,
// attachments, permissions boundaries and bucket policies.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/iam/policy/policy.h"
#include "pkg/iamsys/models/users.h"
#include "pkg/policy/policy.h"

namespace vorerero::iamsys::models {

using IdentityPolicy = iam::policy::Policy;

// The stored form of a policy ("policy" columns); fails when the policy
// does not validate.
Result<pdb::Json> PolicyJSON(const IdentityPolicy& p);
Result<pdb::Json> PolicyJSON(const vorerero::policy::Policy& p);
// An identity policy from a document text, validated.
Result<IdentityPolicy> ParseIdentityPolicy(std::string_view text);

// What the decision asks of a stored identity policy.
struct PolicyHolder {
  IdentityPolicy Policy;

  // The cheap pre-test: the policy names the action and a matching resource.
  bool Match(const iam::policy::Args& a) const { return Policy.ActionMatches(a) && Policy.ResourcesMatches(a); }
  bool Allows(const iam::policy::Args& a) const { return Policy.Allows(a); }
  bool Denies(const iam::policy::Args& a) const { return Policy.Denies(a); }
};

// "iam_user_policies"; key UserID, Name.
struct UserPolicyModel : PolicyHolder {
  UUID UserID;
  std::string Name;
  int Size = 0;
};
inline constexpr std::string_view kUserPolicyColumns = "user_id, name, policy, size";
Result<UserPolicyModel> UserPolicyFromRow(const pdb::Row& row);

// "iam_groups"; key ID.
struct GroupModel {
  UUID ID;
  std::string AWSID;
  std::string Arn;
  std::string CiName;
  std::string Name;
  std::string Path;
  TimePoint CreateDate;
};
inline constexpr std::string_view kGroupColumns = "id, awsid, arn, ci_name, name, path, create_date";
Result<GroupModel> GroupFromRow(const pdb::Row& row);
GroupModel NewGroupModel(std::string_view name, std::string_view path);
std::vector<std::string> UpdateGroupModel(GroupModel& g, std::string_view path, std::string_view name);

// "iam_group_policies"; key GroupID, Name.
struct GroupPolicyModel : PolicyHolder {
  UUID GroupID;
  std::string Name;
  int Size = 0;
};
inline constexpr std::string_view kGroupPolicyColumns = "group_id, name, policy, size";
Result<GroupPolicyModel> GroupPolicyFromRow(const pdb::Row& row);

// "iam_group_members".
struct GroupMembershipModel {
  UUID GroupID;
  UUID UserID;
};

// "iam_managed_policies"; key ID.
struct ManagedPolicyVersionModel;
struct ManagedPolicyModel {
  UUID ID;
  std::string AWSID;
  std::string Arn;
  std::string Name;
  std::string Path;
  std::string DefaultVersionID;
  std::string Description;
  TimePoint CreateDate;
  std::optional<TimePoint> UpdateDate;
  int NextVersionNumber = 0;

  // The next version of document; default when setAsDefault. The record is
  // unchanged when the document does not parse.
  Result<ManagedPolicyVersionModel> NewVersion(std::string_view document, bool setAsDefault);
};
inline constexpr std::string_view kManagedPolicyColumns =
    "id, awsid, arn, name, path, default_version_id, description, create_date, update_date, next_version_number";
Result<ManagedPolicyModel> ManagedPolicyFromRow(const pdb::Row& row);

// "iam_policy_versions"; key PolicyID, VersionID.
struct ManagedPolicyVersionModel : PolicyHolder {
  UUID PolicyID;
  std::string VersionID;  // "v1", "v2", ...
  TimePoint CreateDate;
};
inline constexpr std::string_view kPolicyVersionColumns = "policy_id, version_id, create_date, policy";
Result<ManagedPolicyVersionModel> PolicyVersionFromRow(const pdb::Row& row);

struct NewManagedPolicy {
  ManagedPolicyModel Policy;
  ManagedPolicyVersionModel Version;
};
Result<NewManagedPolicy> NewManagedPolicyModel(std::string_view description, std::string_view path,
                                               std::string_view document, std::string_view name, bool setAsDefault);

// "iam_permissions_boundary"; key UserID.
struct PermissionsBoundaryModel {
  UUID UserID;
  UUID PolicyID;
};

// "iam_bucket_based_policies"; key Bucket.
struct BucketPolicyModel {
  std::string Bucket;
  std::shared_ptr<vorerero::policy::Policy> Policy;
  int64_t Sequence = 0;
};
Result<BucketPolicyModel> BucketPolicyFromRow(const pdb::Row& row);

}  // namespace vorerero::iamsys::models
